// Stored definitions and ownership, through small component classes of the test's own.
#include "classes/definition.h"

#include <gtest/gtest.h>

#include <string>
#include <type_traits>
#include <vector>

#include "classes/published.h"
#include "common/glib_ptr.h"

// A GError has one owner, the slot it was reported into: a copy of the slot would free it twice.
static_assert(!std::is_copy_constructible_v<common::ErrorSlot> && !std::is_copy_assignable_v<common::ErrorSlot>);

namespace {

using namespace classes;

// The log that TGadget's destructor appends to, or null while no test is listening. It points at a
// vector local to a test, so it has to be null again before that vector goes away.
std::vector<std::string>* destroyed = nullptr;
int gadgetsAlive = 0;  // every TGadget made and not yet destroyed

enum class TMode { mdFast, mdSafe };

// Carries an integer, a text, a boolean, an enumeration, a list and an event property. Each setter
// stores straight into a public field, so a test can compare what the reader converted.
class TGadget : public TComponent {
public:
  explicit TGadget(TComponent* owner) : TComponent(owner) { ++gadgetsAlive; }
  ~TGadget() override {
    --gadgetsAlive;
    // Name() still works here because the TComponent part is destroyed only after this body has
    // run.
    if (destroyed) destroyed->push_back(Name());
  }
  static const ClassInfo& StaticClassInfo() {
    static const EnumNames<TMode> modes{{"mdFast", TMode::mdFast}, {"mdSafe", TMode::mdSafe}};
    // Built on the first call, after modes, which the Mode entry uses. Count takes 0 to 100, so 42
    // is stored and 101 is refused.
    static const ClassInfo info{
        .name = "TGadget",
        .parent = &TComponent::StaticClassInfo(),
        .create = Creator<TGadget>(),
        .properties = {IntegerProperty<TGadget>(
                           "Count", [](TGadget& g, int v) { g.count = v; }, 0, 100),
                       StringProperty<TGadget>("Label", [](TGadget& g, std::string v) { g.label = std::move(v); }),
                       BooleanProperty<TGadget>("Enabled", [](TGadget& g, bool v) { g.enabled = v; }),
                       EnumProperty<TGadget>("Mode", modes, [](TGadget& g, TMode v) { g.mode = v; }),
                       StringsProperty<TGadget>("Lines", [](TGadget& g, TStrings v) { g.lines = std::move(v); }),
                       EventProperty<TGadget>("OnFire", [](TGadget& g, TNotifyEvent v) { g.onFire = std::move(v); })}};
    return info;
  }
  const ClassInfo& GetClassInfo() const override { return StaticClassInfo(); }

  // The starting values differ from what the good definition sets (0 against 42, false against
  // true, mdFast against mdSafe), so a setter that never ran shows up.
  int count = 0;
  std::string label;
  bool enabled = false;
  TMode mode = TMode::mdFast;
  TStrings lines;
  TNotifyEvent onFire;
};

// Registered like TGadget but not the type of the Gadget1 field, so a definition can name a known
// class that does not fit the field.
class TOtherGadget : public TComponent {
public:
  using TComponent::TComponent;
  static const ClassInfo& StaticClassInfo() {
    static const ClassInfo info{
        .name = "TOtherGadget", .parent = &TComponent::StaticClassInfo(), .create = Creator<TOtherGadget>()};
    return info;
  }
  const ClassInfo& GetClassInfo() const override { return StaticClassInfo(); }
};

// The tests construct the root themselves, hence no creator and no registration. Its class info
// holds the names a definition can bind to: the component Gadget1 goes into the member pointer,
// and the event value GadgetFire becomes a call on this root.
class TPanelRoot : public TComponent {
public:
  TPanelRoot() : TComponent(nullptr) {}
  static const ClassInfo& StaticClassInfo() {
    static const ClassInfo info{.name = "TPanelRoot",
                                .parent = &TComponent::StaticClassInfo(),
                                .create = {},
                                .properties = {},
                                .fields = {PublishedField<TPanelRoot, TGadget>("Gadget1", &TPanelRoot::Gadget1)},
                                .methods = {PublishedMethod<TPanelRoot>("GadgetFire", &TPanelRoot::GadgetFire)}};
    return info;
  }
  const ClassInfo& GetClassInfo() const override { return StaticClassInfo(); }
  void GadgetFire(TComponent* sender) { firedBy = sender; }

