// TZConnection against the embedded engine, in the connection's client host: what fails and how, stored
// definitions, the wait cursor and the connection's life. The embedded engine checks no
// password; tests/server/server_test.cpp covers what only a server can show.
#include "support/embedded.h"

#include <gtest/gtest.h>
#include <ibase.h>
#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "classes/definition.h"
#include "classes/screen_cursor.h"
#include "client_setup.h"
#include "support/firebird_tree.h"
#include "support/process.h"
#include "uib/uib_database.h"
#include "zeos/connection.h"

namespace {

namespace fs = std::filesystem;
namespace ft = fbcc::test;

bool inPrivateNamespace = false;
using classes::TCursor;
using fbcc::test::TempDir;
using zeos::EZSQLException;
using zeos::TZConnection;
using zeos::TZTransactIsolationLevel;

class EmbeddedTest : public ::testing::Test {
protected:
  void SetUp() override {
    database_ = dir_.path() / "zeos.fdb";
    fbcc::test::createEmbeddedDatabase(database_);
  }

  void setUp(TZConnection& connection) const { zeos_test::SetUpLikeTheForm(connection, database_, "SYSDBA", "any"); }

  TempDir dir_{"fbcc-zeos-embedded-"};
  fs::path database_;
};

// ---- Connecting: one working setting changed at a time ----------------------------------------

struct ConnectCase {
  std::string name;
  std::function<void(TZConnection&, const fs::path& dir)> change;
  std::string errorText;  // empty: the connection opens
  std::intptr_t errorCode = 0;
  // The client's refusals carry its code; the rest is refused before a client is asked, unless
  // named here.
  std::optional<hostlink::FailureKind> kind = std::nullopt;
};

void PrintTo(const ConnectCase& c, std::ostream* out) {
  *out << c.name;
}

class ConnectTest : public EmbeddedTest, public ::testing::WithParamInterface<ConnectCase> {};

TEST_P(ConnectTest, OpensOrRaisesTheReason) {
  const ConnectCase& c = GetParam();
  TZConnection connection(nullptr);
  setUp(connection);
  c.change(connection, dir_.path());

  if (c.errorText.empty()) {
    connection.Connect();
    EXPECT_TRUE(connection.Connected());
    connection.Disconnect();
    EXPECT_FALSE(connection.Connected());
    return;
  }
  try {
    connection.Connect();
    FAIL() << "connected";
  } catch (const EZSQLException& e) {
    EXPECT_NE(std::string(e.what()).find(c.errorText), std::string::npos) << e.what();
    EXPECT_EQ(e.ErrorCode(), c.errorCode) << e.what();
    EXPECT_EQ(e.Kind(), c.kind.value_or(c.errorCode != 0 ? hostlink::FailureKind::ClientRefused
                                                         : hostlink::FailureKind::SettingsRefused))
        << e.what();
  }
  EXPECT_FALSE(connection.Connected());
}

INSTANTIATE_TEST_SUITE_P(
    Embedded, ConnectTest,
    ::testing::Values(
        ConnectCase{"AsTheFormSaysIt", [](TZConnection&, const fs::path&) {}},
        ConnectCase{"ProtocolInOtherCase", [](TZConnection& c, const fs::path&) { c.SetProtocol("Firebird"); }},
        ConnectCase{"MissingDatabase",
                    [](TZConnection& c, const fs::path& dir) { c.SetDatabase((dir / "absent.fdb").string()); },
                    "absent.fdb\"\n-Error while trying to open file\n-No such file or directory", isc_io_error},
        ConnectCase{"UnknownCharacterSet",
                    [](TZConnection& c, const fs::path&) { c.SetProperties({"codepage=KLINGON"}); },
                    "CHARACTER SET KLINGON is not defined", isc_bad_dpb_content},
        ConnectCase{"UnknownProtocol", [](TZConnection& c, const fs::path&) { c.SetProtocol("firebird-9.9"); },
                    "Unknown protocol \"firebird-9.9\""},
        ConnectCase{"MissingLibrary",
                    [](TZConnection& c, const fs::path& dir) {
                      c.SetLibraryLocation((dir / "nowhere" / "libfbclient.so.2").string());
                    },
                    "nowhere/libfbclient.so.2", 0, hostlink::FailureKind::ClientNotLoaded},
        ConnectCase{"FileThatIsNoLibrary",
                    [](TZConnection& c, const fs::path& dir) {
                      fbcc::test::writeFile(dir / "libfbclient.so.2", "not a shared object\n");
                      c.SetLibraryLocation((dir / "libfbclient.so.2").string());
                    },
                    "libfbclient.so.2", 0, hostlink::FailureKind::ClientNotLoaded},
        ConnectCase{
            "LibraryWithoutMasterInterface",
            [](TZConnection& c, const fs::path&) { c.SetLibraryLocation("/usr/lib/x86_64-linux-gnu/libz.so.1"); },
            "fb_get_master_interface", 0, hostlink::FailureKind::ClientNotLoaded},
        ConnectCase{"PropertiesLineWithoutEquals",
                    [](TZConnection& c, const fs::path&) {
                      c.SetProperties({"RawStringEncoding=DB_CP", "codepage"});
                    },
                    "Properties line 2"},
        ConnectCase{"MisspelledPropertiesName",
                    [](TZConnection& c, const fs::path&) { c.SetProperties({"codpage=UTF8"}); }, "codpage"},
        ConnectCase{
            "ControlsInUtf16",
            [](TZConnection& c, const fs::path&) { c.SetControlsCodePage(zeos::TZControlsCodePage::cCP_UTF16); },
            "cCP_UTF16"}),
    [](const auto& testInfo) { return testInfo.param.name; });

// A mistyped line may be a password: a refused Properties line is named by its number, and
// neither the line nor its value is quoted.
TEST(PropertiesRefusal, QuotesNoLineAndNoValue) {
  for (const std::string line : {"Secret-9q7", "RawStringEncoding=Secret-9q7", "connect_timeout=Secret-9q7"}) {
    SCOPED_TRACE(line);
    TZConnection connection(nullptr);
    connection.SetProtocol("firebird");
    connection.SetProperties({"codepage=UTF8", line});
    try {
      connection.Connect();
      FAIL() << "connected";
    } catch (const EZSQLException& e) {
      const std::string message = e.what();
      EXPECT_NE(message.find("Properties line 2: "), std::string::npos) << message;
      EXPECT_EQ(message.find("Secret-9q7"), std::string::npos) << message;
    }
  }
}

// ---- Stored definitions -----------------------------------------------------------------------

// A root like a form's, owning the connection its definition creates by class name.
class TZeosTestModule : public classes::TComponent {
public:
  TZeosTestModule() : classes::TComponent(nullptr) {}
  static const classes::ClassInfo& StaticClassInfo() {
    static const classes::ClassInfo info{.name = "TZeosTestModule", .parent = &classes::TComponent::StaticClassInfo()};
    return info;
  }
  const classes::ClassInfo& GetClassInfo() const override { return StaticClassInfo(); }
};

class DefinitionTest : public EmbeddedTest {
protected:
  static void SetUpTestSuite() { zeos::RegisterClasses(); }

