// TZConnection through a real server on loopback, by a plain local path as the program attaches:
// what only a server checks (passwords) and what the server sees of the attachment (user,
// character set, transactions). The client reads its configuration once per process, so main()
// points FIREBIRD at the test server's client folder before anything loads the client.
//
// main() adopts the locale of the environment, as the program does when it starts GTK. ctest
// runs this binary twice: in the C locale, where the credentials must reach the server as UTF-8
// with no help from the locale, and in C.UTF-8 for a non-ASCII database path, which the client
// converts to the locale's character set before it sends it, whatever the parameter block says.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <ibase.h>
#include <langinfo.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <clocale>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "classes/time_bounds.h"
#include "client_setup.h"
#include "support/firebird_server.h"
#include "support/process.h"
#include "support/tcp_proxy.h"
#include "zeos/connection.h"

namespace {

namespace fs = std::filesystem;
using fbcc::test::FirebirdTestServer;
using fbcc::test::TempDir;
using zeos::EZSQLException;
using zeos::TZConnection;
using zeos::TZControlsCodePage;
using zeos::TZTransactIsolationLevel;

FirebirdTestServer& server() {
  return FirebirdTestServer::shared();
}

std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

bool localeIsUtf8() {
  return std::string(nl_langinfo(CODESET)) == "UTF-8";
}

struct User {
  std::string name;
  std::string password;
};

class ServerTest : public ::testing::Test {
public:
  static void SetUpTestSuite() {
    dir_ = std::make_unique<TempDir>("fbcc-zeos-server-");
    database_ = dir_->path() / "server.fdb";
    server().createDatabase(database_);
    intlUser_ = {"ZEOS_INTL_" + upper(fbcc::test::randomToken(6)), "pässwörd-€-密码-" + fbcc::test::randomToken(8)};
    const auto created = server().isql(database_, "create user " + intlUser_.name + " password " +
                                                      fbcc::test::sqlLiteral(intlUser_.password) + ";\ncommit;\n");
    ASSERT_TRUE(created.ok() && created.err.empty()) << created.describe();
  }
  static void TearDownTestSuite() { dir_.reset(); }

  // A case meant for the other locale's run would prove nothing here.
  void SetUp() override {
    const std::string suite = ::testing::UnitTest::GetInstance()->current_test_info()->test_suite_name();
    ASSERT_EQ(suite.rfind("Utf8Locale/", 0) == 0, localeIsUtf8()) << suite << " runs in the ctest entry for its locale";
  }

  static User sysdba() { return {"SYSDBA", server().sysdbaPassword()}; }
  static User intlUser() { return intlUser_; }
  static User wrongPassword() { return {"SYSDBA", "not-" + server().sysdbaPassword()}; }
  static fs::path database() { return database_; }

  // Folders and a file name that are not ASCII; the file exists only under this name.
  static fs::path intlDatabase() {
    const fs::path folder = dir_->path() / "dössiers-€-база";
    fs::create_directories(folder);
    const fs::path path = folder / "bäse-数据.fdb";
    if (!fs::exists(path)) server().createDatabase(path);
    return path;
  }

protected:
  static inline std::unique_ptr<TempDir> dir_;
  static inline fs::path database_;
  static inline User intlUser_;
};

// ---- Attaching --------------------------------------------------------------------------------

struct AttachCase {
  std::string name;
  User (*user)();
  fs::path (*database)();
  TZControlsCodePage controls;
  std::string errorText;  // empty: the connection opens
  std::intptr_t errorCode = 0;
};

void PrintTo(const AttachCase& c, std::ostream* out) {
  *out << c.name;
}

class AttachTest : public ServerTest, public ::testing::WithParamInterface<AttachCase> {};

TEST_P(AttachTest, OpensOrRaisesTheServersReason) {
  const AttachCase& c = GetParam();
  const fs::path path = c.database();
  const User user = c.user();
  TZConnection connection(nullptr);
  zeos_test::SetUpLikeTheForm(connection, path, user.name, user.password);
  connection.SetControlsCodePage(c.controls);

  if (!c.errorText.empty()) {
    try {
      connection.Connect();
      FAIL() << "connected";
    } catch (const EZSQLException& e) {
      EXPECT_NE(std::string(e.what()).find(c.errorText), std::string::npos) << e.what();
      EXPECT_EQ(e.ErrorCode(), c.errorCode) << e.what();
    }
    EXPECT_FALSE(connection.Connected());
    EXPECT_TRUE(server().attachments(path).empty());
    return;
  }
  connection.Connect();
  ASSERT_TRUE(connection.Connected());
  const auto rows = server().attachments(path);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].user, user.name);
  EXPECT_TRUE(fbcc::test::isClientHostOf(rows[0], getpid()));
}

