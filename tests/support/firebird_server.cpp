/*
 * Runs a private Firebird server for the tests from a temporary root folder with its own
 * configuration, lock folder and security database, and queries it through isql-fb. start() fills
 * that root, makes the security database with the embedded engine, then launches the server on a
 * free loopback port, trying again on another until a probe database can be created with this
 * run's password. Clients find the port through a configuration folder that is rewritten at each
 * attempt. The monitoring readers take an isql command line and an environment, so they serve
 * server and embedded databases alike.
 */
#include "support/firebird_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace fbcc::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// These are the places Debian's Firebird 3.0 uses on x86-64; another release or architecture needs
// other paths.
constexpr const char* kServerBinary = "/usr/sbin/firebird";
constexpr const char* kConfigDir = "/etc/firebird/3.0";
constexpr const char* kSecuritySql = "/usr/share/firebird/3.0/security.sql";
constexpr const char* kInstalledIntlDir = "/usr/lib/x86_64-linux-gnu/firebird/3.0/intl";

std::string trimRight(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.pop_back();
  return s;
}

// NULL and empty text both give nullopt. Text that does not start with a number makes stoll throw.
std::optional<std::int64_t> toInt(const std::optional<std::string>& v) {
  if (!v || v->empty()) return std::nullopt;
  return std::stoll(*v);
}

// Keeps a NULL value (nullopt) apart from a missing column, which throws, so a mistake in a select
// list is not read as NULLs.
std::optional<std::string> field(const ListRow& row, const std::string& name) {
  auto it = row.find(name);
  if (it == row.end()) throw std::runtime_error("isql output lacks column " + name);
  return it->second;
}

}  // namespace

// Binding to port 0 lets the kernel choose, and getsockname() reads the choice back. The socket is
// closed before the return, so another process can take the port before the server binds it;
// start() retries for that reason.
int freeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket() failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("cannot find a free loopback port");
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

// A completed connect shows only that something listens on the port, not that it is our server, so
// waitUntilServing() follows it with a login.
bool acceptsConnections(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// Returns nullopt once `probeDatabase` could be created through the server, otherwise the text of
// the last failure. The deadline is checked between rounds only, so a probe begun just before the
// 20 s are over may still use its own 30 s.
std::optional<std::string> waitUntilServing(ChildProcess& process, int port, const std::string& isql,
                                            const EnvOverrides& sysdbaEnv, const std::string& probeDatabase,
                                            const fs::path& serverLog) {
  std::string failure = "no answer on port " + std::to_string(port);
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    // Checked first in each round, so a server that ended early is reported with its log at once
    // instead of at the deadline.
    if (!process.running()) return "server exited: " + readFile(serverLog);
    if (!acceptsConnections(port)) {
      std::this_thread::sleep_for(50ms);
      continue;
    }
    const RunResult probe = run({isql, "-q"}, sysdbaEnv, "create database " + sqlLiteral(probeDatabase) + ";\n", 30s);
    if (probe.ok() && probe.err.empty()) return std::nullopt;
    failure = "probe: " + probe.describe();
    // start() makes a new password for each server, so waiting cannot cure a refused one; leaving
    // early lets it move on to another port.
    if (probe.err.find("password") != std::string::npos) break;  // someone else's server
    std::this_thread::sleep_for(100ms);
  }
  return failure;
}

// Debian's firebird.conf already sets some keys (RemoteBindAddress = localhost); Firebird keeps
// the first value it reads, so ours must replace those lines rather than follow them.
std::string withSettings(const std::string& conf, const FirebirdSettings& settings) {
  std::istringstream in(conf);
  std::ostringstream out;
  std::string line;
  while (std::getline(in, line)) {
    bool ours = false;
    for (const auto& [key, value] : settings) {
      std::string_view l(line);
      while (!l.empty() && (l.front() == ' ' || l.front() == '\t')) l.remove_prefix(1);
      // The character after the key must be a blank or '='. With the key ServerMode, "  ServerMode
      // = Super" matches, while "ServerModeX = 1" and "#ServerMode = Super" do not. The size test
      // comes first because l[key.size()] needs a character there. Case counts in the comparison.
      if (l.size() > key.size() && l.substr(0, key.size()) == key &&
          (l[key.size()] == ' ' || l[key.size()] == '\t' || l[key.size()] == '=')) {
        ours = true;
      }
    }
    out << (ours ? "#" : "") << line << '\n';
  }
  out << "\n# Throwaway test server\n";
  for (const auto& [key, value] : settings) out << key << " = " << value << '\n';
  return out.str();
}

