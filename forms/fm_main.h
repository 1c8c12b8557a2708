// The program's main window.
#pragma once

#include <string>

#include "gui/forms.h"
#include "uib/uib_database.h"
#include "zeos/connection.h"

namespace fm_main {

class TForm1 : public gui::TForm {
public:
  using gui::TForm::TForm;

  static const classes::ClassInfo& StaticClassInfo();
  const classes::ClassInfo& GetClassInfo() const override { return StaticClassInfo(); }

  uib::TUIBDataBase* UIBDataBase1 = nullptr;
  zeos::TZConnection* ZConnection1 = nullptr;

  void FormShow(classes::TComponent* sender);
};

extern TForm1* Form1;

// The command line's --help summary, naming what the stored definition sets up.
std::string CommandLineSummary();

}  // namespace fm_main
