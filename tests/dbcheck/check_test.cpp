// The connection check and the password setting, with a recording message sink and the real
// embedded Firebird engine.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/call_waiter.h"
#include "dbcheck/connection_check.h"
#include "dbcheck/password.h"
#include "hostlink/fake_host.h"
#include "secret/secret.h"
#include "support/firebird_server.h"
#include "support/locales.h"
#include "support/process.h"
#include "support/stored_form.h"
#include "uib/uib_database.h"
#include "zeos/connection.h"

namespace {

// Named one by one: the program's own copies of the four texts (dbcheck::kUibFailed ...) must never
// stand in for the ones written out below.
using dbcheck::ApplyPassword;
using dbcheck::CheckOutcome;
using dbcheck::LocaleTextToUtf8;
using dbcheck::MessageSink;
using dbcheck::ObtainPassword;
using dbcheck::PasswordRequest;
using dbcheck::PrepareCheck;
using dbcheck::PromptText;
using dbcheck::RunConnectionCheck;
using dbcheck::TakePasswordFromEnvironment;
namespace ft = fbcc::test;

// The four texts the check shows, as the user reads them.
constexpr std::string_view kUibFailed = "UIB: Failed to connect to database!";
constexpr std::string_view kUibConnected = "UIB: Successful connection to the database.";
constexpr std::string_view kZeosFailed = "ZEOS: Failed to connect to database!";
constexpr std::string_view kZeosConnected = "ZEOS: Successful connection to the database.";

constexpr const char* kSystemClient = "/usr/lib/x86_64-linux-gnu/libfbclient.so.2";

class RecordingSink : public MessageSink {
public:
  void ShowMessage(std::string_view text) override {
    shown.emplace_back(text);
    hostsWhileShown.push_back(ft::clientHostsOf(getpid()).size());
    if (stopAfterFirst) stop = true;
    if (throwOnFailure && text.find("Failed") != std::string_view::npos) throw std::runtime_error("box broke");
  }
  bool StopRequested() const override { return stop; }

  std::vector<std::string> shown;
  std::vector<std::size_t> hostsWhileShown;  // the client hosts of this process, while each box is up
  bool stopAfterFirst = false;
  bool throwOnFailure = false;
  bool stop = false;
};

// Two components set up as the main window's are (its stored definition), on a database and
// clients of the test's own.
class CheckFixture {
public:
  CheckFixture(const std::string& uibLibrary, const std::string& zeosLibrary, bool createDatabase)
      : database_((folder_.path() / "check.fdb").string()) {
    if (createDatabase) {
      const auto result = ft::run({"isql-fb", "-quiet"}, {},
                                  "create database '" + database_ + "' user 'SYSDBA' default character set UTF8;\n");
      if (!result.ok()) throw std::runtime_error("cannot create the test database: " + result.describe());
    }
    uib_ = new uib::TUIBDataBase(&owner_);
    ft::ReadStoredSettings(*uib_, "UIBDataBase1");
    uib_->SetDatabaseName(database_);
    uib_->SetLibraryName(uibLibrary);

    zeos_ = new zeos::TZConnection(&owner_);
    ft::ReadStoredSettings(*zeos_, "ZConnection1");
    zeos_->SetDatabase(database_);
    zeos_->SetLibraryLocation(zeosLibrary);
    ApplyPassword(*uib_, *zeos_, secret::Secret("not checked by the embedded engine"));
  }

  // The name both components give the database, in place of the test's own.
  void nameDatabase(const std::string& name) {
    uib_->SetDatabaseName(name);
    zeos_->SetDatabase(name);
  }

