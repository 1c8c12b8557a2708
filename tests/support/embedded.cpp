#include "support/embedded.h"

#include <stdexcept>

namespace fbcc::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kMessageFile = "/usr/lib/x86_64-linux-gnu/firebird/3.0/firebird.msg";

// The embedded engine checks no password: the name alone makes the attachment SYSDBA's.
EnvOverrides asSysdba(const EnvOverrides& env) {
  return mergeEnv(env, {{"ISC_USER", "SYSDBA"}, {"ISC_PASSWORD", std::nullopt}});
}

std::vector<std::string> isqlArgv(const fs::path& db) {
  return {"isql-fb", "-q", "-ch", "UTF8", fs::absolute(db).string()};
}

}  // namespace

EnvOverrides EmbeddedConfig::env() const {
  return {{"FIREBIRD", configDir.string()}, {"FIREBIRD_LOCK", lockDir.string()}};
}

EmbeddedConfig embeddedConfigDir(const TempDir& dir) {
  EmbeddedConfig config{dir.path() / "embedded-config", dir.path() / "embedded-lock"};
  fs::create_directories(config.configDir);
  fs::create_directories(config.lockDir);
  writeFile(config.configDir / "firebird.conf", "ServerMode = SuperClassic\n");
  fs::copy_file(kMessageFile, config.configDir / "firebird.msg", fs::copy_options::overwrite_existing);
  return config;
}

void createEmbeddedDatabase(const fs::path& db, const std::optional<EmbeddedConfig>& config,
                            const std::string& options) {
  const EnvOverrides env =
      config ? config->env() : EnvOverrides{{"FIREBIRD", std::nullopt}, {"FIREBIRD_LOCK", std::nullopt}};
  RunResult r = run(
      {"isql-fb", "-q"}, asSysdba(env),
      "create database " + sqlLiteral(fs::absolute(db).string()) + (options.empty() ? "" : " " + options) + ";\n", 60s);
  if (!r.ok() || !r.err.empty())
    throw std::runtime_error("creating " + db.string() + " with the embedded engine failed: " + r.describe());
}

RunResult embeddedIsql(const fs::path& db, const EnvOverrides& env, const std::string& script) {
  return run(isqlArgv(db), asSysdba(env), script, 60s);
}

std::vector<Attachment> embeddedAttachments(const fs::path& db, const EnvOverrides& env) {
  return readAttachments(isqlArgv(db), asSysdba(env));
}

std::vector<TransactionInfo> embeddedTransactions(const fs::path& db, const EnvOverrides& env) {
  return readTransactions(isqlArgv(db), asSysdba(env));
}

}  // namespace fbcc::test