// The socket is bound but never listens, so connects to the port are refused while the object
// holds it, and the kernel gives the port to nobody else meanwhile.
PortWithoutAServer::PortWithoutAServer() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof addr;
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &length) != 0)
    throw std::runtime_error(std::string("no loopback port: ") + std::strerror(errno));
  port_ = ntohs(addr.sin_port);
}

PortWithoutAServer::~PortWithoutAServer() {
  if (fd_ >= 0) ::close(fd_);
}

// Doubles each quote inside the text: O'Brien becomes 'O''Brien'.
std::string sqlLiteral(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

// Reads what isql prints after SET LIST ON: one "NAME   value" line per column and a blank line
// between rows. "A 1", "B <null>", blank, "A 2" gives two rows, {A: "1", B: nullopt} and {A: "2"}.
std::vector<ListRow> parseIsqlList(const std::string& output) {
  std::vector<ListRow> rows;
  ListRow current;
  std::istringstream in(output);
  std::string line;
  auto flush = [&] {
    // Skipping an empty row lets several blank lines in a row, or one at the end, pass without
    // adding rows. The clear() is needed because a moved-from map has no guaranteed content.
    if (!current.empty()) rows.push_back(std::move(current));
    current.clear();
  };
  while (std::getline(in, line)) {
    line = trimRight(line);
    if (line.empty()) {
      flush();
      continue;
    }
    auto nameEnd = line.find_first_of(" \t");
    std::string name = line.substr(0, nameEnd);
    std::string value;
    if (nameEnd != std::string::npos) {
      // The value runs to the end of the line, inner blanks included. A name with nothing after it
      // gets an empty string, which stays distinct from NULL.
      auto valueStart = line.find_first_not_of(" \t", nameEnd);
      if (valueStart != std::string::npos) value = line.substr(valueStart);
    }
    // A second occurrence of a column means a new row even without the blank line.
    if (current.count(name)) flush();
    // A text column that really holds "<null>" cannot be told from NULL here.
    if (value == "<null>")
      current[name] = std::nullopt;
    else
      current[name] = value;
  }
  flush();
  return rows;
}

// The engine looks for its character set module in the intl folder below the root that FIREBIRD
// names, so a private root needs these links for the character sets that are not built in.
// create_symlink throws if a link exists, so each root can be set up once.
void linkIntlModule(const std::filesystem::path& firebirdRoot) {
  const fs::path intl = firebirdRoot / "intl";
  fs::create_directories(intl);
  for (const char* file : {"libfbintl.so", "fbintl.conf"}) {
    fs::create_symlink(fs::path(kInstalledIntlDir) / file, intl / file);
  }
}

// May be called again on the same folder, as start() does with each new port. Providers names no
// embedded engine, so clients using this folder always go through a server, and RemoteServicePort
// covers connection strings without a port. The returned environment also removes any inherited
// login.
EnvOverrides writeClientConfig(const std::filesystem::path& folder, int port) {
  fs::create_directories(folder);
  fs::copy_file(kFirebirdMessageFile, folder / "firebird.msg", fs::copy_options::overwrite_existing);
  writeFile(folder / "firebird.conf",
            withSettings({}, {{"Providers", "Remote, Loopback"}, {"RemoteServicePort", std::to_string(port)}}));
  return {{"FIREBIRD", folder.string()}, {"ISC_USER", std::nullopt}, {"ISC_PASSWORD", std::nullopt}};
}

// ---------------------------------------------------------------------------------------------
FirebirdTestServer::FirebirdTestServer(std::optional<ServiceAccount> account, FirebirdSettings settings)
    : account_(account), settings_(std::move(settings)) {
  start();
}

FirebirdTestServer::~FirebirdTestServer() {
  // The server has to be gone before the members, its root folder among them, are destroyed.
  if (process_) process_->stop(10s);
  process_.reset();
}

// SIGSTOP leaves the sockets open, so the kernel still completes connects to the listening port
// while clients wait for an answer until resume().
void FirebirdTestServer::pause() const {
  if (!process_ || !process_->signal(SIGSTOP)) throw std::runtime_error("the test server is not running");
}

void FirebirdTestServer::resume() const {
  if (process_) process_->signal(SIGCONT);
}

FirebirdTestServer& FirebirdTestServer::shared() {
  static std::unique_ptr<FirebirdTestServer> instance;
  static std::once_flag once;
  // Threads that arrive together wait for one start. If it throws, the flag stays unset and the
  // next call tries again.
  std::call_once(once, [] { instance = std::make_unique<FirebirdTestServer>(); });
  return *instance;
}

void FirebirdTestServer::start() {
  rootDir_ = std::make_unique<TempDir>("fbcc-fbserver-");
  root_ = rootDir_->path();
  password_ = randomToken(20);
  const fs::path lockDir = this->lockDir();
  clientConfig_ = root_ / "client";
  fs::create_directories(lockDir);
  for (const auto& entry : fs::directory_iterator(kConfigDir))
    if (entry.path().extension() == ".conf") fs::copy_file(entry.path(), root_ / entry.path().filename());
  fs::copy_file(kFirebirdMessageFile, root_ / "firebird.msg");
  linkIntlModule(root_);
  const fs::path securityDb = root_ / "security3.fdb";
  // Each later firebird.conf is built from this text rather than from the file on disk, so
  // settings do not pile up over the attempts.
  const std::string originalConf = readFile(root_ / "firebird.conf");

  // The "security.db" alias keeps pointing at the system's database otherwise. Its line is
  // followed by a { ... } block of its own, so the value is replaced where it stands.
  {
    // rfind() at position 0 is a prefix test, so only lines that begin with security.db change.
    // The stream holds its own copy of the text, so writing back to the same file is fine.
    std::istringstream in(readFile(root_ / "databases.conf"));
    std::ostringstream out;
    for (std::string line; std::getline(in, line);)
      out << (line.rfind("security.db", 0) == 0 ? "security.db = " + securityDb.string() : line) << '\n';
    writeFile(root_ / "databases.conf", out.str());
  }

  // The embedded isql-fb runs and the server share this environment, so all of them work with the
  // same root and lock folder.
  const EnvOverrides serverEnv = {{"FIREBIRD", root_.string()},
                                  {"FIREBIRD_LOCK", lockDir.string()},
                                  {"ISC_USER", "SYSDBA"},
                                  {"ISC_PASSWORD", std::nullopt}};

  // No port or address is needed yet, as nothing listens. SecurityDatabase must already name the
  // new file, or the SYSDBA account made below would go into another security database.
  FirebirdSettings whileMade = settings_;
  whileMade.emplace_back("SecurityDatabase", securityDb.string());
  writeFile(root_ / "firebird.conf", withSettings(originalConf, whileMade));
  auto embedded = [&](const std::vector<std::string>& argv, const std::string& script) {
    RunResult r = run(argv, serverEnv, script, 60s);
    if (!r.ok() || !r.err.empty())
      throw std::runtime_error("creating the test server's security database failed: " + r.describe());
  };
  // The order matters: the file must exist before the security script can fill it, and the account
  // can be added only once the script's tables are there. The names carry no host, because no
  // server runs yet.
  embedded({"isql-fb", "-q"}, "create database " + sqlLiteral(securityDb.string()) + ";\n");
  embedded({"isql-fb", "-q", "-i", kSecuritySql, securityDb.string()}, {});
  embedded({"isql-fb", "-q", securityDb.string()},
           "create or alter user SYSDBA password " + sqlLiteral(password_) + ";\ncommit;\n");

  // Under a service account, that account owns all of it, also the lock files that the embedded
  // isql-fb runs above left.
  std::vector<std::string> launch = {"setpriv", "--pdeathsig", "KILL"};
  if (account_) {
    const std::string uid = std::to_string(account_->uid);
    const std::string gid = std::to_string(account_->gid);
    for (const auto& entry : fs::recursive_directory_iterator(root_)) {
      // lchown changes a link itself and not its target; the intl folder holds links to installed
      // files, whose owner must stay as it is. Giving files to another account needs a privileged
      // test process.
      if (lchown(entry.path().c_str(), account_->uid, account_->gid) != 0)
        throw std::runtime_error("chown " + entry.path().string() + " failed");
    }
    // The recursive iterator visits what is in the root but not the root itself.
    if (lchown(root_.c_str(), account_->uid, account_->gid) != 0) throw std::runtime_error("chown " + root_.string());
    // This is mode 0755: other accounts may look into the root but not write there. The lock
    // folder gets 0770, closed to all but the owner and group.
    fs::permissions(root_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
    fs::permissions(lockDir, fs::perms::owner_all | fs::perms::group_all);
    launch.insert(launch.end(), {"--reuid", uid, "--regid", gid, "--clear-groups"});
  }
  // setpriv replaces itself with the server, so process_ is the server's own process, and the
  // signals of pause(), resume() and stop() reach it.
  launch.insert(launch.end(), {"--", kServerBinary, "-d"});

  std::string lastFailure;
  // Each attempt picks a new port and rewrites both the server's and the clients' configuration to
  // match.
  for (int attempt = 0; attempt < 5; ++attempt) {
    port_ = freeLoopbackPort();
    FirebirdSettings serving = settings_;
    // These keys follow the caller's in the file, and the first value read counts, so `settings_`
    // should not hold any of the three.
    serving.insert(serving.end(), {{"RemoteServicePort", std::to_string(port_)},
                                   {"SecurityDatabase", securityDb.string()},
                                   {"RemoteBindAddress", "127.0.0.1"}});
    writeFile(root_ / "firebird.conf", withSettings(originalConf, serving));
    writeClientConfig(clientConfig_, port_);

    // No -p: with it the server binds every interface and ignores RemoteBindAddress.
    // The parent-death signal stops the server even when the test binary crashes.
    ChildProcess::Options options;
    options.env = serverEnv;
    options.stdoutFile = root_ / "server.log";
    options.stderrFile = root_ / "server.log";
    process_ = std::make_unique<ChildProcess>(launch, options);

    // Creating the probe through the server tests the port, the password and the server account's
    // right to write into the root, all at once.
    const auto failure = waitUntilServing(*process_, port_, "isql-fb", sysdbaEnv(),
                                          connectionString(root_ / "probe.fdb"), root_ / "server.log");
    if (!failure) return;
    lastFailure = *failure;
    // The old server must be gone before the next one opens the same root, lock folder and
    // security database.
    process_->stop(5s);
    process_.reset();
  }
  throw std::runtime_error("the Firebird test server did not start: " + lastFailure);
}

// Carries no login, so a program run with it has to bring its own; sysdbaEnv() adds SYSDBA's.
EnvOverrides FirebirdTestServer::clientEnv() const {
  return {{"FIREBIRD", clientConfig_.string()}, {"ISC_USER", std::nullopt}, {"ISC_PASSWORD", std::nullopt}};
}

EnvOverrides FirebirdTestServer::sysdbaEnv() const {
  // isql reads and writes the scripts' UTF-8 names whatever the test's own locale.
  return mergeEnv(clientEnv(), {{"ISC_USER", "SYSDBA"}, {"ISC_PASSWORD", password_}, {"LC_ALL", "C.UTF-8"}});
}

std::string FirebirdTestServer::connectionString(const std::filesystem::path& db) const {
  return "127.0.0.1/" + std::to_string(port_) + ":" + fs::absolute(db).string();
}

// The server process creates the file, so its account must be able to write to the folder of `db`.
void FirebirdTestServer::createDatabase(const std::filesystem::path& db, const std::string& options) const {
  RunResult r =
      run({"isql-fb", "-q"}, sysdbaEnv(),
          "create database " + sqlLiteral(connectionString(db)) + (options.empty() ? "" : " " + options) + ";\n", 60s);
  if (!r.ok() || !r.err.empty())
    throw std::runtime_error("creating " + db.string() + " through the test server failed: " + r.describe());
}

// Returns the result unchecked, unlike createDatabase(), so errors in the script are for the
// caller to test.
RunResult FirebirdTestServer::isql(const std::filesystem::path& db, const std::string& script) const {
  return run(isqlArgv(db), sysdbaEnv(), script, 60s);
}

namespace {

// `select` comes without its closing semicolon. Any text on stderr counts as failure, so an empty
// result means that no row matched, not that the query failed.
std::vector<ListRow> selectList(const std::vector<std::string>& isqlArgv, const EnvOverrides& env,
                                const std::string& select) {
  RunResult r = run(isqlArgv, env, "set list on;\n" + select + ";\n", 60s);
  if (!r.ok() || !r.err.empty()) throw std::runtime_error("monitoring query failed: " + r.describe());
  return parseIsqlList(r.out);
}

}  // namespace

std::vector<Attachment> readAttachments(const std::vector<std::string>& isqlArgv, const EnvOverrides& env) {
  // Aliases without '$' keep the parser independent of isql's column headings.
  const auto rows = selectList(isqlArgv, env,
                               "select a.mon$attachment_id as ATT_ID, trim(a.mon$user) as ATT_USER, "
                               "a.mon$character_set_id as ATT_CHARSET, a.mon$remote_protocol as ATT_PROTOCOL, "
                               "a.mon$remote_address as ATT_ADDRESS, a.mon$remote_process as ATT_PROCESS, "
                               "a.mon$remote_pid as ATT_PID, a.mon$auth_method as ATT_AUTH, "
                               "a.mon$client_version as ATT_CLIENT, trim(a.mon$role) as ATT_ROLE "
                               "from mon$attachments a "
                               "where a.mon$system_flag = 0 and a.mon$attachment_id <> current_connection "
                               "order by a.mon$attachment_id");
  std::vector<Attachment> out;
  for (const auto& row : rows) {
    Attachment a;
    a.id = toInt(field(row, "ATT_ID")).value_or(0);
    a.user = field(row, "ATT_USER").value_or("");
    // -1 stands for NULL because 0 is a real character set id, that of NONE.
    a.characterSetId = static_cast<int>(toInt(field(row, "ATT_CHARSET")).value_or(-1));
    a.remoteProtocol = field(row, "ATT_PROTOCOL");
    a.remoteAddress = field(row, "ATT_ADDRESS");
    a.remoteProcess = field(row, "ATT_PROCESS");
    a.remotePid = toInt(field(row, "ATT_PID"));
    a.authMethod = field(row, "ATT_AUTH");
    a.clientVersion = field(row, "ATT_CLIENT");
    a.role = field(row, "ATT_ROLE");
    out.push_back(std::move(a));
  }
  return out;
}

std::vector<TransactionInfo> readTransactions(const std::vector<std::string>& isqlArgv, const EnvOverrides& env) {
  // The join supplies the attachment's system flag, so transactions of system attachments drop
  // out, as does the asking session's own.
  const auto rows = selectList(isqlArgv, env,
                               "select t.mon$transaction_id as TR_ID, t.mon$attachment_id as TR_ATT, "
                               "t.mon$isolation_mode as TR_ISOLATION, t.mon$read_only as TR_READ_ONLY "
                               "from mon$transactions t join mon$attachments a "
                               "on a.mon$attachment_id = t.mon$attachment_id "
                               "where a.mon$system_flag = 0 and a.mon$attachment_id <> current_connection "
                               "order by t.mon$transaction_id");
  std::vector<TransactionInfo> out;
  for (const auto& row : rows) {
    TransactionInfo t;
    t.id = toInt(field(row, "TR_ID")).value_or(0);
    t.attachmentId = toInt(field(row, "TR_ATT")).value_or(0);
    // As with character sets, 0 is a real isolation mode, so NULL becomes -1.
    t.isolationMode = static_cast<int>(toInt(field(row, "TR_ISOLATION")).value_or(-1));
    t.readOnly = toInt(field(row, "TR_READ_ONLY")).value_or(0) != 0;
    out.push_back(t);
  }
  return out;
}

std::vector<std::string> FirebirdTestServer::isqlArgv(const std::filesystem::path& db) const {
  return {"isql-fb", "-q", "-ch", "UTF8", connectionString(db)};
}

std::vector<Attachment> FirebirdTestServer::attachments(const std::filesystem::path& db) const {
  return readAttachments(isqlArgv(db), sysdbaEnv());
}

std::vector<TransactionInfo> FirebirdTestServer::transactions(const std::filesystem::path& db) const {
  return readTransactions(isqlArgv(db), sysdbaEnv());
}

// One entry per transaction in order of transaction id, repeated modes included.
std::vector<int> FirebirdTestServer::transactionIsolationModes(const std::filesystem::path& db) const {
  std::vector<int> out;
  for (const auto& t : transactions(db)) out.push_back(t.isolationMode);
  return out;
}

// Changes the environment and locale of the whole process and does not restore them. Call it
// before starting client hosts, since a child keeps the environment it was started with, and
// before other threads read the environment, which setenv() may change under them.
FirebirdTestServer& routeThisProcessToSharedServer() {
  // The components' client hosts inherit the environment, and with it this locale.
  std::setlocale(LC_ALL, "");
  FirebirdTestServer& server = FirebirdTestServer::shared();
  setenv("FIREBIRD", server.clientConfigDir().c_str(), 1);
  unsetenv("ISC_USER");
  unsetenv("ISC_PASSWORD");
  return server;
}

// Both the process id and the program name must fit. A path such as /x/fbconncheck-host passes the
// name test through its file name. Embedded attachments show neither value and give false. The
// host must still be running as a child of `parent` when this is called.
bool isClientHostOf(const Attachment& attachment, pid_t parent) {
  if (!attachment.remotePid || !attachment.remoteProcess) return false;
  const auto hosts = clientHostsOf(parent);
  return std::find(hosts.begin(), hosts.end(), static_cast<pid_t>(*attachment.remotePid)) != hosts.end() &&
         std::filesystem::path(*attachment.remoteProcess).filename().string().starts_with("fbconncheck");
}

}  // namespace fbcc::test