INSTANTIATE_TEST_SUITE_P(
    CLocale, AttachTest,
    ::testing::Values(
        AttachCase{"Sysdba", &ServerTest::sysdba, &ServerTest::database, TZControlsCodePage::cCP_UTF8},
        AttachCase{"WrongPassword", &ServerTest::wrongPassword, &ServerTest::database, TZControlsCodePage::cCP_UTF8,
                   "Your user name and password are not defined", isc_login},
        AttachCase{"NonAsciiPassword", &ServerTest::intlUser, &ServerTest::database, TZControlsCodePage::cCP_UTF8},
        // The same password handed over in the locale's character set cannot pass the C locale.
        AttachCase{"NonAsciiPasswordInTheLocalesCharacterSet", &ServerTest::intlUser, &ServerTest::database,
                   TZControlsCodePage::cGET_ACP, "Bad international character in tag isc_dpb_password", isc_random}),
    [](const auto& testInfo) { return testInfo.param.name; });

INSTANTIATE_TEST_SUITE_P(Utf8Locale, AttachTest,
                         ::testing::Values(AttachCase{"NonAsciiPathAndPassword", &ServerTest::intlUser,
                                                      &ServerTest::intlDatabase, TZControlsCodePage::cCP_UTF8}),
                         [](const auto& testInfo) { return testInfo.param.name; });

// ---- The connection character set -------------------------------------------------------------

struct CharsetCase {
  std::string name;
  std::string clientCodepage;
  classes::TStrings properties;
  int characterSetId;  // as RDB$CHARACTER_SETS numbers them
};

void PrintTo(const CharsetCase& c, std::ostream* out) {
  *out << c.name;
}

class CharsetTest : public ServerTest, public ::testing::WithParamInterface<CharsetCase> {};

TEST_P(CharsetTest, ServerSeesTheCharacterSetThatWasAskedFor) {
  const CharsetCase& c = GetParam();
  TZConnection connection(nullptr);
  zeos_test::SetUpLikeTheForm(connection, database(), "SYSDBA", server().sysdbaPassword());
  connection.SetClientCodepage(c.clientCodepage);
  connection.SetProperties(c.properties);
  connection.Connect();

  const auto rows = server().attachments(database());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].characterSetId, c.characterSetId);
}

INSTANTIATE_TEST_SUITE_P(
    CLocale, CharsetTest,
    ::testing::Values(
        CharsetCase{"CodepageLineOverridesClientCodepage", "WIN1252", {"RawStringEncoding=DB_CP", "codepage=UTF8"}, 4},
        // ASCII is built into the engine, whatever character-set modules a server has.
        CharsetCase{"ClientCodepageWithoutCodepageLine", "ASCII", {"RawStringEncoding=DB_CP"}, 2},
        CharsetCase{"NeitherMeansNone", "", {}, 0}),
    [](const auto& testInfo) { return testInfo.param.name; });

// ---- Transaction isolation --------------------------------------------------------------------

struct IsolationCase {
  std::string name;
  TZTransactIsolationLevel level;
  int isolationMode;  // MON$TRANSACTIONS.MON$ISOLATION_MODE
};

