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

#include "classes/blocking_call.h"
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
  EXPECT_EQ(rows[0].remotePid.value_or(0), getpid());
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
  EXPECT_EQ(rows[0].remotePid.value_or(0), getpid());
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
// has stopped counting by then, the component gives its verdict within the bound all the same.
// Once the path flows again the attach that was given up completes, and it is detached at once.
TEST_F(ServerTest, APathSilentAfterTheHandshakeFailsWithinTheBoundAndTheLateAttachIsDetached) {
  fbcc::test::TcpProxy path(server().port(), fbcc::test::TcpProxy::Mode::HoldAfterHandshake);
  TZConnection connection(nullptr);
  zeos_test::SetUpLikeTheForm(connection, database(), "SYSDBA", server().sysdbaPassword());
  connection.SetHostName("127.0.0.1");
  connection.SetPort(path.port());
  connection.SetProperties({"RawStringEncoding=DB_CP", "codepage=UTF8", "connect_timeout=2"});

  const auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(connection.Connect(), EZSQLException);
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(path.held(), 1) << "the attach was not held after the handshake";
  EXPECT_GE(waited, std::chrono::seconds(2));
  EXPECT_LE(waited, std::chrono::seconds(2) + classes::kVerdictMargin + std::chrono::seconds(1));
  EXPECT_FALSE(connection.Connected());
  EXPECT_EQ(classes::AbandonedCallsRunning(), 1);

  path.release();
  EXPECT_TRUE(fbcc::test::waitUntil([] { return classes::AbandonedCallsRunning() == 0; }, std::chrono::seconds(10)));
  EXPECT_TRUE(server().attachments(database()).empty());
}

// ---- Signals ------------------------------------------------------------------------------------
// On its first use the client takes SIGINT and SIGTERM over; on either it would shut itself down
// from a thread of its own and drop every connection of the process without a detach.

// What the client's shutdown thread does, seen through callbacks of the client's own kind. The
// client asks every callback before a shutdown and tells them as it starts one; callbacks stay
// registered for good, so one watch serves the whole process.
struct ShutdownWatch {
  std::atomic<int> signalConfirmations{0};  // asked whether to shut down for a signal
  std::atomic<int> signalShutdowns{0};      // a shutdown for a signal went ahead
  decltype(fb_shutdown)* shutdown = nullptr;

  static ShutdownWatch& of(const std::string& library) {
    static ShutdownWatch watch;
    static const bool registered = [&] {
      void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_NOLOAD);
      auto* addCallback =
          handle ? reinterpret_cast<decltype(fb_shutdown_callback)*>(dlsym(handle, "fb_shutdown_callback")) : nullptr;
      watch.shutdown = handle ? reinterpret_cast<decltype(fb_shutdown)*>(dlsym(handle, "fb_shutdown")) : nullptr;
      ISC_STATUS_ARRAY status{};
      return addCallback && watch.shutdown &&
             addCallback(status, &ShutdownWatch::observe, fb_shut_confirmation | fb_shut_preproviders, &watch) == 0;
    }();
    EXPECT_TRUE(registered) << "cannot watch the client's shutdowns";
    return watch;
  }

private:
  static int observe(const int reason, const int mask, void* self) {
    auto& watch = *static_cast<ShutdownWatch*>(self);
    if (reason == fb_shutrsn_signal)
      ++(mask == fb_shut_confirmation ? watch.signalConfirmations : watch.signalShutdowns);
    return 0;
  }
};

struct SignalCase {
  const char* name;
  int signal;
};

void PrintTo(const SignalCase& c, std::ostream* out) {
  *out << c.name;
}

class SignalTest : public ServerTest, public ::testing::WithParamInterface<SignalCase> {};

TEST_P(SignalTest, TheConnectionStaysUsableUntilTheProgramClosesIt) {
  TZConnection connection(nullptr);
  zeos_test::SetUpLikeTheForm(connection, database(), "SYSDBA", server().sysdbaPassword());
  connection.Connect();
  ShutdownWatch& watch = ShutdownWatch::of(zeos_test::ClientLibraryCopy());
  const int asked = watch.signalConfirmations;

  ASSERT_EQ(kill(getpid(), GetParam().signal), 0);
  // On a signal the client's shutdown thread asks the callbacks, and shuts the client down unless
  // one refuses. That thread does not always live to hear it: the client (3.0.11) starts it before
  // publishing the semaphore it waits on, and a thread that runs first finds none and ends at once,
  // for the life of the process (seen in about one run in three under AddressSanitizer, which slows
  // the constructor down). So the test asks the thread's own question itself, as the thread does:
  // it must be refused, whether or not the thread asked too.
  fbcc::test::waitUntil([&] { return watch.signalConfirmations > asked; }, std::chrono::seconds(1));
  EXPECT_NE(watch.shutdown(0, fb_shutrsn_signal), 0) << "the client would shut itself down on a signal";
  EXPECT_GT(watch.signalConfirmations, asked);
  EXPECT_FALSE(fbcc::test::waitUntil([&] { return watch.signalShutdowns > 0; }, std::chrono::milliseconds(500)))
      << "the client shut itself down on the signal";

  EXPECT_NO_THROW({
    connection.StartTransaction();
    connection.Commit();
  }) << "the connection was dropped";
  EXPECT_EQ(server().attachments(database()).size(), 1u);
  EXPECT_NO_THROW(connection.Disconnect()) << "the detach was not answered";
  EXPECT_TRUE(server().attachments(database()).empty());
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
