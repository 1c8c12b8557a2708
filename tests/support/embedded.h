// Databases of the embedded engine (no server), and how a second process can watch them.
//
// Debian's embedded engine runs in Super mode by default: it holds a database file for its own
// process alone, so no other process (a monitor, the server) can open it meanwhile ("Database
// already opened with engine instance, incompatible with current"). With the configuration
// from embeddedConfigDir() (ServerMode = SuperClassic) processes share a file through the lock
// folder, and a monitor process sees the other processes' attachments in MON$ATTACHMENTS.
// That works only while EVERY process on the file uses that configuration and the SAME lock
// folder: give the program under test EmbeddedConfig::env() too. (Different lock folders would
// let two engines write one file unaware of each other.)
//
// One more trap, seen about once in 30 runs: a monitor process that attaches while the watched
// process is still attaching, and is the last to leave, can leave that process attached to a
// monitoring area that later monitors never see again. Keeping one attachment open from before
// the watched process starts avoids it; EmbeddedMonitor does that.
//
// Embedded attachments show no remote protocol, address, process or PID (all NULL), and the
// authentication method "User name in DPB"; the user and character set are there.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/firebird_server.h"
#include "support/process.h"

namespace fbcc::test {

struct EmbeddedConfig {
  std::filesystem::path configDir;  // for FIREBIRD: firebird.conf (SuperClassic) and firebird.msg
  std::filesystem::path lockDir;    // for FIREBIRD_LOCK
  // FIREBIRD and FIREBIRD_LOCK for a child process.
  EnvOverrides env() const;
};

// Makes <dir>/embedded-config and <dir>/embedded-lock.
EmbeddedConfig embeddedConfigDir(const TempDir& dir);

// Creates a database with the embedded engine (isql-fb, no server), owner SYSDBA. Without a
// configuration the system's is used (FIREBIRD and FIREBIRD_LOCK removed from the child's
// environment). `options` is appended to CREATE DATABASE. Throws on failure.
void createEmbeddedDatabase(const std::filesystem::path& db, const std::optional<EmbeddedConfig>& config = {},
                            const std::string& options = {});

// Runs an isql script as SYSDBA on `db` with the embedded engine and the environment `env`
// (usually EmbeddedConfig::env()).
RunResult embeddedIsql(const std::filesystem::path& db, const EnvOverrides& env, const std::string& script);

// What a monitor process sees of the other processes' attachments to `db`: non-system ones,
// other than its own. `env` must name the same SuperClassic configuration and lock folder as
// the watched process.
// Safe only while some attachment stays open throughout (see above); prefer EmbeddedMonitor.
std::vector<Attachment> embeddedAttachments(const std::filesystem::path& db, const EnvOverrides& env);
std::vector<TransactionInfo> embeddedTransactions(const std::filesystem::path& db, const EnvOverrides& env);

// Watches an embedded database from other processes. Create it BEFORE starting the process to
// watch: it keeps an idle isql-fb attachment (the keeper) open for its lifetime, and leaves that
// attachment and its transactions out of what it reports.
class EmbeddedMonitor {
public:
  // `env`: the same SuperClassic configuration and lock folder the watched process uses.
  // Throws if the keeper cannot attach.
  EmbeddedMonitor(std::filesystem::path db, EnvOverrides env);
  ~EmbeddedMonitor();
  EmbeddedMonitor(const EmbeddedMonitor&) = delete;
  EmbeddedMonitor& operator=(const EmbeddedMonitor&) = delete;

  std::vector<Attachment> attachments() const;
  std::vector<TransactionInfo> transactions() const;
  std::int64_t keeperAttachmentId() const { return keeperId_; }

private:
  std::filesystem::path db_;
  EnvOverrides env_;
  TempDir logDir_;
  std::unique_ptr<ChildProcess> keeper_;
  std::int64_t keeperId_ = 0;
};

// A process that holds locks on an embedded database and hangs. An isql-fb attachment writes to
// the database, so that it keeps locks on pages every attach needs, and is then stopped with
// SIGSTOP. Another process's attach asks it to give those pages up and waits for an answer that
// never comes, as behind any hung process (one stopped in a debugger, stuck on a stalled disk or
// a lock of its own). `env`: the SuperClassic configuration and lock folder of embeddedConfigDir().
class HungLockHolder {
public:
  // Throws if the holder cannot attach and write.
  HungLockHolder(const std::filesystem::path& db, const EnvOverrides& env);
  // Wakes it, lets it leave, and waits for it to end.
  ~HungLockHolder();
  HungLockHolder(const HungLockHolder&) = delete;
  HungLockHolder& operator=(const HungLockHolder&) = delete;

  // Lets it go on: the waiting attaches get their pages. Idempotent.
  void wake();

private:
  TempDir logDir_;
  std::unique_ptr<ChildProcess> holder_;
  bool stopped_ = false;
};

}  // namespace fbcc::test
