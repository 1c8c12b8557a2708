// TUIBDataBase through a real server on loopback: what the server sees of the attachment, and
// what only a server checks (passwords, users). The client reads its configuration once per
// process, so main() points FIREBIRD at the test server's client folder before anything loads
// the client: every plain path in this binary goes to that server.
//
// main() adopts the locale of the environment, as the program does when it starts GTK. ctest
// runs this binary twice: in the C locale (the strings must reach the server as UTF-8 without
// any help from the locale) and in C.UTF-8, for the cases whose path the client converts to
// the locale's character set whatever the block says.
#include <gtest/gtest.h>
#include <ibase.h>
#include <langinfo.h>
#include <unistd.h>

#include <chrono>
#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "classes/time_bounds.h"
#include "support/firebird_server.h"
#include "support/process.h"
#include "support/stored_form.h"
#include "support/tcp_proxy.h"
#include "uib/uib_database.h"

namespace {

namespace fs = std::filesystem;
using fbcc::test::FirebirdTestServer;
using fbcc::test::TempDir;
using uib::EUIBError;
using uib::TUIBDataBase;

bool localeIsUtf8() {
  return std::string(nl_langinfo(CODESET)) == "UTF-8";
}

std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

struct User {
  std::string name;
  std::string password;
};

class ServerTest : public ::testing::Test {
public:
  static void SetUpTestSuite() {
    FirebirdTestServer& server = FirebirdTestServer::shared();
    dir_ = std::make_unique<TempDir>("fbcc-uib-server-");
    database_ = dir_->path() / "server.fdb";
    server.createDatabase(database_);
    const std::string token = upper(fbcc::test::randomToken(8));
    utf8User_ = {"JÜRGEN_" + token, "pässwörd-€-" + token};
    user255_ = {"UIB255_" + token, fbcc::test::randomToken(255)};
    user300_ = {"UIB300_" + token, fbcc::test::randomToken(300)};
    std::string script;
    for (const User* user : {&utf8User_, &user255_, &user300_}) {
      script += "create user \"" + user->name + "\" password " + fbcc::test::sqlLiteral(user->password) + ";\n";
    }
    const auto created = server.isql(database_, script + "commit;\n");
    ASSERT_TRUE(created.ok() && created.err.empty()) << created.describe();
  }
  static void TearDownTestSuite() {
    std::string script;
    for (const User* user : {&utf8User_, &user255_, &user300_}) script += "drop user \"" + user->name + "\";\n";
    FirebirdTestServer::shared().isql(database_, script + "commit;\n");
    dir_.reset();
  }

  static FirebirdTestServer& server() { return FirebirdTestServer::shared(); }

  // Our form's settings, with the test's database and user.
  static void settings(TUIBDataBase& db, const fs::path& database, const User& user) {
    fbcc::test::ReadStoredSettings(db, "UIBDataBase1");
    db.SetDatabaseName(database.string());
    db.SetUserName(user.name);
    db.SetPassWord(user.password);
  }
  static User sysdba() { return {"SYSDBA", server().sysdbaPassword()}; }

  static inline std::unique_ptr<TempDir> dir_;
  static inline fs::path database_;
  static inline User utf8User_, user255_, user300_;
};

struct ServerCase {
  std::string name;
  bool needsUtf8Locale;
  std::function<User()> user;
  std::function<fs::path()> database;      // created through the server
  std::optional<std::intptr_t> errorCode;  // nothing: it connects
};

void PrintTo(const ServerCase& c, std::ostream* os) {
  *os << c.name;
}

class ServerConnectTest : public ServerTest, public ::testing::WithParamInterface<ServerCase> {};

// On success the server must show exactly our attachment, under the user we named; after
// disconnecting, none.
TEST_P(ServerConnectTest, ReachesTheServerIntact) {
  const ServerCase& c = GetParam();
  ASSERT_EQ(localeIsUtf8(), c.needsUtf8Locale) << "run by the ctest entry for its locale";
  const fs::path database = c.database();
  const User user = c.user();
  TUIBDataBase db(nullptr);
  settings(db, database, user);
  try {
    db.SetConnected(true);
    ASSERT_FALSE(c.errorCode) << "connected, but expected error " << *c.errorCode;
  } catch (const EUIBError& e) {
    ASSERT_TRUE(c.errorCode) << "unexpected error " << e.ErrorCode() << ": " << e.what();
    EXPECT_EQ(e.ErrorCode(), *c.errorCode) << e.what();
    EXPECT_FALSE(db.Connected());
    EXPECT_TRUE(server().attachments(database).empty());
    return;
  }
  const auto rows = server().attachments(database);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].user, user.name);
  EXPECT_TRUE(fbcc::test::isClientHostOf(rows[0], getpid()));
  db.SetConnected(false);
  EXPECT_TRUE(server().attachments(database).empty());
}

