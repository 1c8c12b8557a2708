#include "forms/fm_main.h"

#include "classes/definition.h"
#include "dbcheck/connection_check.h"
#include "gui/application.h"

extern "C" void fm_main_register_resource(void);

namespace fm_main {

TForm1* Form1 = nullptr;

namespace {
// The resource the form layer reads for TForm1: its class name in capitals.
constexpr std::string_view kDefinitionName = "TFORM1";

// Makes the window's definition, its icon and the classes it names known before any form exists.
const bool registered = [] {
  fm_main_register_resource();
  uib::RegisterClasses();
  zeos::RegisterClasses();
  return true;
}();

// Reports the check's outcomes in the application's modal message box.
class MessageBoxSink : public dbcheck::MessageSink {
public:
  void ShowMessage(std::string_view text) override { gui::ShowMessage(std::string(text)); }
  bool StopRequested() const override { return gui::Application->Terminated(); }
};
}  // namespace

const classes::ClassInfo& TForm1::StaticClassInfo() {
  using namespace classes;
  static const ClassInfo info{
      .name = "TForm1",
      .parent = &gui::TForm::StaticClassInfo(),
      .create = {},
      .properties = {},
      .fields = {PublishedField<TForm1, uib::TUIBDataBase>("UIBDataBase1", &TForm1::UIBDataBase1),
                 PublishedField<TForm1, zeos::TZConnection>("ZConnection1", &TForm1::ZConnection1)},
      .methods = {PublishedMethod<TForm1>("FormShow", &TForm1::FormShow)}};
  return info;
}

std::string CommandLineSummary() {
  // Read before the display is open, so without the form: its first component alone.
  uib::TUIBDataBase stored(nullptr);
  classes::ReadComponentDefinition(stored, classes::FindResourceText(kDefinitionName).value(), kDefinitionName,
                                   "UIBDataBase1");
  return dbcheck::Describe(stored);
}

void TForm1::FormShow(classes::TComponent*) {
  MessageBoxSink sink;
  dbcheck::RunConnectionCheck(*UIBDataBase1, *ZConnection1, sink);
}

}  // namespace fm_main
