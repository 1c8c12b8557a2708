// Both database layers through a real server on loopback: what the server sees of an attachment
// (user, character set, the client host that made it, transactions), and what only a server
// checks (passwords, users). What both layers promise runs as one table against each, through
// the adapters of layers.h; what only the Zeos-style layer has (its character-set settings,
// isolation levels, ControlsCodePage, a signalled host) follows in tables of its own.
//
// The client reads its configuration once per process, so main() points FIREBIRD at the test
// server's client folder before anything loads the client: every plain path in this binary goes
// to that server. main() also adopts the locale of the environment, as the program does when it
// starts GTK. ctest runs this binary twice: in the C locale, where the credentials must reach the
// server as UTF-8 with no help from the locale, and in C.UTF-8 (the Utf8Locale/ cases) for a
// non-ASCII database path, which the client converts to the locale's character set before it
// sends it, whatever the parameter block says.
#include <gtest/gtest.h>
#include <ibase.h>
#include <langinfo.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "layers.h"
#include "support/firebird_server.h"
#include "support/process.h"
#include "support/tcp_proxy.h"

namespace {

namespace fs = std::filesystem;
using fbcc::test::FirebirdTestServer;
using fbcc::test::Layer;
using fbcc::test::LayerError;
using fbcc::test::TempDir;
using fbcc::test::User;
using zeos::EZSQLException;
using zeos::TZConnection;

// The program gives up on an attach 0.5 s after its bound at the latest.
constexpr std::chrono::milliseconds kVerdictMargin{500};
// What this machine adds to a verdict given at its deadline: the host ended with SIGKILL and
// reaped, and the call returning. Measured on 2 cores at 2 to 20 ms past the deadline, beside a
// parallel build and another test run (load 7); the client's own timeout came up to 0.12 s late
// there. Half the margin, so a program off by its margin fails.
constexpr std::chrono::milliseconds kMachineAllowance{250};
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

bool quotes(const std::string& text, const std::string& value) {
  return !value.empty() && text.find(value) != std::string::npos;
}

// The database and users every case may use, made once for the process.
struct Shared {
  std::unique_ptr<TempDir> dir;
  fs::path database;
  // A name and a password beyond ASCII, and passwords past the 255 bytes a version-1 block holds.
  User utf8User, user255, user300;
};
Shared shared;

class SharedDatabase : public ::testing::Environment {
public:
  void SetUp() override {
    shared.dir = std::make_unique<TempDir>("fbcc-server-");
    shared.database = shared.dir->path() / "server.fdb";
    server().createDatabase(shared.database);
    const std::string token = upper(fbcc::test::randomToken(8));
    shared.utf8User = {"JÜRGEN_" + token, "pässwörd-€-密码-" + token};
    shared.user255 = {"LONG255_" + token, fbcc::test::randomToken(255)};
    shared.user300 = {"LONG300_" + token, fbcc::test::randomToken(300)};
    std::string script;
    for (const User* user : users()) {
      script += "create user \"" + user->name + "\" password " + fbcc::test::sqlLiteral(user->password) + ";\n";
    }
    const auto created = server().isql(shared.database, script + "commit;\n");
    ASSERT_TRUE(created.ok() && created.err.empty()) << created.describe();
  }
  void TearDown() override {
    std::string script;
    for (const User* user : users()) script += "drop user \"" + user->name + "\";\n";
    server().isql(shared.database, script + "commit;\n");
    shared.dir.reset();
  }

private:
  static std::vector<const User*> users() { return {&shared.utf8User, &shared.user255, &shared.user300}; }
};

class ServerTest : public ::testing::Test {
protected:
  // A case meant for the other locale's run would prove nothing here.
  void SetUp() override {
    const std::string suite = ::testing::UnitTest::GetInstance()->current_test_info()->test_suite_name();
    ASSERT_EQ(suite.starts_with("Utf8Locale/"), localeIsUtf8()) << suite << " runs in the ctest entry for its locale";
  }

