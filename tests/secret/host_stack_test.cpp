// The client host under a small stack limit, which it takes from whoever starts the program (a
// shell's `ulimit -s`). It wipes its stack after every request; wherever the Firebird client itself
// works under that limit, as isql-fb shows, an attempt through either layer must connect.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "hostlink/client_host.h"
#include "support/embedded.h"
#include "support/process.h"
#include "support/stored_form.h"
#include "uib/uib_database.h"
#include "zeos/client_setup.h"
#include "zeos/connection.h"

namespace {

namespace fs = std::filesystem;
namespace ft = fbcc::test;

// Starts the hosts of one test from another program, and puts the build's host back afterwards.
class HostProgram {
public:
  explicit HostProgram(std::string path) : previous_(hostlink::HostProgram()) {
    hostlink::SetHostProgram(std::move(path));
  }
  ~HostProgram() { hostlink::SetHostProgram(previous_); }

private:
  std::string previous_;
};

// Whether isql-fb attaches to `database` with the embedded engine under the stack limit.
bool isqlAttachesUnder(const std::string& limitKiB, const fs::path& database, std::string& output) {
  const ft::RunResult isql =
      ft::run({"sh", "-c", "ulimit -s \"$1\" && exec isql-fb -q -ch UTF8 \"$2\"", "sh", limitKiB, database.string()},
              {{"ISC_USER", "SYSDBA"}, {"ISC_PASSWORD", std::nullopt}}, "select 'attached' from rdb$database;\n");
  output = isql.describe();
  return isql.ok() && isql.out.find("attached") != std::string::npos;
}

// The build's host, started by a script that sets the limit first.
fs::path hostUnder(const std::string& limitKiB, const ft::TempDir& dir) {
  const fs::path script = dir.path() / "host-under-limit";
  ft::writeFile(script, "#!/bin/sh\nulimit -s " + limitKiB + " || exit 125\nexec '" + hostlink::HostProgram() + "'\n");
  chmod(script.c_str(), 0755);
  return script;
}

// Connects and disconnects as the program does; the error's text when either fails.
std::string connectThroughUib(const fs::path& database) {
  uib::TUIBDataBase db(nullptr);
  ft::ReadStoredSettings(db, "UIBDataBase1");
  db.SetDatabaseName(database.string());
  db.SetPassWord("not-checked-by-the-embedded-engine");
  try {
    db.SetConnected(true);
    if (!db.Connected()) return "not connected";
    db.SetConnected(false);
  } catch (const uib::EUIBError& e) {
    return e.what();
  }
  return {};
}

std::string connectThroughZeos(const fs::path& database) {
  zeos::TZConnection connection(nullptr);
  zeos_test::SetUpLikeTheForm(connection, database, "SYSDBA", "not-checked-by-the-embedded-engine");
  try {
    connection.Connect();
    if (!connection.Connected()) return "not connected";
    connection.Disconnect();
  } catch (const zeos::EZSQLException& e) {
    return e.what();
  }
  return {};
}

struct LimitCase {
  const char* label;
  std::string (*connect)(const fs::path& database);
  const char* limitKiB;
};

void PrintTo(const LimitCase& c, std::ostream* out) {
  *out << c.label;
}

class SmallStackLimit : public ::testing::TestWithParam<LimitCase> {};

TEST_P(SmallStackLimit, ConnectsWhereIsqlAttaches) {
  unsetenv("FIREBIRD");
  const ft::TempDir dir;
  const fs::path database = dir.path() / "limit.fdb";
  ft::createEmbeddedDatabase(database);
  std::string isqlOutput;
  const bool expected = isqlAttachesUnder(GetParam().limitKiB, database, isqlOutput);
  const HostProgram program(hostUnder(GetParam().limitKiB, dir));
  const std::string error = GetParam().connect(database);
  EXPECT_EQ(error.empty(), expected) << "the layer: " << error << "\nisql-fb: " << isqlOutput;
}

INSTANTIATE_TEST_SUITE_P(Layers, SmallStackLimit,
                         ::testing::Values(LimitCase{"Uib256KiB", connectThroughUib, "256"},
                                           LimitCase{"Zeos256KiB", connectThroughZeos, "256"}),
                         [](const auto& param) { return std::string(param.param.label); });

}  // namespace
