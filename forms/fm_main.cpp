#include "forms/fm_main.h"

extern "C" void fm_main_register_resource(void);

namespace fm_main {

TForm1* Form1 = nullptr;

namespace {
// Makes the window's definition, its icon and the classes it names known before any form exists.
const bool registered = [] {
  fm_main_register_resource();
  return true;
}();
}  // namespace

const classes::ClassInfo& TForm1::StaticClassInfo() {
  using namespace classes;
  static const ClassInfo info{.name = "TForm1",
                              .parent = &gui::TForm::StaticClassInfo(),
                              .create = {},
                              .properties = {},
                              .fields = {},
                              .methods = {PublishedMethod<TForm1>("FormShow", &TForm1::FormShow)}};
  return info;
}

void TForm1::FormShow(classes::TComponent*) {}

}  // namespace fm_main