  // Null until the reader binds it. It does not own the gadget, which the root destroys as its
  // owner.
  TGadget* Gadget1 = nullptr;
  TComponent* firedBy = nullptr;
};

class DefinitionTest : public ::testing::Test {
protected:
  // Runs once per suite, and BadDefinitionTest inherits it, so a process that runs both suites
  // registers the same two infos twice and RegisterClass has to accept that.
  static void SetUpTestSuite() {
    RegisterClass(TGadget::StaticClassInfo());
    RegisterClass(TOtherGadget::StaticClassInfo());
  }
};

TEST_F(DefinitionTest, ReadsPropertiesInOrderAndBindsFieldsAndHandlers) {
  TPanelRoot root;
  // The raw string keeps the backslashes for the reader to decode. Count is given twice and the
  // later line wins. Spare has no published field and is still created.
  ReadDefinition(root, R"(
# a comment
[Panel1: TPanelRoot]

[Gadget1: TGadget]
Count=7
Count=42
Label=Gauge \s with spaces and ünïcödé
Enabled=true
Mode=mdSafe
Lines=a=1;b=2;semi\;colon;
OnFire=GadgetFire

[Spare: TGadget]
)",
                 "TPANEL1");
  // The root's name comes from its header; the last argument, TPANEL1, is the name that error
  // messages give the definition.
  EXPECT_EQ(root.Name(), "Panel1");
  ASSERT_NE(root.Gadget1, nullptr);
  EXPECT_EQ(root.Gadget1->Owner(), &root);
  EXPECT_EQ(root.Gadget1->Name(), "Gadget1");
  EXPECT_EQ(root.Gadget1->count, 42);
  // Three blanks: the escape \s is one, between two typed ones.
  EXPECT_EQ(root.Gadget1->label, "Gauge   with spaces and ünïcödé");
  EXPECT_TRUE(root.Gadget1->enabled);
  EXPECT_EQ(root.Gadget1->mode, TMode::mdSafe);
  // The escaped semicolon stays inside its item, and the closing one adds no empty fourth item.
  EXPECT_EQ(root.Gadget1->lines, (TStrings{"a=1", "b=2", "semi;colon"}));
  ASSERT_TRUE(root.Gadget1->onFire);
  root.Gadget1->onFire(root.Gadget1);
  EXPECT_EQ(root.firedBy, root.Gadget1);
  ASSERT_EQ(root.Components().size(), 2u);
  EXPECT_EQ(root.FindComponent("Spare")->ClassName(), "TGadget");
}

// Each bad value below is this: a mistyped key or line may hold a password, so none is quoted.
constexpr const char* kSecret = "Secret-9q7";

struct BadDefinition {
  const char* label;
  const char* text;
  std::vector<const char*> mustMention;
};

// WithParamInterface adds only the parameter; TestWithParam would bring in a second Test base
// beside the fixture's.
class BadDefinitionTest : public DefinitionTest, public ::testing::WithParamInterface<BadDefinition> {};

// What was made before the fault is destroyed with the root: nothing that the reader created is
// left without an owner.
TEST_P(BadDefinitionTest, IsRefusedWithAClearError) {
  const BadDefinition& bad = GetParam();
  try {
    // Declared inside the try block so that unwinding destroys the root, and what it owns, before
    // the handler and the count below it run.
    TPanelRoot root;
    ReadDefinition(root, bad.text, "TPANEL1");
    FAIL() << "accepted: " << bad.text;
  } catch (const EComponentError& error) {
    const std::string message = error.what();
    EXPECT_NE(message.find("TPANEL1"), std::string::npos) << message;
    for (const char* part : bad.mustMention) EXPECT_NE(message.find(part), std::string::npos) << message;
    EXPECT_EQ(message.find(kSecret), std::string::npos) << "a value was quoted: " << message;
  }
  EXPECT_EQ(gadgetsAlive, 0) << "a component made while reading outlived the refused definition";
}