  static const fs::path& database() { return shared.database; }
};

// The users and databases of the cases exist only once the environment is set up.
struct Cases {
  static User sysdba() { return {"SYSDBA", server().sysdbaPassword()}; }
  static User wrongPassword() { return {"SYSDBA", "not-" + server().sysdbaPassword()}; }
  static User utf8User() { return shared.utf8User; }
  static User user255() { return shared.user255; }
  static User user300() { return shared.user300; }
  static User user300CutShort() { return {shared.user300.name, shared.user300.password.substr(0, 299)}; }
  static fs::path database() { return shared.database; }
  // Folders and a file name that are not ASCII; the file exists only under this name.
  static fs::path utf8Path() {
    const fs::path folder = shared.dir->path() / "dössiers-€-база";
    const fs::path path = folder / "bäse-数据.fdb";
    if (!fs::exists(path)) {
      fs::create_directories(folder);
      server().createDatabase(path);
    }
    return path;
  }
};

// ---- What both layers promise -------------------------------------------------------------------

struct AttachCase {
  std::string name;
  User (*user)();
  fs::path (*database)();
  std::optional<std::intptr_t> errorCode;  // nothing: it connects
};

using AttachParam = std::tuple<const Layer*, AttachCase>;

void PrintTo(const AttachParam& param, std::ostream* out) {
  *out << std::get<0>(param)->name << " " << std::get<1>(param).name;
}

std::string attachName(const ::testing::TestParamInfo<AttachParam>& info) {
  return std::string(std::get<0>(info.param)->name) + "_" + std::get<1>(info.param).name;
}

class Attach : public ServerTest, public ::testing::WithParamInterface<AttachParam> {};

// Connected, the server shows exactly our attachment, under the user we named and made by a
// client host of this process; disconnected, none. A refused attach leaves nothing open and
// raises the client's code without quoting the password.
TEST_P(Attach, ReachesTheServerIntact) {
  const auto& [layer, c] = GetParam();
  const fs::path database = c.database();
  const User user = c.user();
  const auto component = layer->make();
  component->setUser(user);
  component->setDatabase(database);
  try {
    component->connect();
  } catch (const LayerError& e) {
    ASSERT_TRUE(c.errorCode) << "unexpected error " << e.code() << ": " << e.what();
    EXPECT_EQ(e.code(), *c.errorCode) << e.what();
    EXPECT_FALSE(quotes(e.what(), user.password)) << "the error quotes the password";
    EXPECT_FALSE(component->connected());
    EXPECT_TRUE(server().attachments(database).empty());
    return;
  }
  ASSERT_FALSE(c.errorCode) << "connected, but expected error " << *c.errorCode;
  EXPECT_TRUE(component->connected());
  const auto rows = server().attachments(database);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].user, user.name);
  EXPECT_TRUE(fbcc::test::isClientHostOf(rows[0], getpid()));

  component->disconnect();
  EXPECT_FALSE(component->connected());
  EXPECT_TRUE(server().attachments(database).empty());
}

const AttachCase kCLocaleAttachCases[] = {
    {"Sysdba", &Cases::sysdba, &Cases::database, std::nullopt},
    {"WrongPassword", &Cases::wrongPassword, &Cases::database, isc_login},
    {"Utf8UserAndPassword", &Cases::utf8User, &Cases::database, std::nullopt},
    {"PasswordOf255Bytes", &Cases::user255, &Cases::database, std::nullopt},
    {"PasswordOf300Bytes", &Cases::user300, &Cases::database, std::nullopt},
    // Shows the server does check the long password: one byte less is refused.
    {"PasswordOf300BytesCutShort", &Cases::user300CutShort, &Cases::database, isc_login},
};

INSTANTIATE_TEST_SUITE_P(CLocale, Attach,
                         ::testing::Combine(::testing::Values(&fbcc::test::kUib, &fbcc::test::kZeos),
                                            ::testing::ValuesIn(kCLocaleAttachCases)),
                         attachName);

INSTANTIATE_TEST_SUITE_P(Utf8Locale, Attach,
                         ::testing::Combine(::testing::Values(&fbcc::test::kUib, &fbcc::test::kZeos),
                                            ::testing::Values(AttachCase{"Utf8DatabasePath", &Cases::utf8User,
                                                                         &Cases::utf8Path, std::nullopt})),
                         attachName);

class EitherLayer : public ServerTest, public ::testing::WithParamInterface<const Layer*> {};

// With whatever the layer can hold open besides the attachment (a transaction, where it has them).
TEST_P(EitherLayer, DestroyingTheOwnerWhileConnectedDetaches) {
  const auto component = GetParam()->make();
  component->setUser(Cases::sysdba());
  component->setDatabase(database());
  component->connect();
  if (component->startTransaction()) {
    EXPECT_EQ(server().transactions(database()).size(), 1u);
  }

  const auto rows = server().attachments(database());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].user, "SYSDBA");
  EXPECT_EQ(rows[0].characterSetId, 4);  // UTF8, as the stored settings ask
  EXPECT_EQ(rows[0].remoteProtocol.value_or(""), "TCPv4");
  EXPECT_TRUE(fbcc::test::isClientHostOf(rows[0], getpid()));
  EXPECT_EQ(rows[0].authMethod.value_or(""), "Srp");

  component->destroy();
  EXPECT_TRUE(server().attachments(database()).empty());
  EXPECT_TRUE(server().transactions(database()).empty());
}

