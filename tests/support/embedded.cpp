#include "support/embedded.h"

#include <csignal>
#include <stdexcept>

namespace fbcc::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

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
  fs::copy_file(kFirebirdMessageFile, config.configDir / "firebird.msg", fs::copy_options::overwrite_existing);
  linkIntlModule(config.configDir);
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

EmbeddedMonitor::EmbeddedMonitor(std::filesystem::path db, EnvOverrides env)
    : db_(fs::absolute(db)), env_(std::move(env)), logDir_("fbcc-embmon-") {
  const fs::path log = logDir_.path() / "keeper.log";
  ChildProcess::Options options;
  options.env = asSysdba(env_);
  options.stdinPipe = true;
  options.stdoutFile = log;
  options.stderrFile = log;
  keeper_ = std::make_unique<ChildProcess>(isqlArgv(db_), options);
  keeper_->writeStdin("set list on;\nselect current_connection as KEEPER_ID from rdb$database;\n");
  std::vector<ListRow> rows;
  const bool attached = waitUntil(
      [&] {
        rows = parseIsqlList(readFile(log));
        return !rows.empty() || !keeper_->running();
      },
      30s);
  if (!attached || rows.empty() || !rows.front().count("KEEPER_ID") || !rows.front().at("KEEPER_ID"))
    throw std::runtime_error("the monitor's keeper attachment to " + db_.string() + " failed: " + readFile(log));
  keeperId_ = std::stoll(*rows.front().at("KEEPER_ID"));
}

EmbeddedMonitor::~EmbeddedMonitor() {
  keeper_->closeStdin();
  if (!keeper_->waitExit(10s)) keeper_->stop(1s);
}

std::vector<Attachment> EmbeddedMonitor::attachments() const {
  auto rows = embeddedAttachments(db_, env_);
  std::erase_if(rows, [&](const Attachment& a) { return a.id == keeperId_; });
  return rows;
}

std::vector<TransactionInfo> EmbeddedMonitor::transactions() const {
  auto rows = embeddedTransactions(db_, env_);
  std::erase_if(rows, [&](const TransactionInfo& t) { return t.attachmentId == keeperId_; });
  return rows;
}

HungLockHolder::HungLockHolder(const std::filesystem::path& db, const EnvOverrides& env) : logDir_("fbcc-hung-") {
  const fs::path log = logDir_.path() / "holder.log";
  ChildProcess::Options options;
  options.env = asSysdba(env);
  options.stdinPipe = true;
  options.stdoutFile = log;
  options.stderrFile = log;
  holder_ = std::make_unique<ChildProcess>(isqlArgv(db), options);
  holder_->writeStdin(
      "create table fbcc_hung_holder (i integer);\ncommit;\n"
      "insert into fbcc_hung_holder values (1);\ncommit;\n"
      "set list on;\nselect count(*) as HOLDING from fbcc_hung_holder;\n");
  std::vector<ListRow> rows;
  const bool wrote = waitUntil(
      [&] {
        rows = parseIsqlList(readFile(log));
        return !rows.empty() || !holder_->running();
      },
      30s);
  if (!wrote || rows.empty() || !rows.front().count("HOLDING"))
    throw std::runtime_error("the lock holder could not write to " + db.string() + ": " + readFile(log));
  if (!holder_->signal(SIGSTOP)) throw std::runtime_error("the lock holder ended early: " + readFile(log));
  stopped_ = true;
}

HungLockHolder::~HungLockHolder() {
  wake();
  holder_->closeStdin();
  if (!holder_->waitExit(10s)) holder_->stop(1s);
}

void HungLockHolder::wake() {
  if (!stopped_) return;
  holder_->signal(SIGCONT);
  stopped_ = false;
}

}  // namespace fbcc::test
