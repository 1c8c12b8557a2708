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
// Embedded attachments show no remote protocol, address, process or PID (all NULL), and the
// authentication method "User name in DPB"; the user and character set are there.
#pragma once

#include <filesystem>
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
std::vector<Attachment> embeddedAttachments(const std::filesystem::path& db, const EnvOverrides& env);
std::vector<TransactionInfo> embeddedTransactions(const std::filesystem::path& db, const EnvOverrides& env);

}  // namespace fbcc::test