// Disconnected while it lives, the component has detached: the server shows no attachment, while
// the client host that held it still runs, ready for the next connect (its end would have taken the
// attachment too, and a detach that only forgot it would leave it open).
TEST_P(EitherLayer, DisconnectingWhileTheComponentLivesDetaches) {
  const auto component = GetParam()->make();
  component->setUser(Cases::sysdba());
  component->setDatabase(database());
  const auto before = fbcc::test::clientHostsOf(getpid());
  component->connect();
  ASSERT_EQ(server().attachments(database()).size(), 1u);

  component->disconnect();
  EXPECT_FALSE(component->connected());
  EXPECT_TRUE(server().attachments(database()).empty()) << "the attachment outlives the disconnect";
  EXPECT_EQ(fbcc::test::clientHostsOf(getpid()).size(), before.size() + 1) << "the host did not stay for reuse";
}

// A path that passes the server's first answer and then goes silent: the client's own timeout
// has stopped counting by then; the component gives its verdict within the bound all the same, and
// the client host that made the attach is ended with it, so the attach can never complete later.
TEST_P(EitherLayer, APathSilentAfterTheHandshakeFailsWithinTheBoundAndEndsTheAttachWithItsHost) {
  fbcc::test::TcpProxy path(server().port(), fbcc::test::TcpProxy::Mode::HoldAfterHandshake);
  const auto component = GetParam()->make();
  component->setUser(Cases::sysdba());
  component->setServer(path.port(), database());
  component->nameBound(2);

  const auto before = fbcc::test::clientHostsOf(getpid());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(component->connect(), LayerError);
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(path.held(), 1) << "the attach was not held after the handshake";
  // The client's own timeout has stopped counting: the program's deadline, 0.5 s after the bound.
  std::cout << "[ measured ] given up " << std::chrono::duration<double>(waited).count() << " s after the start\n";
  EXPECT_GE(waited, std::chrono::seconds(2) + kVerdictMargin);
  EXPECT_LE(waited, std::chrono::seconds(2) + kVerdictMargin + kMachineAllowance);
  EXPECT_FALSE(component->connected());
  EXPECT_TRUE(fbcc::test::waitUntil([&] { return fbcc::test::clientHostsOf(getpid()).size() <= before.size(); },
                                    std::chrono::seconds(5)))
      << "the host of the attach given up still runs";

  path.release();
  EXPECT_TRUE(server().attachments(database()).empty());
}

INSTANTIATE_TEST_SUITE_P(Layers, EitherLayer, ::testing::Values(&fbcc::test::kUib, &fbcc::test::kZeos),
                         [](const auto& testInfo) { return std::string(testInfo.param->name); });

struct FrozenBoundCase {
  const char* label;
  int namedSeconds;
  std::chrono::seconds waitedFor;
};

class BoundAgainstAFrozenServer : public ServerTest,
                                  public ::testing::WithParamInterface<std::tuple<const Layer*, FrozenBoundCase>> {};

// A bound that the settings name is the one the attach waits for, not the built-in 15 s. A bound
// of 0 names none: the built-in one applies, to the client's own count as to the program's deadline
// (a client told 0 gives up at once).
TEST_P(BoundAgainstAFrozenServer, IsTheOneWaitedFor) {
  const auto& [layer, c] = GetParam();
  const TempDir dir("fbcc-frozen-");
  FirebirdTestServer frozen;  // private: no other test may meet it stopped
  const fs::path frozenDatabase = dir.path() / "frozen.fdb";
  frozen.createDatabase(frozenDatabase);
  const auto component = layer->make();
  component->setUser({"SYSDBA", frozen.sysdbaPassword()});
  component->setServer(frozen.port(), frozenDatabase);
  component->nameBound(c.namedSeconds);

  frozen.pause();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(component->connect(), LayerError);
  const auto waited = std::chrono::steady_clock::now() - start;
  frozen.resume();
  // By the client's own count at the bound, or the program's 0.5 s after it.
  std::cout << "[ measured ] given up " << std::chrono::duration<double>(waited).count() << " s after the start\n";
  EXPECT_GE(waited, c.waitedFor);
  EXPECT_LE(waited, c.waitedFor + kVerdictMargin + kMachineAllowance);
  EXPECT_FALSE(component->connected());
}

INSTANTIATE_TEST_SUITE_P(
    Layers, BoundAgainstAFrozenServer,
    ::testing::Combine(::testing::Values(&fbcc::test::kUib, &fbcc::test::kZeos),
                       ::testing::Values(FrozenBoundCase{"Two", 2, std::chrono::seconds(2)},
                                         FrozenBoundCase{"ZeroNamesNone", 0, std::chrono::seconds(15)})),
    [](const auto& row) { return std::string(std::get<0>(row.param)->name) + "_" + std::get<1>(row.param).label; });