// The values repeat the text of kSecret and must change with it, or the check for quoted values
// finds nothing to catch. HugeInteger does not fit 64 bits and must still get the range message.
// In NameUsedTwice the blank before the colon makes the two headers differ as text while both name
// Spare.
INSTANTIATE_TEST_SUITE_P(
    Definitions, BadDefinitionTest,
    ::testing::Values(
        BadDefinition{"NotAKeyFile", "[Panel1: TPanelRoot]\nSecret-9q7\n", {"cannot be parsed"}},
        BadDefinition{"Empty", "# nothing\n", {"defines no component"}},
        BadDefinition{"HeaderWithoutClass", "[Panel1]\n", {"Panel1", "Name: Class"}},
        BadDefinition{"WrongRootClass", "[Panel1: TGadget]\n", {"Panel1", "TGadget", "TPanelRoot"}},
        BadDefinition{"UnknownClass", "[Panel1: TPanelRoot]\n[Gadget1: TNoSuchThing]\n", {"Gadget1", "TNoSuchThing"}},
        BadDefinition{"UnknownProperty",
                      "[Panel1: TPanelRoot]\n[Gadget1: TGadget]\nPasword=Secret-9q7\n",
                      {"Gadget1", "Pasword", "no such property"}},
        BadDefinition{"NotAnInteger",
                      "[Panel1: TPanelRoot]\n[Gadget1: TGadget]\nCount=12Secret-9q7\n",
                      {"Gadget1", "Count", "whole number"}},
        BadDefinition{
            "IntegerOutOfRange", "[Panel1: TPanelRoot]\n[Gadget1: TGadget]\nCount=101\n", {"Count", "from 0 to 100"}},
        BadDefinition{"HugeInteger",
                      "[Panel1: TPanelRoot]\n[Gadget1: TGadget]\nCount=99999999999999999999\n",
                      {"Count", "from 0 to 100"}},
        BadDefinition{"NotABoolean",
                      "[Panel1: TPanelRoot]\n[Gadget1: TGadget]\nEnabled=Secret-9q7\n",
                      {"Enabled", "true or false"}},
        BadDefinition{"NotText",
                      "[Panel1: TPanelRoot]\n[Gadget1: TGadget]\nLabel=Secret-9q7\\q\n",
                      {"Label", "UTF-8 text is expected"}},
        BadDefinition{"UnknownIdentifier",
                      "[Panel1: TPanelRoot]\n[Gadget1: TGadget]\nMode=Secret-9q7\n",
                      {"Mode", "mdFast, mdSafe"}},
        BadDefinition{"UnknownHandler",
                      "[Panel1: TPanelRoot]\n[Gadget1: TGadget]\nOnFire=Secret-9q7\n",
                      {"OnFire", "TPanelRoot"}},
        BadDefinition{
            "FieldOfAnotherClass", "[Panel1: TPanelRoot]\n[Gadget1: TOtherGadget]\n", {"Gadget1", "TOtherGadget"}},
        BadDefinition{
            "NameUsedTwice", "[Panel1: TPanelRoot]\n[Spare: TGadget]\n[Spare : TGadget]\n", {"Spare", "twice"}},
        BadDefinition{"NameIsNotAProperty", "[Panel1: TPanelRoot]\n[Gadget1: TGadget]\nName=Other\n", {"Name"}}),
    [](const auto& param) { return std::string(param.param.label); });

TEST(Ownership, AnOwnerDestroysWhatItOwnsNewestFirst) {
  std::vector<std::string> log;
  destroyed = &log;
  {
    TPanelRoot root;
    // No pointer is kept: the constructor hands each gadget to the root, which deletes it.
    for (const char* name : {"First", "Second", "Third"}) (new TGadget(&root))->SetName(name);
    delete root.FindComponent("Second");  // leaves its owner's list on its own
    EXPECT_EQ(root.Components().size(), 2u);
  }
  destroyed = nullptr;
  // Second went first, by the explicit delete; the root then destroyed the remaining two in
  // reverse order of creation.
  EXPECT_EQ(log, (std::vector<std::string>{"Second", "Third", "First"}));
}

}  // namespace
