// TUIBDataBase against the embedded engine: a plain path opened in the component's client host. The engine
// never checks a password, so wrong-password and user cases are in tests/server/server_test.cpp.
#include "support/embedded.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <ibase.h>
#include <link.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "classes/definition.h"
#include "support/process.h"
#include "support/stored_form.h"
#include "uib/uib_database.h"

namespace {

namespace fs = std::filesystem;
using fbcc::test::TempDir;
using uib::EUIBError;
using uib::TUIBDataBase;

// The file the loader picks for the bare name, so a case can name it by its full path.
std::string installedClientPath() {
  // RTLD_NODELETE: the client must never be unmapped (see inhost/client_library.h).
  void* handle = dlopen("libfbclient.so", RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (!handle) return {};
  link_map* map = nullptr;
  std::string path;
  if (dlinfo(handle, RTLD_DI_LINKMAP, &map) == 0 && map) path = map->l_name;
  dlclose(handle);
  return path;
}

class EmbeddedTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    // A plain path must reach the embedded engine, whatever the caller's environment says.
    unsetenv("FIREBIRD");
    dir_ = std::make_unique<TempDir>("fbcc-uib-");
    database_ = dir_->path() / "embedded.fdb";
    fbcc::test::createEmbeddedDatabase(database_);
    uib::RegisterClasses();
  }
  static void TearDownTestSuite() { dir_.reset(); }

  // The settings of our form's component, with the test's database and a password set at run time.
  static void formSettings(TUIBDataBase& db) {
    fbcc::test::ReadStoredSettings(db, "UIBDataBase1");
    db.SetDatabaseName(database_.string());
    db.SetPassWord("not-checked-by-the-embedded-engine");
  }

  static inline std::unique_ptr<TempDir> dir_;
  static inline fs::path database_;
};

// Whatever code the client answers with, so long as it answers.
constexpr std::intptr_t kAnyClientCode = -1;

struct ExpectedError {
  std::intptr_t code;       // 0: refused before the client was asked; kAnyClientCode
  std::string messagePart;  // what the error names: the setting, the file, the entry point
  hostlink::FailureKind kind = hostlink::FailureKind::SettingsRefused;
};

struct ConnectCase {
  std::string name;
  std::function<void(TUIBDataBase&, const fs::path& dir)> change;  // applied after formSettings
  std::optional<ExpectedError> error;                              // nothing: it connects
};

void PrintTo(const ConnectCase& c, std::ostream* os) {
  *os << c.name;
}

class EmbeddedConnectTest : public EmbeddedTest, public ::testing::WithParamInterface<ConnectCase> {};

TEST_P(EmbeddedConnectTest, ConnectsOrRaisesTheExpectedError) {
  const ConnectCase& c = GetParam();
  TUIBDataBase db(nullptr);
  formSettings(db);
  try {
    c.change(db, dir_->path());
    db.SetConnected(true);
    EXPECT_FALSE(c.error) << "connected, but expected: " << c.error->messagePart;
    EXPECT_TRUE(db.Connected());
  } catch (const EUIBError& e) {
    ASSERT_TRUE(c.error) << "unexpected error " << e.ErrorCode() << ": " << e.what();
    if (c.error->code == kAnyClientCode) {
      EXPECT_NE(e.ErrorCode(), 0) << e.what();
    } else {
      EXPECT_EQ(e.ErrorCode(), c.error->code) << e.what();
    }
    EXPECT_EQ(e.Kind(), c.error->kind) << e.what();
    EXPECT_NE(std::string(e.what()).find(c.error->messagePart), std::string::npos) << e.what();
    EXPECT_FALSE(db.Connected());
  }
}

