// TZConnection against the embedded engine in this process: what fails and how, stored
// definitions, the wait cursor and the connection's life. The embedded engine checks no
// password; server_test.cpp covers what only a server can show.
#include "support/embedded.h"

#include <gtest/gtest.h>
#include <ibase.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "classes/definition.h"
#include "classes/screen_cursor.h"
#include "client_setup.h"
#include "support/process.h"
#include "zeos/connection.h"

namespace {

namespace fs = std::filesystem;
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
                    "nowhere/libfbclient.so.2: cannot open shared object file"},
        ConnectCase{"FileThatIsNoLibrary",
                    [](TZConnection& c, const fs::path& dir) {
                      fbcc::test::writeFile(dir / "libfbclient.so.2", "not a shared object\n");
                      c.SetLibraryLocation((dir / "libfbclient.so.2").string());
                    },
                    "Cannot load the client library "},
        ConnectCase{
            "LibraryWithoutMasterInterface",
            [](TZConnection& c, const fs::path&) { c.SetLibraryLocation("/usr/lib/x86_64-linux-gnu/libz.so.1"); },
            "libz.so.1 is not a usable Firebird client: it has no entry point fb_get_master_interface"},
        ConnectCase{"PropertiesLineWithoutEquals",
                    [](TZConnection& c, const fs::path&) {
                      c.SetProperties({"RawStringEncoding=DB_CP", "codepage"});
                    },
                    "Properties line 2: it has no \"=\""},
        ConnectCase{"MisspelledPropertiesName",
                    [](TZConnection& c, const fs::path&) { c.SetProperties({"codpage=UTF8"}); },
                    "has no parameter \"codpage\""},
        ConnectCase{
            "ControlsInUtf16",
            [](TZConnection& c, const fs::path&) { c.SetControlsCodePage(zeos::TZControlsCodePage::cCP_UTF16); },
            "cCP_UTF16 is not supported"}),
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
           "SQLHourGlass=true\n"
           "LoginPrompt=false\n" +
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

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // A plain path must reach the embedded engine through the system's configuration, and the
  // client must not fill in credentials a test left out.
  unsetenv("FIREBIRD");
  unsetenv("ISC_USER");
  unsetenv("ISC_PASSWORD");
  return RUN_ALL_TESTS();
}
