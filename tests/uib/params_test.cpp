// The Params list and the four properties stored in it. No client is loaded here.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <string_view>

#include "classes/definition.h"
#include "support/stored_form.h"
#include "uib/parameter_block.h"
#include "uib/uib_database.h"

namespace {

using classes::TStrings;
using uib::EUIBError;
using uib::TCharacterSet;
using uib::TUIBDataBase;

// One row of the table: `initial` goes in through SetParams, `change` then runs once, and the
// other members are what the component must hold afterwards. A row gives all of them, even those
// its change should not touch.
struct ParamsCase {
  std::string name;
  TStrings initial;
  std::function<void(TUIBDataBase&)> change;
  // The complete list expected, so a line appended where one should be replaced, or written in
  // another spelling, fails the row.
  TStrings params;
  // Empty both when there is no user_name line and when the line is there with nothing after the
  // equals sign.
  std::string userName;
  std::string password;
  // csNONE stands for a list without an lc_ctype line.
  TCharacterSet characterSet;
  // 3 is also what a list without a sql_dialect line reads as, so only the rows expecting 1 or 2
  // prove that the number comes from the line.
  int dialect;
};

// googletest finds this by argument-dependent lookup, so it must stay in the namespace of
// ParamsCase. Without it a failing row would be printed as raw bytes.
void PrintTo(const ParamsCase& c, std::ostream* os) {
  *os << c.name;
}

class ParamsTest : public ::testing::TestWithParam<ParamsCase> {};

// Reads all four properties after each change, because they share one list: a setter that
// disturbed another parameter's line would show here.
TEST_P(ParamsTest, PropertiesReadAndWriteTheirLines) {
  const ParamsCase& c = GetParam();
  TUIBDataBase db(nullptr);
  db.SetParams(c.initial);
  c.change(db);
  EXPECT_EQ(db.Params(), c.params);
  EXPECT_EQ(db.UserName(), c.userName);
  EXPECT_EQ(db.PassWord(), c.password);
  EXPECT_EQ(db.CharacterSet(), c.characterSet);
  EXPECT_EQ(db.SQLDialect(), c.dialect);
}

// Holds no password line, so setting the password has to add one, and it must come after these
// three.
const TStrings kFormParams{"sql_dialect=3", "lc_ctype=UTF8", "user_name=sysdba"};

// The rows fix how a setter finds its line. An existing line is rewritten where it stands:
// user_name=alice becomes user_name=bob and stays first of three. A missing one is added at the
// end, as sql_dialect=1 after user_name=sysdba. Setting an empty user name leaves "user_name="
// instead of removing the line. A value runs from the first equals sign to the end, so
// "password=a=b=c" reads back as a=b=c.
INSTANTIATE_TEST_SUITE_P(
    Rules, ParamsTest,
    ::testing::Values(ParamsCase{"NoLinesGiveDefaults", {}, [](TUIBDataBase&) {}, {}, "", "", TCharacterSet::csNONE, 3},
                      ParamsCase{"PasswordAppendsAFourthLine",
                                 kFormParams,
                                 [](TUIBDataBase& db) { db.SetPassWord("s3cret"); },
                                 {"sql_dialect=3", "lc_ctype=UTF8", "user_name=sysdba", "password=s3cret"},
                                 "sysdba",
                                 "s3cret",
                                 TCharacterSet::csUTF8,
                                 3},
                      ParamsCase{"UserNameReplacesItsLineInPlace",
                                 {"user_name=alice", "lc_ctype=WIN1252", "password=x"},
                                 [](TUIBDataBase& db) { db.SetUserName("bob"); },
                                 {"user_name=bob", "lc_ctype=WIN1252", "password=x"},
                                 "bob",
                                 "x",
                                 TCharacterSet::csWIN1252,
                                 3},
                      ParamsCase{"CharacterSetWritesTheServerName",
                                 {"lc_ctype=utf8"},
                                 [](TUIBDataBase& db) { db.SetCharacterSet(TCharacterSet::csISO8859_1); },
                                 {"lc_ctype=ISO8859_1"},
                                 "",
                                 "",
                                 TCharacterSet::csISO8859_1,
                                 3},
                      ParamsCase{"DialectAppendsWhenAbsent",
                                 {"user_name=sysdba"},
                                 [](TUIBDataBase& db) { db.SetSQLDialect(1); },
                                 {"user_name=sysdba", "sql_dialect=1"},
                                 "sysdba",
                                 "",
                                 TCharacterSet::csNONE,
                                 1},
                      ParamsCase{"ServerAliasesAndCaseSelectTheCharacterSet",
                                 {},
                                 [](TUIBDataBase& db) {
                                   // The list keeps the spelling it was given, and only reading
                                   // turns utf-8 into csUTF8. SetCharacterSet, by contrast, writes
                                   // the server's own name for the set.
                                   db.SetParams({"lc_ctype=utf-8", "sql_dialect=2"});
                                 },
                                 {"lc_ctype=utf-8", "sql_dialect=2"},
                                 "",
                                 "",
                                 TCharacterSet::csUTF8,
                                 2},
                      ParamsCase{"ANewListWithoutTheLinesRestoresDefaults",
                                 {"lc_ctype=WIN1251", "sql_dialect=1", "user_name=a", "password=b"},
                                 [](TUIBDataBase& db) { db.SetParams({"num_buffers=100"}); },
                                 {"num_buffers=100"},
                                 "",
                                 "",
                                 TCharacterSet::csNONE,
                                 3},
                      ParamsCase{"OnlyTheFirstEqualsSignSeparatesTheName",
                                 {},
                                 [](TUIBDataBase& db) { db.SetPassWord("a=b=c"); },
                                 {"password=a=b=c"},
                                 "",
                                 "a=b=c",
                                 TCharacterSet::csNONE,
                                 3},
                      ParamsCase{"EmptyValuesAreKeptAsLines",
                                 {"user_name=sysdba"},
                                 [](TUIBDataBase& db) { db.SetUserName(""); },
                                 {"user_name="},
                                 "",
                                 "",
                                 TCharacterSet::csNONE,
                                 3}),
    [](const auto& testInfo) { return testInfo.param.name; });

// One refused change. The starting list is the same for each row and is set in the test body.
struct BadParamsCase {
  std::string name;
  std::function<void(TUIBDataBase&)> change;
  std::string where;  // the line and the parameter, or the property, the error must name
};

void PrintTo(const BadParamsCase& c, std::ostream* os) {
  *os << c.name;
}

class BadParamsTest : public ::testing::TestWithParam<BadParamsCase> {};

// Refused at once, naming the line, and the list stays as it was.
TEST_P(BadParamsTest, IsRefusedAndLeavesTheListUnchanged) {
  const BadParamsCase& c = GetParam();
  TUIBDataBase db(nullptr);
  // WIN1252 and dialect 1 differ from the defaults csNONE and 3, so a refusal that cleared the
  // list could not pass unnoticed. The password is a distinctive text that can be searched for in
  // the message.
  db.SetParams({"lc_ctype=WIN1252", "sql_dialect=1", "user_name=sysdba", "password=Secret-9q7"});
  // A copy, since the comparison after the refusal needs the lines as they were before the change.
  const TStrings before = db.Params();
  try {
    c.change(db);
    // FAIL() returns from the test, so the checks after the catch block run only when the change
    // was refused.
    FAIL() << "no exception";
  } catch (const EUIBError& e) {
    EXPECT_NE(std::string(e.what()).find(c.where), std::string::npos) << e.what();
    // 0 marks an error raised by the component itself, not an answer from the client.
    EXPECT_EQ(e.ErrorCode(), 0);
    // The text is in the stored list for every row, and two rows also pass it as a bad num_buffers
    // or lc_ctype value. The message may name the parameter but must not quote what was given for
    // it.
    EXPECT_EQ(std::string(e.what()).find("Secret-9q7"), std::string::npos) << "the password leaked: " << e.what();
  }
  // Several rows put a good line before the bad one, such as user_name=a before masterkey, so a
  // list applied line by line would be caught here.
  EXPECT_EQ(db.Params(), before);
  EXPECT_EQ(db.CharacterSet(), TCharacterSet::csWIN1252);
  EXPECT_EQ(db.SQLDialect(), 1);
}

// The lambda captures its own copy of the lines, because it runs long after this function's
// parameter is gone.
auto setParams(TStrings lines) {
  return [lines](TUIBDataBase& db) { db.SetParams(lines); };
}

// Names must match exactly, and a repeated name is blamed on its second line. Numbers are plain
// digits: 2147483648 is one more than a signed 32-bit integer holds. The last three rows go
// through property setters, so they expect a name, not a line number. The NUL row passes the
// length 3 explicitly, as the literal would otherwise end after "a".
INSTANTIATE_TEST_SUITE_P(
    Rules, BadParamsTest,
    ::testing::Values(
        BadParamsCase{"LineWithoutEquals", setParams({"user_name=a", "masterkey"}), "line 2"},
        BadParamsCase{"EmptyLine", setParams({""}), "line 1"},
        BadParamsCase{"PasswordWithoutEquals", setParams({"user_name=a", "password"}), "line 2"},
        BadParamsCase{"NoName", setParams({"=x"}), "line 1"},
        BadParamsCase{"UnknownName", setParams({"user=sysdba"}), "\"user\""},
        BadParamsCase{"PrefixNotStripped", setParams({"isc_dpb_user_name=a"}), "isc_dpb_user_name"},
        BadParamsCase{"NameIsCaseSensitive", setParams({"USER_NAME=a"}), "USER_NAME"},
        BadParamsCase{"GivenTwice", setParams({"user_name=a", "user_name=b"}), "line 2: user_name"},
        BadParamsCase{"NotANumber", setParams({"sql_dialect=three"}), "line 1: sql_dialect"},
        BadParamsCase{"NumberWithSpace", setParams({"sql_dialect= 3"}), "line 1: sql_dialect"},
        BadParamsCase{"EmptyNumber", setParams({"num_buffers="}), "line 1: num_buffers"},
        BadParamsCase{"DialectAboveThree", setParams({"sql_dialect=4"}), "line 1: sql_dialect"},
        BadParamsCase{"BeyondThirtyTwoBits", setParams({"num_buffers=2147483648"}), "line 1: num_buffers"},
        BadParamsCase{"NegativeNumber", setParams({"connect_timeout=-1"}), "line 1: connect_timeout"},
        BadParamsCase{"NumberIsNotQuoted", setParams({"num_buffers=Secret-9q7"}), "line 1: num_buffers"},
        BadParamsCase{"CharacterSetIsNotQuoted", setParams({"lc_ctype=Secret-9q7"}), "line 1: lc_ctype"},
        BadParamsCase{"FlagWithValue", setParams({"nolinger=1"}), "line 1: nolinger"},
        BadParamsCase{"UnknownCharacterSet", setParams({"lc_ctype=KOI8"}), "line 1: lc_ctype"},
        BadParamsCase{"ServerRefusesOctetsForAConnection", setParams({"lc_ctype=OCTETS"}), "line 1: lc_ctype"},
        BadParamsCase{"EmptyCharacterSet", setParams({"lc_ctype="}), "line 1: lc_ctype"},
        BadParamsCase{"PasswordNotUtf8", [](TUIBDataBase& db) { db.SetPassWord("caf\xE9"); }, "password"},
        BadParamsCase{"PasswordWithNul", [](TUIBDataBase& db) { db.SetPassWord(std::string("a\0b", 3)); }, "password"},
        BadParamsCase{"DialectProperty", [](TUIBDataBase& db) { db.SetSQLDialect(0); }, "SQLDialect"}),
    [](const auto& testInfo) { return testInfo.param.name; });

// Our form's definition sets the lines first and then some of them again through their
// properties; the password follows at run time. Each parameter still has one line.
TEST(ParamsDefinition, TheStoredSettingsAndThePasswordGiveEachParameterOnce) {
  TUIBDataBase db(nullptr);
  // Brings in the lines and the properties that overlap them, which is where a second line for one
  // parameter could arise.
  fbcc::test::ReadStoredSettings(db, "UIBDataBase1");
  db.SetPassWord("pw");
  std::set<std::string_view> names;
  // insert() reports false for a name already in the set, so the second line of any parameter
  // fails and is printed.
  for (const std::string& line : db.Params()) EXPECT_TRUE(names.insert(uib::ParamsLineName(line)).second) << line;
  // The loop shows only that no name repeats; this shows that the password line was added, with
  // its value.
  EXPECT_EQ(std::ranges::count(db.Params(), std::string("password=pw")), 1);
}

// A refusal inside a definition reaches the reader, which names where it happened.
TEST(ParamsDefinition, BadLineNamesTheDefinitionAndTheLine) {
  // The reader must be able to create TUIBDataBase from the class name in the text, and no fixture
  // in this test registers it beforehand.
  uib::RegisterClasses();
  classes::TComponent root(nullptr);
  try {
    classes::ReadDefinition(
        root, "[Form1: TComponent]\n[UIBDataBase1: TUIBDataBase]\nParams=sql_dialect=3;usr_name=x\n", "bad-params");
    FAIL() << "no exception";
  } catch (const classes::EComponentError& e) {
    const std::string text = e.what();
    EXPECT_NE(text.find("bad-params"), std::string::npos) << text;
    EXPECT_NE(text.find("UIBDataBase1"), std::string::npos) << text;
    EXPECT_NE(text.find("line 2: unknown parameter \"usr_name\""), std::string::npos) << text;
  }
}

}  // namespace