std::string notElfFile(const fs::path& dir) {
  const fs::path path = dir / "libnotelf.so";
  fbcc::test::writeFile(path, std::string(4096, '#'));  // long enough to be read as a header
  return path.string();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EmbeddedConnectTest,
    ::testing::Values(
        ConnectCase{"BareLibraryName", [](TUIBDataBase&, const fs::path&) {}, std::nullopt},
        ConnectCase{"FullLibraryPath",
                    [](TUIBDataBase& db, const fs::path&) { db.SetLibraryName(installedClientPath()); }, std::nullopt},
        // The engine ignores the password, but the client must accept a version 2 block.
        ConnectCase{"ValueBeyondOneByteLength",
                    [](TUIBDataBase& db, const fs::path&) { db.SetPassWord(std::string(300, 'p')); }, std::nullopt},
        ConnectCase{"MissingDatabase",
                    [](TUIBDataBase& db, const fs::path& dir) { db.SetDatabaseName((dir / "absent.fdb").string()); },
                    ExpectedError{isc_io_error, "absent.fdb\"\n-Error while trying to open file\n-No such file",
                                  hostlink::FailureKind::ClientRefused}},
        ConnectCase{"LibraryNotFound",
                    [](TUIBDataBase& db, const fs::path&) { db.SetLibraryName("libfbclient-absent.so.9"); },
                    ExpectedError{0, "libfbclient-absent.so.9", hostlink::FailureKind::ClientNotLoaded}},
        ConnectCase{"NotAFirebirdLibrary", [](TUIBDataBase& db, const fs::path&) { db.SetLibraryName("libz.so.1"); },
                    ExpectedError{0, "isc_attach_database", hostlink::FailureKind::ClientNotLoaded}},
        ConnectCase{"NotASharedObject",
                    [](TUIBDataBase& db, const fs::path& dir) { db.SetLibraryName(notElfFile(dir)); },
                    ExpectedError{0, "libnotelf.so: invalid ELF header", hostlink::FailureKind::ClientNotLoaded}},
        ConnectCase{"LibraryNameWithNul",
                    [](TUIBDataBase& db, const fs::path&) { db.SetLibraryName(std::string("libfbclient.so\0.9", 17)); },
                    ExpectedError{0, "NUL", hostlink::FailureKind::ClientNotLoaded}},
        ConnectCase{"EmptyLibraryName", [](TUIBDataBase& db, const fs::path&) { db.SetLibraryName(""); },
                    ExpectedError{0, "library", hostlink::FailureKind::ClientNotLoaded}},
        ConnectCase{"EmptyDatabaseName", [](TUIBDataBase& db, const fs::path&) { db.SetDatabaseName(""); },
                    ExpectedError{0, "database name"}},
        ConnectCase{"DatabaseNameNotUtf8",
                    [](TUIBDataBase& db, const fs::path& dir) { db.SetDatabaseName((dir / "caf\xE9.fdb").string()); },
                    ExpectedError{0, "database name"}},
        ConnectCase{
            "DatabaseNameWithNul",
            [](TUIBDataBase& db,
               const fs::path& dir) { db.SetDatabaseName((dir / "embedded.fdb").string() + std::string("\0.old", 5)); },
            ExpectedError{0, "database name"}},
        // The classic API takes a name of up to 32767 bytes: one of that length is the client's to
        // answer, one byte more is refused before the client host is asked.
        ConnectCase{"DatabaseNameOfTheLongestShortLength",
                    [](TUIBDataBase& db, const fs::path&) { db.SetDatabaseName("/" + std::string(32766, 'd')); },
                    ExpectedError{kAnyClientCode, "", hostlink::FailureKind::ClientRefused}},
        ConnectCase{"DatabaseNameBeyondShortLength",
                    [](TUIBDataBase& db, const fs::path&) { db.SetDatabaseName("/" + std::string(32767, 'd')); },
                    ExpectedError{0, "database name"}},
        ConnectCase{"ParametersBeyondShortLength",
                    [](TUIBDataBase& db, const fs::path&) { db.SetPassWord(std::string(40000, 'p')); },
                    ExpectedError{0, "parameters"}}),
    [](const auto& testInfo) { return testInfo.param.name; });

TEST_F(EmbeddedTest, ConnectedFollowsTheAttachment) {
  TUIBDataBase db(nullptr);
  formSettings(db);
  db.SetDatabaseName((dir_->path() / "absent.fdb").string());
  EXPECT_THROW(db.SetConnected(true), EUIBError);
  EXPECT_FALSE(db.Connected());

  // A failed attempt must not leave a stale handle behind: the client refuses a non-zero one.
  db.SetDatabaseName(database_.string());
  db.SetConnected(true);
  EXPECT_TRUE(db.Connected());
  db.SetConnected(true);  // nothing to do
  EXPECT_TRUE(db.Connected());

  // Settings changed while attached apply to the next attach, not to the open one.
  db.SetLibraryName("libz.so.1");
  db.SetConnected(false);
  EXPECT_FALSE(db.Connected());
  db.SetConnected(false);
  EXPECT_FALSE(db.Connected());
  EXPECT_THROW(db.SetConnected(true), EUIBError);
}

// Connected=true is read before the settings it needs; it must wait until the whole
// definition is in.
TEST_F(EmbeddedTest, DefinitionConnectsOnceLoaded) {
  classes::TComponent root(nullptr);
  classes::ReadDefinition(root,
                          "[Form1: TComponent]\n"
                          "[UIBDataBase1: TUIBDataBase]\n"
                          "Connected=true\n"
                          "DatabaseName=" +
                              database_.string() +
                              "\n"
                              "Params=sql_dialect=3;lc_ctype=UTF8;user_name=sysdba;\n"
                              "CharacterSet=csUTF8\n",
                          "embedded-test");
  auto* db = dynamic_cast<TUIBDataBase*>(root.FindComponent("UIBDataBase1"));
  ASSERT_NE(db, nullptr);
  EXPECT_TRUE(db->Connected());
}

TEST_F(EmbeddedTest, DefinitionConnectFailureReachesTheReader) {
  classes::TComponent root(nullptr);
  EXPECT_THROW(classes::ReadDefinition(root,
                                       "[Form1: TComponent]\n"
                                       "[UIBDataBase1: TUIBDataBase]\n"
                                       "Connected=true\n"
                                       "DatabaseName=" +
                                           (dir_->path() / "absent.fdb").string() + "\n",
                                       "embedded-test"),
               EUIBError);
}

}  // namespace
