// A throwaway Firebird 3 server for tests, reached on a loopback TCP port.
//
// Two ways to get one:
//
//  * FirebirdTestServer::shared() — what tests normally call: a server started on first use,
//    shared by every test of the binary and stopped when the binary exits.
//  * FirebirdTestServer server; — a private server, for a test that must not share one (it
//    stops the server, or needs a server nobody else attaches to).
//
// Either way the server is Debian's /usr/sbin/firebird (Super mode) run directly, as the test
// user (root on CI), with its configuration, security database and lock folder in a temporary
// root, bound to 127.0.0.1 only, and with a SYSDBA password made up for this run. Databases it
// creates belong to the user the server runs as. A private server can instead run under a
// service account of its own (started as root), as a system's service does: see ServiceAccount.
//
// Everything that reads from the server (attachments(), transactions(), isql()) runs isql-fb in
// a child process, so the test process's own client library, its FIREBIRD variable and its
// signal handlers are never touched. The password travels in the child's environment
// (ISC_PASSWORD), never in an argv.
//
// A server's Super-mode engine holds each database file exclusively: a database the server has
// open cannot be opened by the embedded engine at the same time (see embedded.h).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/process.h"

namespace fbcc::test {

// Debian's message file, which every FIREBIRD folder of the tests needs a copy of.
inline constexpr const char* kFirebirdMessageFile = "/usr/lib/x86_64-linux-gnu/firebird/3.0/firebird.msg";

// Gives a FIREBIRD folder the character-set module of the installation ($(root)/intl), which a
// server or an embedded engine reading its configuration from there looks for.
void linkIntlModule(const std::filesystem::path& firebirdRoot);

// A free TCP port on 127.0.0.1 at the time of the call, and whether something listens on one.
int freeLoopbackPort();
bool acceptsConnections(int port);

// Waits (up to 20 s) until the server `process` just started serves on `port`: a login with this
// run's SYSDBA password (in `sysdbaEnv`) creates `probeDatabase` through `isql`. Another server may
// take the port between the choice and the bind, and only our password proves the server is ours.
// Returns nothing once it serves, else why not (the server's log `serverLog` where it exited).
std::optional<std::string> waitUntilServing(ChildProcess& process, int port, const std::string& isql,
                                            const EnvOverrides& sysdbaEnv, const std::string& probeDatabase,
                                            const std::filesystem::path& serverLog);

// A loopback port that refuses every connection for its lifetime, as the port of a server that is
// not running: the socket is bound, so nothing else takes the port, and never listens.
class PortWithoutAServer {
public:
  PortWithoutAServer();
  ~PortWithoutAServer();
  PortWithoutAServer(const PortWithoutAServer&) = delete;
  PortWithoutAServer& operator=(const PortWithoutAServer&) = delete;

  int port() const { return port_; }

private:
  int fd_;
  int port_ = 0;
};

// `conf` (a firebird.conf) with each key set to its value. Firebird keeps the first value it
// reads, so a line of `conf` that already sets one of the keys is commented out.
using FirebirdSettings = std::vector<std::pair<std::string, std::string>>;
std::string withSettings(const std::string& conf, const FirebirdSettings& settings);

// Makes `folder` a FIREBIRD folder for a client process whose plain local paths go to the server
// on loopback port `port` (Providers = Remote, Loopback), and returns what that process needs in
// its environment: FIREBIRD, and ISC_USER/ISC_PASSWORD removed so only the credentials a test
// passes count.
EnvOverrides writeClientConfig(const std::filesystem::path& folder, int port);

// One row of MON$ATTACHMENTS as the server sees it.
struct Attachment {
  std::int64_t id = 0;
  std::string user;
  int characterSetId = -1;                    // 0 NONE, 4 UTF8, ...
  std::optional<std::string> remoteProtocol;  // "TCPv4" / "TCPv6" through the server, null embedded
  std::optional<std::string> remoteAddress;
  std::optional<std::string> remoteProcess;  // the client's executable
  std::optional<std::int64_t> remotePid;
  std::optional<std::string> authMethod;  // "Srp", "Legacy_Auth", ...
  std::optional<std::string> clientVersion;
  std::optional<std::string> role;
};

// Whether the attachment was made by a client host that `parent` started and that still runs: the
// server records the process that made the attach, and its path, whose name begins with
// "fbconncheck".
bool isClientHostOf(const Attachment& attachment, pid_t parent);

// One row of MON$TRANSACTIONS.
struct TransactionInfo {
  std::int64_t id = 0;
  std::int64_t attachmentId = 0;
  // 0 consistency, 1 concurrency (snapshot), 2 read committed record version,
  // 3 read committed no record version.
  int isolationMode = -1;
  bool readOnly = false;
};

// The user and group a server runs as, as a system's service runs under an account of its own
// (Debian's firebird:firebird). The server's root folder and everything in it then belong to
// that account; the root folder can be entered by anyone, and the lock folder (lockDir()) only by
// the account and its group (mode 0770), as /tmp/firebird of Debian's service. The ids need no
// entry in /etc/passwd; starting such a server needs root.
struct ServiceAccount {
  uid_t uid;
  gid_t gid;
};

class FirebirdTestServer {
public:
  // Starts a private server (about half a second), as the test user or under `account`, with
  // `settings` in its firebird.conf (also while its SYSDBA is made: a UserManager named there
  // keeps that user). Throws std::runtime_error with the server's output if it does not come up.
  explicit FirebirdTestServer(std::optional<ServiceAccount> account = std::nullopt, FirebirdSettings settings = {});
  ~FirebirdTestServer();
  FirebirdTestServer(const FirebirdTestServer&) = delete;
  FirebirdTestServer& operator=(const FirebirdTestServer&) = delete;

