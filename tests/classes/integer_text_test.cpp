// A number in the settings gets the same verdict from every reader: a stored definition's
// integer property, a TUIBDataBase Params line and a TZConnection Properties line. No client is
// loaded: the Zeos-style connection names one that does not exist, so its Properties are checked
// and the connect then fails on loading.
#include <gtest/gtest.h>

#include <climits>
#include <ostream>
#include <string>

#include "classes/definition.h"
#include "classes/published.h"
#include "uib/uib_database.h"
#include "zeos/connection.h"

namespace {

using namespace classes;

// The range every reader below applies: Firebird's connect_timeout.
class TTimeoutHolder : public TComponent {
public:
  using TComponent::TComponent;
  static const ClassInfo& StaticClassInfo() {
    static const ClassInfo info{.name = "TTimeoutHolder",
                                .parent = &TComponent::StaticClassInfo(),
                                .create = Creator<TTimeoutHolder>(),
                                .properties = {IntegerProperty<TTimeoutHolder>(
                                    "Timeout", [](TTimeoutHolder&, int) {}, 0, INT_MAX)}};
    return info;
  }
  const ClassInfo& GetClassInfo() const override { return StaticClassInfo(); }
};

bool definitionTakes(const std::string& text) {
  TTimeoutHolder holder(nullptr);
  try {
    ReadComponentDefinition(holder, "[Root: TComponent]\n[Holder: TTimeoutHolder]\nTimeout=" + text + "\n", "numbers",
                            "Holder");
    return true;
  } catch (const EComponentError&) {
    return false;
  }
}

bool paramsTake(const std::string& text, const std::string& name = "connect_timeout") {
  uib::TUIBDataBase db(nullptr);
  try {
    db.SetParams({name + "=" + text});
    return true;
  } catch (const uib::EUIBError&) {
    return false;
  }
}

bool propertiesTake(const std::string& text, const std::string& name = "connect_timeout") {
  zeos::TZConnection connection(nullptr);
  connection.SetProtocol("firebird");
  connection.SetLibraryLocation("/nonexistent/libfbclient.so");
  connection.SetProperties({name + "=" + text});
  try {
    connection.Connect();
  } catch (const zeos::EZSQLException& e) {
    return std::string(e.what()).find("Properties line") == std::string::npos;
  }
  return true;
}

struct NumberCase {
  const char* label;
  std::string text;
  bool taken;
};

void PrintTo(const NumberCase& c, std::ostream* os) {
  *os << c.label << " \"" << c.text << "\" " << (c.taken ? "taken" : "refused");
}

class SameVerdict : public ::testing::TestWithParam<NumberCase> {};

TEST_P(SameVerdict, FromEveryReader) {
  const NumberCase& c = GetParam();
  EXPECT_EQ(definitionTakes(c.text), c.taken) << "stored definition";
  EXPECT_EQ(paramsTake(c.text), c.taken) << "Params";
  EXPECT_EQ(propertiesTake(c.text), c.taken) << "Properties";
}

// A key file drops the blanks before a value, so no case starts with one.
INSTANTIATE_TEST_SUITE_P(Numbers, SameVerdict,
                         ::testing::Values(NumberCase{"Plain", "5", true}, NumberCase{"PlusSign", "+5", true},
                                           NumberCase{"LeadingZero", "05", true}, NumberCase{"Zero", "0", true},
                                           NumberCase{"Largest", "2147483647", true},
                                           NumberCase{"BeyondLargest", "2147483648", false},
                                           NumberCase{"Negative", "-1", false}, NumberCase{"Empty", "", false},
                                           NumberCase{"TrailingBlank", "5 ", false},
                                           NumberCase{"TrailingText", "5s", false}, NumberCase{"Hex", "0x5", false},
                                           NumberCase{"Exponent", "1e3", false}, NumberCase{"SignAlone", "+", false},
                                           NumberCase{"Word", "five", false},
                                           NumberCase{"NonAsciiDigit", "\u0665", false}),
                         [](const auto& param) { return std::string(param.param.label); });

// A dialect is 1, 2 or 3 in both lists, as Firebird's isql takes it (its -sql_dialect refuses 0
// and 4; the client itself refuses 4 and reads 0 as no dialect).
TEST(SameDialectVerdict, FromBothSettingsLists) {
  for (const auto& [text, taken] : {std::pair{"0", false}, {"1", true}, {"3", true}, {"4", false}}) {
    EXPECT_EQ(paramsTake(text, "sql_dialect"), taken) << "Params, sql_dialect=" << text;
    EXPECT_EQ(propertiesTake(text, "sql_dialect"), taken) << "Properties, sql_dialect=" << text;
  }
}

}  // namespace