void PrintTo(const IsolationCase& c, std::ostream* out) {
  *out << c.name;
}

class IsolationTest : public ServerTest, public ::testing::WithParamInterface<IsolationCase> {};

TEST_P(IsolationTest, ServerRunsTheTransactionAtTheLevelAskedFor) {
  const IsolationCase& c = GetParam();
  TZConnection connection(nullptr);
  zeos_test::SetUpLikeTheForm(connection, database(), "SYSDBA", server().sysdbaPassword());
  connection.SetTransactIsolationLevel(c.level);
  connection.Connect();
  connection.StartTransaction();
  EXPECT_EQ(server().transactionIsolationModes(database()), std::vector<int>{c.isolationMode});

  connection.Commit();
  EXPECT_TRUE(server().transactionIsolationModes(database()).empty());
}

INSTANTIATE_TEST_SUITE_P(
    CLocale, IsolationTest,
    ::testing::Values(IsolationCase{"ReadCommitted", TZTransactIsolationLevel::tiReadCommitted, 2},
                      // Firebird has no dirty reads: the nearest is read committed.
                      IsolationCase{"ReadUncommitted", TZTransactIsolationLevel::tiReadUncommitted, 2},
                      IsolationCase{"RepeatableRead", TZTransactIsolationLevel::tiRepeatableRead, 1},
                      IsolationCase{"Serializable", TZTransactIsolationLevel::tiSerializable, 0},
                      // The server's default, snapshot.
                      IsolationCase{"None", TZTransactIsolationLevel::tiNone, 1}),
    [](const auto& testInfo) { return testInfo.param.name; });

// ---- Ending the connection --------------------------------------------------------------------

TEST_F(ServerTest, DestroyingTheOwnerWhileConnectedDetaches) {
  auto owner = std::make_unique<classes::TComponent>(nullptr);
  auto* connection = new TZConnection(owner.get());
  zeos_test::SetUpLikeTheForm(*connection, database(), "SYSDBA", server().sysdbaPassword());
  connection->Connect();
  connection->StartTransaction();

  const auto rows = server().attachments(database());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].user, "SYSDBA");
  EXPECT_EQ(rows[0].characterSetId, 4);  // UTF8, from the codepage line
  EXPECT_EQ(rows[0].remoteProtocol.value_or(""), "TCPv4");
  EXPECT_TRUE(fbcc::test::isClientHostOf(rows[0], getpid()));
  EXPECT_EQ(rows[0].authMethod.value_or(""), "Srp");

  owner.reset();  // destroys the connection it owns
  EXPECT_TRUE(server().attachments(database()).empty());
  EXPECT_TRUE(server().transactionIsolationModes(database()).empty());
}

// ---- A server that does not answer --------------------------------------------------------------

// A bound that Properties names is the one the attach waits for, not the built-in 15 s.
TEST(UnansweringServer, TheBoundInPropertiesIsTheOneWaitedFor) {
  const TempDir dir("fbcc-zeos-frozen-");
  FirebirdTestServer frozen;  // private: no other test may meet it stopped
  const fs::path database = dir.path() / "frozen.fdb";
  frozen.createDatabase(database);
  TZConnection connection(nullptr);
  zeos_test::SetUpLikeTheForm(connection, database, "SYSDBA", frozen.sysdbaPassword());
  connection.SetHostName("127.0.0.1");
  connection.SetPort(frozen.port());
  connection.SetProperties({"RawStringEncoding=DB_CP", "codepage=UTF8", "connect_timeout=2"});

  frozen.pause();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(connection.Connect(), EZSQLException);
  const auto waited = std::chrono::steady_clock::now() - start;
  frozen.resume();
  EXPECT_GE(waited, std::chrono::milliseconds(1500));
  EXPECT_LT(waited, std::chrono::seconds(6));
  EXPECT_FALSE(connection.Connected());
}