  // The process-wide server, started on first call.
  static FirebirdTestServer& shared();

  int port() const { return port_; }
  const std::filesystem::path& root() const { return root_; }
  // The server's lock folder (its FIREBIRD_LOCK): a client's embedded engine that shares the
  // server's databases must use the same one.
  std::filesystem::path lockDir() const { return root_ / "lock"; }
  const std::string& sysdbaPassword() const { return password_; }
  // True when this object started the server process (and stops it in its destructor).
  bool ownsProcess() const { return process_ != nullptr; }

  // Stops the server process (SIGSTOP) until resume(): the kernel still completes TCP
  // handshakes on its port, but nothing answers, as with a server hung on a lock or stalled
  // under load. Only for a private server, or one the test puts back before others use it.
  void pause() const;
  void resume() const;

  // A folder for a client process's FIREBIRD variable: with it, a plain local path (no host)
  // goes to this server (Providers = Remote, Loopback; RemoteServicePort = port()).
  const std::filesystem::path& clientConfigDir() const { return clientConfig_; }
  // What a client child process needs in its environment to reach this server by a plain path:
  // FIREBIRD, and ISC_USER/ISC_PASSWORD removed so only the credentials a test passes count.
  EnvOverrides clientEnv() const;
  // clientEnv() plus ISC_USER=SYSDBA and ISC_PASSWORD, for helper clients acting as SYSDBA.
  EnvOverrides sysdbaEnv() const;

  // "127.0.0.1/PORT:/absolute/path": the connection string of a database on this server.
  std::string connectionString(const std::filesystem::path& db) const;

  // Creates a database through the server (so the server's user owns the file). `options` is
  // appended to CREATE DATABASE, e.g. "default character set UTF8". Throws on failure.
  void createDatabase(const std::filesystem::path& db, const std::string& options = {}) const;

  // Attachments to `db` other than system ones and the monitoring connection itself.
  std::vector<Attachment> attachments(const std::filesystem::path& db) const;
  // Transactions in `db` of non-system attachments other than the monitoring connection.
  std::vector<TransactionInfo> transactions(const std::filesystem::path& db) const;
  std::vector<int> transactionIsolationModes(const std::filesystem::path& db) const;

  // Runs an isql script as SYSDBA against `db` through the server (it must not contain CONNECT).
  RunResult isql(const std::filesystem::path& db, const std::string& script) const;

private:
  std::vector<std::string> isqlArgv(const std::filesystem::path& db) const;
  void start();

  std::optional<ServiceAccount> account_;
  FirebirdSettings settings_;
  int port_ = 0;
  std::filesystem::path root_;
  std::filesystem::path clientConfig_;
  std::string password_;
  std::unique_ptr<TempDir> rootDir_;
  std::unique_ptr<ChildProcess> process_;
};

// Prepares a test process whose own client must reach the shared server by plain local paths:
// adopts the environment's locale (as the program does), sets FIREBIRD to the server's client
// folder and drops ISC_USER/ISC_PASSWORD so only the credentials a test passes count. Call it
// first thing in main(), before the process loads the client, which reads all this once.
// Child processes (isql-fb) get a UTF-8 locale, since in the C locale isql drops non-ASCII text.
FirebirdTestServer& routeThisProcessToSharedServer();

// Parses isql output in `set list on` mode: one map per row, column name -> value,
// std::nullopt for NULL. Values are trimmed of trailing blanks (CHAR padding).
using ListRow = std::map<std::string, std::optional<std::string>>;
std::vector<ListRow> parseIsqlList(const std::string& output);

// The monitoring queries behind attachments() and transactions(), for any isql-fb command line
// that connects somewhere (through a server or embedded): argv plus the environment it needs.
std::vector<Attachment> readAttachments(const std::vector<std::string>& isqlArgv, const EnvOverrides& env);
std::vector<TransactionInfo> readTransactions(const std::vector<std::string>& isqlArgv, const EnvOverrides& env);

// Quotes a string as an SQL literal ('it''s').
std::string sqlLiteral(const std::string& text);

}  // namespace fbcc::test