  // The program's form, with Connected first: it must still wait for the rest.
  std::string definition(const std::string& extraLines = {}) const {
    return "[Module: TZeosTestModule]\n\n"
           "[ZConnection1: TZConnection]\n"
           "Connected=true\n"
           "ControlsCodePage=cCP_UTF8\n"
           "ClientCodepage=WIN1252\n"
           "Database=" +
           database_.string() +
           "\n"
           "LibraryLocation=" +
           zeos_test::ClientLibraryCopy() +
           "\n"
           "Properties=RawStringEncoding=DB_CP;codepage=UTF8;\n"
           "Protocol=firebird\n"
           "User=SYSDBA\n"
           "Password=any\n"
           "TransactIsolationLevel=tiReadCommitted\n"
           "SQLHourGlass=true\n" +
           extraLines;
  }
};

TEST_F(DefinitionTest, ConnectsOnceEveryPropertyIsRead) {
  std::vector<TCursor> cursors;
  auto previous = classes::SetCursorApplier([&](TCursor cursor) { cursors.push_back(cursor); });
  TZeosTestModule module;
  classes::ReadDefinition(module, definition(), "zeos_test.form");
  classes::SetCursorApplier(std::move(previous));

  auto* connection = dynamic_cast<TZConnection*>(module.FindComponent("ZConnection1"));
  ASSERT_NE(connection, nullptr);
  EXPECT_TRUE(connection->Connected());
  EXPECT_EQ(connection->TransactIsolationLevel(), TZTransactIsolationLevel::tiReadCommitted);
  EXPECT_EQ(connection->Properties(), (classes::TStrings{"RawStringEncoding=DB_CP", "codepage=UTF8"}));
  // SQLHourGlass comes after Connected in the definition and still took part.
  EXPECT_EQ(cursors, (std::vector<TCursor>{TCursor::crSQLWait, TCursor::crDefault}));
}

struct BadIdentifierCase {
  std::string property;
  std::string value;
};

void PrintTo(const BadIdentifierCase& c, std::ostream* out) {
  *out << c.property << "=" << c.value;
}

class BadIdentifierTest : public DefinitionTest, public ::testing::WithParamInterface<BadIdentifierCase> {};

// The value is not quoted: a mistyped one may be a password.
TEST_P(BadIdentifierTest, IsRefusedNamingComponentAndPropertyButNotTheValue) {
  const BadIdentifierCase& c = GetParam();
  TZeosTestModule module;
  try {
    classes::ReadDefinition(module, definition(c.property + "=" + c.value + "\n"), "zeos_test.form");
    FAIL() << "accepted";
  } catch (const classes::EComponentError& e) {
    const std::string message = e.what();
    EXPECT_NE(message.find("component ZConnection1, property " + c.property + ": one of "), std::string::npos)
        << message;
    EXPECT_EQ(message.find(c.value), std::string::npos) << message;
  }
  auto* connection = dynamic_cast<TZConnection*>(module.FindComponent("ZConnection1"));
  ASSERT_NE(connection, nullptr);
  EXPECT_FALSE(connection->Connected());
}

INSTANTIATE_TEST_SUITE_P(Embedded, BadIdentifierTest,
                         ::testing::Values(BadIdentifierCase{"TransactIsolationLevel", "tiDirtyRead"},
                                           BadIdentifierCase{"TransactIsolationLevel", "tireadcommitted"},
                                           BadIdentifierCase{"ControlsCodePage", "cCP_LATIN1"}),
                         [](const auto& testInfo) { return testInfo.param.property + "_" + testInfo.param.value; });

// ---- The wait cursor --------------------------------------------------------------------------

struct CursorStep {
  TCursor cursor;
  bool connected;  // what the component reported when the cursor changed
  bool operator==(const CursorStep&) const = default;
};

void PrintTo(const CursorStep& step, std::ostream* out) {
  *out << (step.cursor == TCursor::crSQLWait ? "crSQLWait" : "crDefault")
       << (step.connected ? " connected" : " not connected");
}

struct CursorCase {
  std::string name;
  bool sqlHourGlass;
  bool databaseExists;
  std::vector<CursorStep> expected;
};

void PrintTo(const CursorCase& c, std::ostream* out) {
  *out << c.name;
}

class CursorTest : public EmbeddedTest, public ::testing::WithParamInterface<CursorCase> {};

TEST_P(CursorTest, WaitsWhileAttachingAndRestores) {
  const CursorCase& c = GetParam();
  TZConnection connection(nullptr);
  setUp(connection);
  connection.SetSQLHourGlass(c.sqlHourGlass);
  if (!c.databaseExists) connection.SetDatabase((dir_.path() / "absent.fdb").string());

  std::vector<CursorStep> steps;
  auto previous = classes::SetCursorApplier([&](TCursor cursor) { steps.push_back({cursor, connection.Connected()}); });
  try {
    connection.Connect();
  } catch (const EZSQLException&) {
    EXPECT_FALSE(c.databaseExists);
  }
  classes::SetCursorApplier(std::move(previous));

  EXPECT_EQ(steps, c.expected);
  EXPECT_EQ(classes::ScreenCursor(), TCursor::crDefault);
}

INSTANTIATE_TEST_SUITE_P(
    Embedded, CursorTest,
    ::testing::Values(
        // Still unconnected when the wait cursor appears, connected when it goes.
        CursorCase{"AroundASuccessfulAttach", true, true, {{TCursor::crSQLWait, false}, {TCursor::crDefault, true}}},
        CursorCase{"AroundARefusedAttach", true, false, {{TCursor::crSQLWait, false}, {TCursor::crDefault, false}}},
        CursorCase{"NotWithoutSQLHourGlass", false, true, {}}),
    [](const auto& testInfo) { return testInfo.param.name; });

// ---- The connection's life --------------------------------------------------------------------

TEST_F(EmbeddedTest, ConnectWhileConnectedKeepsTheOpenConnection) {
  TZConnection connection(nullptr);
  setUp(connection);
  connection.Connect();
  connection.StartTransaction();
  connection.Connect();
  EXPECT_TRUE(connection.InTransaction());  // a new connection would have none
  connection.Commit();
  EXPECT_FALSE(connection.InTransaction());
}

TEST_F(EmbeddedTest, DisconnectRollsBackTheOpenTransactionFirst) {
  // Firebird refuses to detach with a transaction still open: a rollback must come first.
  TZConnection connection(nullptr);
  setUp(connection);
  connection.Connect();
  connection.StartTransaction();
  connection.Disconnect();
  EXPECT_FALSE(connection.Connected());
  EXPECT_FALSE(connection.InTransaction());

  connection.Connect();  // the same component connects again
  EXPECT_TRUE(connection.Connected());
}

TEST_F(EmbeddedTest, TransactionsNeedAConnection) {
  TZConnection connection(nullptr);
  setUp(connection);
  EXPECT_THROW(connection.StartTransaction(), EZSQLException);
  connection.Connect();
  EXPECT_THROW(connection.Commit(), EZSQLException);
  connection.StartTransaction();
  EXPECT_THROW(connection.StartTransaction(), EZSQLException);
}

// ---- Two releases in one process ---------------------------------------------------------------
// The program's two layers at once: the UIB-style database holds a 12.0 database through the
// system's 3.0 client and engine, and the connection holds a 13.0 one through the real 4.0.3
// client and its own engine, loaded from /opt/firebird as the program's form names it. Each
// engine holds its file in Super mode, so the same release's isql in another process is refused
// until the component lets go.

// The 4.0.3 tree at /opt/firebird, in this process's mount namespace only.
class Firebird4AtOpt {
public:
  explicit Firebird4AtOpt(const ft::FirebirdTree& tree) {
    // Its Loopback provider must never reach a server of this machine's own.
    tree_.emplace(tree, tree.configWith({{"RemoteServicePort", std::to_string(nowhere_.port())}}));
  }

private:
  ft::PortWithoutAServer nowhere_;
  std::optional<ft::FirebirdAtOpt> tree_;
};

// What another process meets on a database an engine holds in Super mode.
constexpr const char* kHeldByAnotherEngine = "Database already opened with engine instance, incompatible with current";

TEST(TwoReleasesInOneProcess, EachLayerHoldsItsDatabaseThroughItsOwnClientAndBothLetGo) {
  using Release = ft::FirebirdTree::Release;
  if (!inPrivateNamespace) GTEST_SKIP() << "needs root to make a private mount namespace";
  const ft::FirebirdTree* firebird4 = ft::FirebirdTree::named(Release::Firebird4);
  if (!firebird4) GTEST_SKIP() << ft::FirebirdTree::skipLine(Release::Firebird4);
  Firebird4AtOpt installed(*firebird4);

  // Both engines use the default lock folder, as they do on a desktop.
  const fs::path defaultLockDir = "/tmp/firebird";
  TempDir dir("fbcc-zeos-two-releases-");
  const fs::path ods12 = dir.path() / "uib-3.0.fdb";
  const fs::path ods13 = dir.path() / "zeos-4.0.3.fdb";
  fbcc::test::createEmbeddedDatabase(ods12, std::nullopt, "default character set UTF8");
  firebird4->createEmbeddedDatabase(ods13, defaultLockDir, "default character set UTF8");

  // The 3.0 isql on its embedded engine alone: a refused attach does not go on to a server.
  const fs::path engine12Only = dir.path() / "engine12-only";
  fs::create_directories(engine12Only);
  fbcc::test::writeFile(engine12Only / "firebird.conf", "Providers = Engine12\n");
  fs::copy_file(fbcc::test::kFirebirdMessageFile, engine12Only / "firebird.msg");
  fbcc::test::linkIntlModule(engine12Only);
  const auto heldBy = [&](const fs::path& db) {
    const fbcc::test::RunResult r =
        db == ods12
            ? fbcc::test::embeddedIsql(db, {{"FIREBIRD", engine12Only.string()}, {"FIREBIRD_LOCK", std::nullopt}},
                                       "select 1 from rdb$database;\n")
            : firebird4->embeddedIsql(db, defaultLockDir, "select 1 from rdb$database;\n");
    if (r.ok() && r.err.empty()) return false;
    EXPECT_NE(r.err.find(kHeldByAnotherEngine), std::string::npos) << db << ": " << r.describe();
    return true;
  };

  uib::TUIBDataBase uibDataBase(nullptr);
  fbcc::test::ReadStoredSettings(uibDataBase, "UIBDataBase1");
  uibDataBase.SetDatabaseName(ods12.string());
  uibDataBase.SetPassWord("not checked by the embedded engine");
  TZConnection connection(nullptr);
  fbcc::test::ReadStoredSettings(connection, "ZConnection1");  // with the form's client, the 4.0.3 one
  connection.SetDatabase(ods13.string());
  connection.SetPassword("not checked by the embedded engine");
  ASSERT_EQ(connection.LibraryLocation(), "/opt/firebird/lib/libfbclient.so.4.0.3");

  uibDataBase.SetConnected(true);
  connection.Connect();
  EXPECT_TRUE(uibDataBase.Connected());
  EXPECT_TRUE(connection.Connected());
  EXPECT_TRUE(heldBy(ods12));
  EXPECT_TRUE(heldBy(ods13));

  connection.Disconnect();
  uibDataBase.SetConnected(false);
  EXPECT_FALSE(connection.Connected());
  EXPECT_FALSE(uibDataBase.Connected());
  EXPECT_FALSE(heldBy(ods12));
  EXPECT_FALSE(heldBy(ods13));
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // A plain path must reach the embedded engine through the system's configuration, and the
  // client must not fill in credentials a test left out.
  unsetenv("FIREBIRD");
  unsetenv("ISC_USER");
  unsetenv("ISC_PASSWORD");
  // For the 4.0.3 tree at /opt/firebird: mounts made from here on stay inside this process.
  inPrivateNamespace = unshare(CLONE_NEWNS) == 0 && mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
  return RUN_ALL_TESTS();
}