// A path that passes the server's first answer and then goes silent: the client's own timeout
// has stopped counting by then; the component gives its verdict within the bound all the same, and
// the client host that made the attach is ended with it, so the attach can never complete later.
TEST_F(ServerTest, APathSilentAfterTheHandshakeFailsWithinTheBoundAndEndsTheAttachWithItsHost) {
  fbcc::test::TcpProxy path(server().port(), fbcc::test::TcpProxy::Mode::HoldAfterHandshake);
  TZConnection connection(nullptr);
  zeos_test::SetUpLikeTheForm(connection, database(), "SYSDBA", server().sysdbaPassword());
  connection.SetHostName("127.0.0.1");
  connection.SetPort(path.port());
  connection.SetProperties({"RawStringEncoding=DB_CP", "codepage=UTF8", "connect_timeout=2"});

  const auto before = fbcc::test::clientHostsOf(getpid());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(connection.Connect(), EZSQLException);
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(path.held(), 1) << "the attach was not held after the handshake";
  EXPECT_GE(waited, std::chrono::seconds(2));
  EXPECT_LE(waited, std::chrono::seconds(2) + classes::kVerdictMargin + std::chrono::seconds(1));
  EXPECT_FALSE(connection.Connected());
  EXPECT_TRUE(fbcc::test::waitUntil([&] { return fbcc::test::clientHostsOf(getpid()).size() <= before.size(); },
                                     std::chrono::seconds(5)))
      << "the host of the attach given up still runs";

  path.release();
  EXPECT_TRUE(server().attachments(database()).empty());
}

// ---- Signals ------------------------------------------------------------------------------------
// The client takes SIGINT and SIGTERM over on its first use; on either it would shut itself down
// from a thread of its own and drop every connection of its process without a detach. In the
// client host that shutdown is refused: a host told to end detaches first, and the server's answer
// to that detach reaches it before the connection closes (each answer 300 ms on its way here).

struct SignalCase {
  const char* name;
  int signal;
};

void PrintTo(const SignalCase& c, std::ostream* out) {
  *out << c.name;
}

class SignalTest : public ServerTest, public ::testing::WithParamInterface<SignalCase> {};

TEST_P(SignalTest, AHostToldToEndDetachesBeforeItGoes) {
  fbcc::test::TcpProxy path(server().port(), fbcc::test::TcpProxy::Mode::DelayAnswers, std::chrono::milliseconds(300));
  const auto before = fbcc::test::clientHostsOf(getpid());
  TZConnection connection(nullptr);
  zeos_test::SetUpLikeTheForm(connection, database(), "SYSDBA", server().sysdbaPassword());
  connection.SetHostName("127.0.0.1");
  connection.SetPort(path.port());
  connection.Connect();
  std::vector<pid_t> started = fbcc::test::clientHostsOf(getpid());
  std::erase_if(started, [&](pid_t pid) { return std::ranges::find(before, pid) != before.end(); });
  ASSERT_EQ(started.size(), 1u) << "cannot tell the connection's client host";
  ASSERT_EQ(server().attachments(database()).size(), 1u);

  const auto asked = std::chrono::steady_clock::now();
  ASSERT_EQ(kill(started.front(), GetParam().signal), 0);
  EXPECT_TRUE(fbcc::test::waitUntil([&] { return !connection.Connected(); }, std::chrono::seconds(10)));
  EXPECT_TRUE(fbcc::test::answeredBeforeClosing(path.events(), asked)) << "the connection was dropped without a detach";
  EXPECT_TRUE(server().attachments(database()).empty());
  EXPECT_NO_THROW(connection.Disconnect());
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalTest,
                         ::testing::Values(SignalCase{"SIGINT", SIGINT}, SignalCase{"SIGTERM", SIGTERM}),
                         [](const auto& param) { return std::string(param.param.name); });

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  fbcc::test::routeThisProcessToSharedServer();
  return RUN_ALL_TESTS();
}
