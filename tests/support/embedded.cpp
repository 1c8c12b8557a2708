/*
 * Drives databases of the embedded engine through isql-fb child processes, each under an
 * environment that makes it SYSDBA. Creating, scripts and monitoring queries run a process to its
 * end, while the monitor and the lock holder keep a session attached through an open stdin pipe
 * and end it by closing that pipe. Both poll the session's log for a first result row, so a
 * constructor that returns has a working attachment behind it.
 */
#include "support/embedded.h"

#include <csignal>
#include <memory>
#include <stdexcept>
#include <utility>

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

// Starts an isql-fb session on `db` that stays attached until its standard input ends, sends it
// `script`, and waits for the first row of the output, which must hold `column`. Returns the
// session and that column's value; throws with the session's output, naming `what`, otherwise.
std::pair<std::unique_ptr<ChildProcess>, std::string> startSession(const fs::path& db, const EnvOverrides& env,
                                                                   const fs::path& log, const std::string& script,
                                                                   const std::string& column, const std::string& what) {
  ChildProcess::Options options;
  options.env = asSysdba(env);
  // The open pipe is what keeps isql-fb attached: it leaves at end of input, which closeStdin()
  // gives it later.
  options.stdinPipe = true;
  // Errors share the log with the rows, so the exception below can show why the session failed.
  options.stdoutFile = log;
  options.stderrFile = log;
  auto session = std::make_unique<ChildProcess>(isqlArgv(db), options);
  session->writeStdin(script);
  std::vector<ListRow> rows;
  // A session that has exited ends the wait too, so a failed attach is reported at once and not
  // after 30 s.
  const bool answered = waitUntil(
      [&] {
        rows = parseIsqlList(readFile(log));
        return !rows.empty() || !session->running();
      },
      30s);
  // An exit without output also counts as answered, hence the test of `rows`. Error text logged
  // ahead of the row parses into a first row without `column`, and a NULL value arrives as
  // nullopt; both are refused, since the return dereferences the value.
  if (!answered || rows.empty() || !rows.front().count(column) || !rows.front().at(column))
    throw std::runtime_error(what + " failed: " + readFile(log));
  return {std::move(session), *rows.front().at(column)};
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
  // Creating the links throws if they exist, so call this once per `dir`.
  linkIntlModule(config.configDir);
  return config;
}

void createEmbeddedDatabase(const fs::path& db, const std::optional<EmbeddedConfig>& config,
                            const std::string& options) {
  // Removing both variables keeps out a FIREBIRD set in the test process itself, as
  // routeThisProcessToSharedServer() does.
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
  // The script never commits, so the keeper's transaction stays open along with its attachment.
  // The id comes from the session itself and is the number the monitoring tables show for it.
  auto [keeper, id] = startSession(db_, env_, logDir_.path() / "keeper.log",
                                   "set list on;\nselect current_connection as KEEPER_ID from rdb$database;\n",
                                   "KEEPER_ID", "the monitor's keeper attachment to " + db_.string());
  keeper_ = std::move(keeper);
  keeperId_ = std::stoll(id);
}

EmbeddedMonitor::~EmbeddedMonitor() {
  keeper_->closeStdin();
  if (!keeper_->waitExit(10s)) keeper_->stop(1s);
}

std::vector<Attachment> EmbeddedMonitor::attachments() const {
  auto rows = embeddedAttachments(db_, env_);
  // The query already leaves out its own session, but the keeper is a different attachment and has
  // to be taken out by id.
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
  // The final select prints its row only after both commits, so SIGSTOP cannot arrive before the
  // writes are done.
  holder_ = startSession(db, env, log,
                         "create table fbcc_hung_holder (i integer);\ncommit;\n"
                         "insert into fbcc_hung_holder values (1);\ncommit;\n"
                         "set list on;\nselect count(*) as HOLDING from fbcc_hung_holder;\n",
                         "HOLDING", "the lock holder's write to " + db.string())
                .first;
  if (!holder_->signal(SIGSTOP)) throw std::runtime_error("the lock holder ended early: " + readFile(log));
  stopped_ = true;
}

HungLockHolder::~HungLockHolder() {
  // Must come first: a stopped process cannot notice the end of its input, and the wait would run
  // its full 10 s.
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