// ---- The Zeos-style layer alone ------------------------------------------------------------------

using ZeosServerTest = ServerTest;

// Handed over in the locale's character set, a password beyond ASCII cannot pass the C locale; the
// client refuses it before the server sees it, and its text names the parameter it refused (an
// ASCII user name, which passes, leaves the password the only one to refuse).
TEST_F(ZeosServerTest, ANonAsciiPasswordInTheLocalesCharacterSetIsRefusedInTheCLocale) {
  const User user{"SYSDBA", Cases::utf8User().password};
  TZConnection connection(nullptr);
  zeos_test::SetUpLikeTheForm(connection, database(), user.name, user.password);
  connection.SetControlsCodePage(TZControlsCodePage::cGET_ACP);
  try {
    connection.Connect();
    FAIL() << "connected";
  } catch (const EZSQLException& e) {
    EXPECT_EQ(e.ErrorCode(), isc_random) << e.what();
    EXPECT_TRUE(quotes(e.what(), "Bad international character")) << e.what();
    EXPECT_TRUE(quotes(e.what(), "isc_dpb_password")) << e.what();
    EXPECT_FALSE(quotes(e.what(), user.password)) << "the error quotes the password";
  }
  EXPECT_FALSE(connection.Connected());
  EXPECT_TRUE(server().attachments(database()).empty());
}

struct CharsetCase {
  std::string name;
  std::string clientCodepage;
  classes::TStrings properties;
  int characterSetId;  // as RDB$CHARACTER_SETS numbers them
};

void PrintTo(const CharsetCase& c, std::ostream* out) {
  *out << c.name;
}

class ZeosCharsetTest : public ServerTest, public ::testing::WithParamInterface<CharsetCase> {};

TEST_P(ZeosCharsetTest, ServerSeesTheCharacterSetThatWasAskedFor) {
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
    CLocale, ZeosCharsetTest,
    ::testing::Values(
        CharsetCase{"CodepageLineOverridesClientCodepage", "WIN1252", {"RawStringEncoding=DB_CP", "codepage=UTF8"}, 4},
        // ASCII is built into the engine, whatever character-set modules a server has.
        CharsetCase{"ClientCodepageWithoutCodepageLine", "ASCII", {"RawStringEncoding=DB_CP"}, 2},
        CharsetCase{"NeitherMeansNone", "", {}, 0}),
    [](const auto& testInfo) { return testInfo.param.name; });

struct IsolationCase {
  std::string name;
  TZTransactIsolationLevel level;
  int isolationMode;  // MON$TRANSACTIONS.MON$ISOLATION_MODE
};

void PrintTo(const IsolationCase& c, std::ostream* out) {
  *out << c.name;
}

class ZeosIsolationTest : public ServerTest, public ::testing::WithParamInterface<IsolationCase> {};

TEST_P(ZeosIsolationTest, ServerRunsTheTransactionAtTheLevelAskedFor) {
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
    CLocale, ZeosIsolationTest,
    ::testing::Values(IsolationCase{"ReadCommitted", TZTransactIsolationLevel::tiReadCommitted, 2},
                      // Firebird has no dirty reads: the nearest is read committed.
                      IsolationCase{"ReadUncommitted", TZTransactIsolationLevel::tiReadUncommitted, 2},
                      IsolationCase{"RepeatableRead", TZTransactIsolationLevel::tiRepeatableRead, 1},
                      IsolationCase{"Serializable", TZTransactIsolationLevel::tiSerializable, 0},
                      // The server's default, snapshot.
                      IsolationCase{"None", TZTransactIsolationLevel::tiNone, 1}),
    [](const auto& testInfo) { return testInfo.param.name; });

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

class ZeosSignalTest : public ServerTest, public ::testing::WithParamInterface<SignalCase> {};

TEST_P(ZeosSignalTest, AHostToldToEndDetachesBeforeItGoes) {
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
  EXPECT_TRUE(fbcc::test::answeredBeforeClosing(path.events(), asked).has_value())
      << "the connection was dropped without a detach";
  EXPECT_TRUE(server().attachments(database()).empty());
  EXPECT_NO_THROW(connection.Disconnect());
}

INSTANTIATE_TEST_SUITE_P(Signals, ZeosSignalTest,
                         ::testing::Values(SignalCase{"SIGINT", SIGINT}, SignalCase{"SIGTERM", SIGTERM}),
                         [](const auto& param) { return std::string(param.param.name); });

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  fbcc::test::routeThisProcessToSharedServer();
  ::testing::AddGlobalTestEnvironment(new SharedDatabase);
  return RUN_ALL_TESTS();
}