// The users and databases of the cases exist only once the suite is set up.
struct Cases : ServerTest {
  static fs::path database() { return database_; }
  static User utf8User() { return utf8User_; }
  static User user255() { return user255_; }
  static User user300() { return user300_; }
  static User wrongPassword() { return {"SYSDBA", "not-" + server().sysdbaPassword()}; }
  static User cutShort() { return {user300_.name, user300_.password.substr(0, 299)}; }
  static fs::path utf8Path() {
    const fs::path folder = dir_->path() / "dïr-€";
    const fs::path database = folder / "bäse.fdb";
    if (!fs::exists(database)) {
      fs::create_directories(folder);
      server().createDatabase(database);
    }
    return database;
  }
};

INSTANTIATE_TEST_SUITE_P(
    CLocale, ServerConnectTest,
    ::testing::Values(ServerCase{"Sysdba", false, &Cases::sysdba, &Cases::database, std::nullopt},
                      ServerCase{"WrongPassword", false, &Cases::wrongPassword, &Cases::database, isc_login},
                      ServerCase{"Utf8UserAndPassword", false, &Cases::utf8User, &Cases::database, std::nullopt},
                      ServerCase{"PasswordOf255Bytes", false, &Cases::user255, &Cases::database, std::nullopt},
                      ServerCase{"PasswordOf300Bytes", false, &Cases::user300, &Cases::database, std::nullopt},
                      // Shows the server does check the long password: one byte less is refused.
                      ServerCase{"PasswordOf300BytesCutShort", false, &Cases::cutShort, &Cases::database, isc_login}),
    [](const auto& testInfo) { return testInfo.param.name; });

INSTANTIATE_TEST_SUITE_P(Utf8Locale, ServerConnectTest,
                         ::testing::Values(ServerCase{"Utf8DatabasePath", true, &Cases::utf8User, &Cases::utf8Path,
                                                      std::nullopt}),
                         [](const auto& testInfo) { return testInfo.param.name; });

TEST_F(ServerTest, DestroyingWhileConnectedDetaches) {
  auto owner = std::make_unique<classes::TComponent>(nullptr);
  auto* db = new TUIBDataBase(owner.get());
  settings(*db, database_, sysdba());
  db->SetConnected(true);

  const auto rows = server().attachments(database_);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].user, "SYSDBA");
  EXPECT_EQ(rows[0].characterSetId, 4);  // UTF8, from lc_ctype
  EXPECT_EQ(rows[0].remoteProtocol.value_or(""), "TCPv4");
  EXPECT_TRUE(fbcc::test::isClientHostOf(rows[0], getpid()));
  EXPECT_EQ(rows[0].authMethod.value_or(""), "Srp");

  owner.reset();  // destroys the component it owns
  EXPECT_TRUE(server().attachments(database_).empty());
}

// ---- A server that does not answer --------------------------------------------------------------

// A bound that Params names is the one the attach waits for, not the built-in 15 s.
TEST(UnansweringServer, TheBoundInParamsIsTheOneWaitedFor) {
  const TempDir dir("fbcc-uib-frozen-");
  FirebirdTestServer frozen;  // private: no other test may meet it stopped
  const fs::path database = dir.path() / "frozen.fdb";
  frozen.createDatabase(database);
  TUIBDataBase db(nullptr);
  db.SetDatabaseName(frozen.connectionString(database));
  db.SetParams({"user_name=SYSDBA", "connect_timeout=2"});
  db.SetPassWord(frozen.sysdbaPassword());

  frozen.pause();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(db.SetConnected(true), EUIBError);
  const auto waited = std::chrono::steady_clock::now() - start;
  frozen.resume();
  EXPECT_GE(waited, std::chrono::milliseconds(1500));
  EXPECT_LT(waited, std::chrono::seconds(6));
  EXPECT_FALSE(db.Connected());
}

// A path that passes the server's first answer and then goes silent: the client's own timeout
// has stopped counting by then; the component gives its verdict within the bound all the same, and
// the client host that made the attach is ended with it, so the attach can never complete later.
TEST_F(ServerTest, APathSilentAfterTheHandshakeFailsWithinTheBoundAndEndsTheAttachWithItsHost) {
  fbcc::test::TcpProxy path(server().port(), fbcc::test::TcpProxy::Mode::HoldAfterHandshake);
  TUIBDataBase db(nullptr);
  db.SetDatabaseName("127.0.0.1/" + std::to_string(path.port()) + ":" + database_.string());
  db.SetParams({"user_name=SYSDBA", "connect_timeout=2"});
  db.SetPassWord(server().sysdbaPassword());

  const auto before = fbcc::test::clientHostsOf(getpid());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(db.SetConnected(true), EUIBError);
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(path.held(), 1) << "the attach was not held after the handshake";
  EXPECT_GE(waited, std::chrono::seconds(2));
  EXPECT_LE(waited, std::chrono::seconds(2) + classes::kVerdictMargin + std::chrono::seconds(1));
  EXPECT_FALSE(db.Connected());
  EXPECT_TRUE(fbcc::test::waitUntil([&] { return fbcc::test::clientHostsOf(getpid()).size() <= before.size(); },
                                     std::chrono::seconds(5)))
      << "the host of the attach given up still runs";

  path.release();
  EXPECT_TRUE(server().attachments(database_).empty());
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  fbcc::test::routeThisProcessToSharedServer();
  return RUN_ALL_TESTS();
}
