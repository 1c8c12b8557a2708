// The program's main window.
#pragma once

#include "gui/forms.h"

namespace fm_main {

class TForm1 : public gui::TForm {
public:
  using gui::TForm::TForm;

  static const classes::ClassInfo& StaticClassInfo();
  const classes::ClassInfo& GetClassInfo() const override { return StaticClassInfo(); }

  void FormShow(classes::TComponent* sender);
};

extern TForm1* Form1;

}  // namespace fm_main