  uib::TUIBDataBase& uib() { return *uib_; }
  zeos::TZConnection& zeos() { return *zeos_; }

private:
  ft::TempDir folder_;
  std::string database_;
  classes::TComponent owner_{nullptr};
  uib::TUIBDataBase* uib_ = nullptr;
  zeos::TZConnection* zeos_ = nullptr;
};

struct CheckCase {
  const char* label;
  const char* uibLibrary;
  const char* zeosLibrary;
  bool databaseExists;
  std::vector<std::string_view> expectedMessages;
  CheckOutcome expectedOutcome;
};

class ConnectionCheck : public ::testing::TestWithParam<CheckCase> {};

TEST_P(ConnectionCheck, ReportsEachOutcomeWithItsFixedTextOnly) {
  const CheckCase& c = GetParam();
  CheckFixture fixture(c.uibLibrary, c.zeosLibrary, c.databaseExists);
  RecordingSink sink;

  const CheckOutcome outcome = RunConnectionCheck(fixture.uib(), fixture.zeos(), sink);

  EXPECT_EQ(outcome, c.expectedOutcome);
  EXPECT_EQ(sink.shown, std::vector<std::string>(c.expectedMessages.begin(), c.expectedMessages.end()));
  EXPECT_EQ(fixture.uib().Connected(), outcome == CheckOutcome::UibConnected);
  EXPECT_EQ(fixture.zeos().Connected(), outcome == CheckOutcome::ZeosConnected);
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, ConnectionCheck,
    ::testing::Values(
        CheckCase{"UibReachable", "libfbclient.so", kSystemClient, true, {kUibConnected}, CheckOutcome::UibConnected},
        CheckCase{"UibClientMissingZeosReachable",
                  "libfbclient-not-installed.so",
                  kSystemClient,
                  true,
                  {kUibFailed, kZeosConnected},
                  CheckOutcome::ZeosConnected},
        CheckCase{"DatabaseMissing",
                  "libfbclient.so",
                  kSystemClient,
                  false,
                  {kUibFailed, kZeosFailed},
                  CheckOutcome::NotConnected},
        CheckCase{"NoClientAnywhere",
                  "libfbclient-not-installed.so",
                  "/opt/nowhere/libfbclient.so.4.0.3",
                  true,
                  {kUibFailed, kZeosFailed},
                  CheckOutcome::NotConnected},
        CheckCase{"NotAClient",
                  "libz.so.1",
                  "/usr/lib/x86_64-linux-gnu/libz.so.1",
                  true,
                  {kUibFailed, kZeosFailed},
                  CheckOutcome::NotConnected}),
    [](const auto& param) { return std::string(param.param.label); });

TEST(ConnectionCheckStops, NoSecondAttemptOnceTheProgramIsEnding) {
  CheckFixture fixture("libfbclient-not-installed.so", kSystemClient, true);
  RecordingSink sink;
  sink.stopAfterFirst = true;

  EXPECT_EQ(RunConnectionCheck(fixture.uib(), fixture.zeos(), sink), CheckOutcome::NotConnected);
  EXPECT_EQ(sink.shown, std::vector<std::string>{std::string(kUibFailed)});
  EXPECT_FALSE(fixture.zeos().Connected());
}

TEST(ConnectionCheckStops, AFailureWhileShowingAFailureIsNotSwallowed) {
  CheckFixture fixture("libfbclient-not-installed.so", kSystemClient, true);
  RecordingSink sink;
  sink.throwOnFailure = true;

  EXPECT_THROW(RunConnectionCheck(fixture.uib(), fixture.zeos(), sink), std::runtime_error);
  EXPECT_FALSE(fixture.zeos().Connected());
}

// The program is asked to end while an attempt is under way in the client host, and the attempt
// then finishes after all: whatever its result, no box follows and no further attempt starts.
class ConnectionCheckEndsDuringAnAttempt : public ::testing::TestWithParam<CheckCase> {};

TEST_P(ConnectionCheckEndsDuringAnAttempt, ShowsNoBoxForAnAttemptThatFinishesLate) {
  const CheckCase& c = GetParam();
  CheckFixture fixture(c.uibLibrary, c.zeosLibrary, c.databaseExists);
  RecordingSink sink;
  const auto previous = common::SetCallWaiter([&sink](int descriptor, common::CallDeadline) {
    sink.stop = true;  // as a signal or a closed window does while the attempt is under way
    pollfd answer{descriptor, POLLIN, 0};
    while (poll(&answer, 1, -1) < 0 && errno == EINTR) {
    }
    return common::CallWait::Ready;
  });

  const CheckOutcome outcome = RunConnectionCheck(fixture.uib(), fixture.zeos(), sink);
  common::SetCallWaiter(previous);

  EXPECT_EQ(outcome, c.expectedOutcome);
  EXPECT_TRUE(sink.shown.empty());
  EXPECT_FALSE(fixture.zeos().Connected());
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, ConnectionCheckEndsDuringAnAttempt,
    ::testing::Values(
        CheckCase{"UibConnectsLate", "libfbclient.so", kSystemClient, true, {}, CheckOutcome::UibConnected},
        CheckCase{"UibFailsLate", "libfbclient.so", kSystemClient, false, {}, CheckOutcome::NotConnected}),
    [](const auto& param) { return std::string(param.param.label); });

// What is no verdict on the database (here memory running out while the first attempt waits for
// its host) gives no Failed box: it leaves the check, with the attempt's host ended, both
// passwords wiped and no second attempt.
TEST(ConnectionCheckMeetsAnUnexpectedError, ShowsNoBoxAndLeavesNoHostNorPassword) {
  CheckFixture fixture("libfbclient.so", kSystemClient, true);
  RecordingSink sink;
  int calls = 0;
  const auto previous = common::SetCallWaiter([&calls](int, common::CallDeadline) -> common::CallWait {
    ++calls;
    throw std::bad_alloc();
  });

  EXPECT_THROW(RunConnectionCheck(fixture.uib(), fixture.zeos(), sink), std::bad_alloc);
  common::SetCallWaiter(previous);

  EXPECT_TRUE(sink.shown.empty());
  EXPECT_EQ(calls, 1) << "no call after the first";
  EXPECT_FALSE(fixture.uib().Connected());
  EXPECT_TRUE(ft::clientHostsOf(getpid()).empty());
  EXPECT_TRUE(fixture.uib().PassWord().empty());
  EXPECT_TRUE(fixture.zeos().Password().empty());
}

// ---- Every attempt ends in its layer's box, whatever its host does -----------------------------

struct HostFaultCase {
  const char* label;
  const char* mode;  // of the fake host, for every host of the check
  ft::Besides besides;
};

void PrintTo(const HostFaultCase& c, std::ostream* out) {
  *out << c.label;
}

class ConnectionCheckWithAFaultyHost : public ::testing::TestWithParam<HostFaultCase> {};

// A host that answers each attach and then ends, or queues an answer nobody asked for behind it:
// neither layer is left connected, and each shows its Failed box.
TEST_P(ConnectionCheckWithAFaultyHost, ShowsEachLayersFailedBox) {
  const ft::HostProgram program(FBCC_FAKE_HOST);
  const ft::FakeHostMode mode(GetParam().mode);
  // Each layer's host is asked to load (an odd call) and then to attach (an even one).
  const ft::HoldingWaiter waiter([](int call) { return call % 2 == 0; }, GetParam().besides);
  CheckFixture fixture("libfbclient.so", kSystemClient, false);
  RecordingSink sink;

  EXPECT_EQ(RunConnectionCheck(fixture.uib(), fixture.zeos(), sink), CheckOutcome::NotConnected);
  EXPECT_EQ(sink.shown, (std::vector<std::string>{std::string(kUibFailed), std::string(kZeosFailed)}));
}

INSTANTIATE_TEST_SUITE_P(Cases, ConnectionCheckWithAFaultyHost,
                         ::testing::Values(HostFaultCase{"GoneAsItAnswersTheAttach", "exit@2", ft::Besides::HangUp},
                                           HostFaultCase{"AnAnswerNobodyAskedFor", "extra@2",
                                                         ft::Besides::SecondAnswer}),
                         [](const auto& param) { return std::string(param.param.label); });

// ---- A host started ahead ends with the attempt it was started for -----------------------------

struct RefusedCase {
  const char* label;
  std::optional<std::string> password;      // in place of the fixture's
  std::optional<std::string> databaseName;  // in place of the test's database
};

void PrintTo(const RefusedCase& c, std::ostream* out) {
  *out << c.label;
}

class AttemptRefusedBeforeTheHostIsAsked : public ::testing::TestWithParam<RefusedCase> {};

// The first layer's host is started and loaded ahead, as the program does while its window is
// shown; the first layer then refuses its attempt itself. Whatever each box says, while a Failed
// box is up no client host runs, and while a Successful one is up only the host of its connection.
TEST_P(AttemptRefusedBeforeTheHostIsAsked, LeavesNoHostRunningUnderItsFailedBox) {
  const RefusedCase& c = GetParam();
  CheckFixture fixture("libfbclient.so", kSystemClient, true);
  if (c.password) ApplyPassword(fixture.uib(), fixture.zeos(), secret::Secret(*c.password));
  if (c.databaseName) fixture.nameDatabase(*c.databaseName);
  PrepareCheck(fixture.uib());
  RecordingSink sink;

  RunConnectionCheck(fixture.uib(), fixture.zeos(), sink);

  ASSERT_FALSE(sink.shown.empty());
  EXPECT_EQ(sink.shown.front(), kUibFailed);
  for (std::size_t i = 0; i < sink.shown.size(); ++i) {
    const bool connected = sink.shown[i].find("Successful") != std::string::npos;
    EXPECT_EQ(sink.hostsWhileShown[i], connected ? 1u : 0u) << "while \"" << sink.shown[i] << "\" is up";
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, AttemptRefusedBeforeTheHostIsAsked,
                         ::testing::Values(RefusedCase{"BlockTooLong", std::string(70000, 'p'), std::nullopt},
                                           // 32768 bytes: one beyond what the classic API takes.
                                           RefusedCase{"NameTooLong", std::nullopt,
                                                       "/tmp/" + std::string(32759, 'n') + ".fdb"},
                                           RefusedCase{"NameNotText", std::nullopt, "/tmp/\xff\xfe.fdb"}),
                         [](const auto& param) { return std::string(param.param.label); });

// Sets or clears ISC_PASSWORD for one test and puts the old value back.
class ScopedPasswordVariable {
public:
  explicit ScopedPasswordVariable(const char* value) {
    if (const char* old = std::getenv("ISC_PASSWORD")) old_ = old;
    if (value) {
      setenv("ISC_PASSWORD", value, 1);
    } else {
      unsetenv("ISC_PASSWORD");
    }
  }
  ~ScopedPasswordVariable() {
    if (old_) {
      setenv("ISC_PASSWORD", old_->c_str(), 1);
    } else {
      unsetenv("ISC_PASSWORD");
    }
  }

private:
  std::optional<std::string> old_;
};

struct PasswordCase {
  const char* label;
  const char* environment;           // nullptr: unset
  std::optional<std::string> typed;  // nothing: the user cancels
  std::optional<std::string> expected;
  bool prompted;
};

class PasswordSource : public ::testing::TestWithParam<PasswordCase> {};

TEST_P(PasswordSource, ComesFromTheVariableElseFromThePrompt) {
  const PasswordCase& c = GetParam();
  ScopedPasswordVariable variable(c.environment);
  const char* original = std::getenv("ISC_PASSWORD");
  const std::string originalValue = original ? original : "";
  secret::Secret fromEnvironment = TakePasswordFromEnvironment();
  if (!originalValue.empty()) {
    // Taken out of the environment: the variable is gone, and the text it held is overwritten
    // where it was (glibc keeps that memory).
    EXPECT_EQ(std::getenv("ISC_PASSWORD"), nullptr);
    EXPECT_EQ(std::string_view(original, originalValue.size()), std::string(originalValue.size(), '\0'));
  }

  std::optional<PasswordRequest> asked;
  const auto password = ObtainPassword(std::move(fromEnvironment), {"sysdba", "/srv/db/test.fdb"},
                                       [&](const PasswordRequest& request) -> std::optional<secret::Secret> {
                                         asked = request;
                                         if (!c.typed) return std::nullopt;
                                         return secret::Secret(*c.typed);
                                       });
  EXPECT_EQ(password ? std::optional<std::string>(password->text.View()) : std::nullopt, c.expected);
  ASSERT_EQ(asked.has_value(), c.prompted);
  if (asked) {
    const std::string text = PromptText(*asked);
    EXPECT_NE(text.find("sysdba"), std::string::npos) << text;
    EXPECT_NE(text.find("/srv/db/test.fdb"), std::string::npos) << text;
  }
}

INSTANTIATE_TEST_SUITE_P(Sources, PasswordSource,
                         ::testing::Values(PasswordCase{"FromVariable", "from variable", "typed", "from variable",
                                                        false},
                                           PasswordCase{"Typed", nullptr, "tÿped ünïcode", "tÿped ünïcode", true},
                                           PasswordCase{"EmptyVariableAsks", "", "typed", "typed", true},
                                           PasswordCase{"Cancelled", nullptr, std::nullopt, std::nullopt, true}),
                         [](const auto& param) { return std::string(param.param.label); });

// Text that means something in a settings line (";", "=") reaches the server as it was typed:
// given to the check, it lets each layer attach as a user whose password it is, and one
// character less is refused.
TEST(PasswordSetting, ReachesTheServerAsTypedThroughBothLayers) {
  const ft::FirebirdTestServer& server = ft::FirebirdTestServer::shared();
  const ft::TempDir folder("fbcc-password-setting-");
  const auto database = folder.path() / "setting.fdb";
  server.createDatabase(database);
  const std::string password = "s3cr;et=password=x";
  const ft::RunResult made =
      server.isql(database, "create or alter user FBCC_SETTING password " + ft::sqlLiteral(password) + ";\ncommit;\n");
  ASSERT_TRUE(made.ok() && made.err.empty()) << made.describe();

  for (const std::string& given : {password, password.substr(0, password.size() - 1)}) {
    CheckFixture fixture("libfbclient.so", kSystemClient, false);
    fixture.nameDatabase(server.connectionString(database));
    fixture.uib().SetUserName("FBCC_SETTING");
    fixture.zeos().SetUser("FBCC_SETTING");
    ApplyPassword(fixture.uib(), fixture.zeos(), secret::Secret(given));
    const bool right = given == password;
    const auto attaches = [&](auto& component) {
      try {
        component.SetConnected(true);
      } catch (const std::exception& e) {
        EXPECT_FALSE(right) << e.what();
      }
      return component.Connected();
    };
    const char* const tried = right ? "the password" : "one character less";
    EXPECT_EQ(attaches(fixture.uib()), right) << "UIB with " << tried;
    EXPECT_EQ(attaches(fixture.zeos()), right) << "ZEOS with " << tried;
  }
}

// The program's character set for a while (LC_CTYPE, made with localedef), and back.
class ScopedCharacterSet {
public:
  explicit ScopedCharacterSet(const std::string& locale) {
    for (const auto& [name, value] : ft::localeEnv(locale)) {
      if (name == "LOCPATH") setenv(name.c_str(), value->c_str(), 1);
    }
    previous_ = std::setlocale(LC_CTYPE, nullptr);
    if (!std::setlocale(LC_CTYPE, locale.c_str())) throw std::runtime_error("no locale " + locale);
  }
  ~ScopedCharacterSet() {
    std::setlocale(LC_CTYPE, previous_.c_str());
    unsetenv("LOCPATH");
  }

private:
  std::string previous_;
};

struct ConversionCase {
  const char* label;
  const char* locale;
  std::string given;
  std::optional<std::string> expected;  // nothing: not text in that character set
};

class PasswordFromTheLocale : public ::testing::TestWithParam<ConversionCase> {};

// As Firebird's client takes ISC_PASSWORD: text in the locale's character set, which both layers
// send on in UTF-8.
TEST_P(PasswordFromTheLocale, IsTakenAsTextInItsCharacterSet) {
  const ConversionCase& c = GetParam();
  ScopedCharacterSet characterSet(c.locale);
  const auto utf8 = LocaleTextToUtf8(secret::Secret(c.given));
  EXPECT_EQ(utf8 ? std::optional<std::string>(utf8->View()) : std::nullopt, c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Locales, PasswordFromTheLocale,
    ::testing::Values(ConversionCase{"Latin1UnderLatin1", "de_DE.ISO-8859-1", "p\xe9ss", "p\xc3\xa9ss"},
                      ConversionCase{"Latin1UnderUtf8", "en_US.UTF-8", "p\xe9ss", std::nullopt},
                      ConversionCase{"Utf8UnderUtf8", "en_US.UTF-8", "p\xc3\xa9ss =;", "p\xc3\xa9ss =;"},
                      ConversionCase{"Utf8UnderLatin1", "de_DE.ISO-8859-1", "\xc3\xa9", "\xc3\x83\xc2\xa9"},
                      ConversionCase{"CutShortUnderUtf8", "en_US.UTF-8", "ab\xc3", std::nullopt},
                      ConversionCase{"SurrogateUnderUtf8", "en_US.UTF-8", "\xed\xa0\x80", std::nullopt},
                      ConversionCase{"Cyrillic1251", "ru_RU.CP1251", "\xef\xe0\xf0\xee\xeb\xfc",
                                     "\xd0\xbf\xd0\xb0\xd1\x80\xd0\xbe\xd0\xbb\xd1\x8c"},
                      ConversionCase{"LongUnderLatin1", "de_DE.ISO-8859-1", std::string(70000, '\xe9'),
                                     [] {
                                       std::string s;
                                       for (int i = 0; i < 70000; ++i) s += "\xc3\xa9";
                                       return s;
                                     }()}),
    [](const auto& param) { return std::string(param.param.label); });

// A password from the environment that is not text in the locale's character set: each layer's
// attempt fails with its own error, before any client is asked (the embedded engine would take any
// password), and no error carries the bytes.
TEST(UnusablePassword, FailsBothLayersWithoutTheirClients) {
  ScopedCharacterSet characterSet("en_US.UTF-8");
  CheckFixture fixture("libfbclient.so", kSystemClient, true);
  const auto password =
      ObtainPassword(secret::Secret("p\xe9ss"), {"sysdba", "/srv/db/test.fdb"},
                     [](const PasswordRequest&) -> std::optional<secret::Secret> { throw std::logic_error("asked"); });
  ASSERT_TRUE(password);
  EXPECT_FALSE(password->usable);
  ApplyPassword(fixture.uib(), fixture.zeos(), *password);
  for (const auto& attempt : std::vector<std::function<void()>>{[&] { fixture.uib().SetConnected(true); },
                                                                [&] { fixture.zeos().Connect(); }}) {
    try {
      attempt();
      ADD_FAILURE() << "connected";
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()).find("p\xe9ss"), std::string::npos);
      EXPECT_NE(std::string(e.what()).find("ISC_PASSWORD"), std::string::npos) << e.what();
    }
  }
  RecordingSink sink;
  EXPECT_EQ(RunConnectionCheck(fixture.uib(), fixture.zeos(), sink), CheckOutcome::NotConnected);
  EXPECT_EQ(sink.shown, (std::vector<std::string>{std::string(kUibFailed), std::string(kZeosFailed)}));
  // A usable password given afterwards is used again.
  ApplyPassword(fixture.uib(), fixture.zeos(), secret::Secret("any"));
  EXPECT_NO_THROW(fixture.uib().SetConnected(true));
}

}  // namespace
