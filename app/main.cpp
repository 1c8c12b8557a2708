// fbconncheck: checks whether the configured Firebird database can be attached.
#include <cstdlib>
#include <iostream>

#include "forms/fm_main.h"
#include "gui/application.h"

int main(int argc, char** argv) {
  int status = EXIT_SUCCESS;
  try {
    gui::RequireDerivedFormResource = true;
    gui::Application->SetScaled(true);
    gui::Application->Initialize(argc, argv);
    gui::Application->CreateForm(fm_main::Form1);
    gui::Application->Run();
  } catch (const std::exception& error) {
    std::cerr << error.what() << '\n';
    status = EXIT_FAILURE;
  }
  gui::DoneApplication();
  return status;
}
