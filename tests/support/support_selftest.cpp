// Proves that the fixtures other tests stand on do what they promise, against the real tools.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <regex>

#include "support/embedded.h"
#include "support/firebird_server.h"
#include "support/process.h"
#include "support/xvfb.h"

namespace fbcc::test {
namespace {

using namespace std::chrono_literals;

// A client that keeps its connection open until its standard input closes.
std::unique_ptr<ChildProcess> holdConnection(const EnvOverrides& env, const std::string& connectTo,
                                             const std::string& firstStatements = {}) {
  ChildProcess::Options options;
  options.env = env;
  options.stdinPipe = true;
  auto child =
      std::make_unique<ChildProcess>(std::vector<std::string>{"isql-fb", "-q", "-ch", "UTF8", connectTo}, options);
  if (!firstStatements.empty()) child->writeStdin(firstStatements);
  return child;
}

TEST(FirebirdTestServerTest, SeesAnotherClientsConnectionAndTransaction) {
  FirebirdTestServer& server = FirebirdTestServer::shared();
  TempDir dir;
  const auto db = dir.path() / "held.fdb";
  server.createDatabase(db);
  ASSERT_TRUE(server.attachments(db).empty());

  // A plain path through the client folder proves that folder routes to this server.
  auto client = holdConnection(server.sysdbaEnv(), db.string(),
                               "set transaction read committed record_version;\n"
                               "select count(*) from rdb$database;\n");
  std::vector<Attachment> rows;
  ASSERT_TRUE(waitUntil(
      [&] {
        rows = server.attachments(db);
        return !rows.empty() && !server.transactions(db).empty();
      },
      15s));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].user, "SYSDBA");
  EXPECT_EQ(rows[0].characterSetId, 4);  // UTF8
  EXPECT_EQ(rows[0].remoteProtocol.value_or(""), "TCPv4");
  EXPECT_EQ(rows[0].remotePid.value_or(0), client->pid());
  EXPECT_NE(rows[0].remoteProcess.value_or("").find("isql-fb"), std::string::npos);
  EXPECT_EQ(rows[0].authMethod.value_or(""), "Srp");
  // isql keeps a read committed no record version transaction (3) of its own besides ours.
  const auto modes = server.transactionIsolationModes(db);
  EXPECT_NE(std::find(modes.begin(), modes.end(), 2), modes.end());

  client->closeStdin();
  ASSERT_TRUE(client->waitExit(15s).has_value());
  EXPECT_TRUE(waitUntil([&] { return server.attachments(db).empty(); }, 15s));
}

TEST(FirebirdTestServerTest, RefusesAWrongPassword) {
  FirebirdTestServer& server = FirebirdTestServer::shared();
  TempDir dir;
  const auto db = dir.path() / "locked.fdb";
  server.createDatabase(db);
  RunResult r =
      run({"isql-fb", "-q", db.string()},
          mergeEnv(server.clientEnv(), {{"ISC_USER", "SYSDBA"}, {"ISC_PASSWORD", "not-" + server.sysdbaPassword()}}),
          "select 1 from rdb$database;\n");
  EXPECT_NE(r.err.find("password"), std::string::npos) << r.describe();
}

TEST(EmbeddedTest, MonitorProcessSeesAnotherProcessesEmbeddedAttachment) {
  TempDir dir;
  const EmbeddedConfig config = embeddedConfigDir(dir);
  const auto db = dir.path() / "embedded.fdb";
  createEmbeddedDatabase(db, config);

  auto client = holdConnection(mergeEnv(config.env(), {{"ISC_USER", "SYSDBA"}, {"ISC_PASSWORD", std::nullopt}}),
                               db.string(), "select count(*) from rdb$database;\n");
  std::vector<Attachment> rows;
  ASSERT_TRUE(waitUntil(
      [&] {
        rows = embeddedAttachments(db, config.env());
        return !rows.empty();
      },
      15s));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].user, "SYSDBA");
  EXPECT_EQ(rows[0].characterSetId, 4);
  EXPECT_FALSE(rows[0].remoteProtocol.has_value());

  client->closeStdin();
  ASSERT_TRUE(client->waitExit(15s).has_value());
  EXPECT_TRUE(waitUntil([&] { return embeddedAttachments(db, config.env()).empty(); }, 15s));
}

TEST(XvfbServerTest, ReportsTheRequestedResolutionAndPhysicalSize) {
  XvfbServer x(144, 1440, 900);
  RunResult info = run({"xdpyinfo"}, x.env());
  ASSERT_TRUE(info.ok()) << info.describe();
  EXPECT_NE(info.out.find("resolution:    144x144 dots per inch"), std::string::npos) << info.out;
  // 1440 px at 144 dpi is 10 inches, 254 mm; 900 px is 158.75 mm.
  std::smatch m;
  ASSERT_TRUE(
      std::regex_search(info.out, m, std::regex(R"(dimensions:\s+(\d+)x(\d+) pixels \((\d+)x(\d+) millimeters\))")))
      << info.out;
  EXPECT_EQ(m[1], "1440");
  EXPECT_EQ(m[2], "900");
  EXPECT_EQ(m[3], "254");
  EXPECT_NEAR(std::stoi(m[4]), 159, 1);
}

}  // namespace
}  // namespace fbcc::test
