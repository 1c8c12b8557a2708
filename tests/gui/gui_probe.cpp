// A program built like fbconncheck from forms of the test's own, so that tests can watch the
// GUI layer's behaviour from outside: "probe" shows a form whose show handler prints "shown";
// "throw" the same form whose handler then fails with a std::runtime_error, "throw-int" with an
// exception of no class; "missing" creates a form class without a definition; "bad" one with a
// faulty definition.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <stdexcept>
#include <string>

#include "gui/application.h"

extern "C" void probe_register_resource(void);

namespace {

enum class HandlerFailure { None, Standard, NoClass };
HandlerFailure showHandlerFails = HandlerFailure::None;

class TProbeForm : public gui::TForm {
public:
  using gui::TForm::TForm;
  static const classes::ClassInfo& StaticClassInfo() {
    static const classes::ClassInfo info{
        .name = "TProbeForm",
        .parent = &gui::TForm::StaticClassInfo(),
        .create = {},
        .properties = {},
        .fields = {},
        .methods = {classes::PublishedMethod<TProbeForm>("ProbeShow", &TProbeForm::ProbeShow)}};
    return info;
  }
  const classes::ClassInfo& GetClassInfo() const override { return StaticClassInfo(); }
  void ProbeShow(classes::TComponent*) {
    std::printf("shown\n");
    std::fflush(stdout);
    if (showHandlerFails == HandlerFailure::Standard) throw std::runtime_error("the probe's show handler failed");
    if (showHandlerFails == HandlerFailure::NoClass) throw 42;
  }
};

class TMissingForm : public gui::TForm {
public:
  using gui::TForm::TForm;
  static const classes::ClassInfo& StaticClassInfo() {
    static const classes::ClassInfo info{.name = "TMissingForm", .parent = &gui::TForm::StaticClassInfo()};
    return info;
  }
  const classes::ClassInfo& GetClassInfo() const override { return StaticClassInfo(); }
};

class TBadForm : public TProbeForm {
public:
  using TProbeForm::TProbeForm;
  static const classes::ClassInfo& StaticClassInfo() {
    static const classes::ClassInfo info{.name = "TBadForm", .parent = &TProbeForm::StaticClassInfo()};
    return info;
  }
  const classes::ClassInfo& GetClassInfo() const override { return StaticClassInfo(); }
};

template <class T>
void runForm() {
  T* form = nullptr;
  gui::Application->CreateForm(form);
  gui::Application->Run();
}

}  // namespace

int main(int argc, char** argv) {
  probe_register_resource();
  const std::string mode = argc > 1 ? argv[1] : "probe";
  // The mode is the probe's own argument; the toolkit gets the rest of the command line.
  if (argc > 1) {
    argv[1] = argv[0];
    ++argv;
    --argc;
  }
  int status = EXIT_SUCCESS;
  try {
    gui::RequireDerivedFormResource = true;
    gui::Application->SetScaled(true);
    gui::Application->Initialize(argc, argv);
    if (mode == "missing") {
      runForm<TMissingForm>();
    } else if (mode == "bad") {
      runForm<TBadForm>();
    } else {
      if (mode == "throw") showHandlerFails = HandlerFailure::Standard;
      if (mode == "throw-int") showHandlerFails = HandlerFailure::NoClass;
      runForm<TProbeForm>();
    }
  } catch (const std::exception& error) {
    std::cerr << error.what() << '\n';
    status = EXIT_FAILURE;
  }
  gui::DoneApplication();
  return status;
}
