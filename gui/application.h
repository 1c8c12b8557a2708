// The application object, the screen, and the modal dialogs.
#pragma once

#include <exception>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "classes/screen_cursor.h"
#include "common/call_waiter.h"
#include "gui/forms.h"
#include "secret/secret.h"

namespace gui {

class TApplication : public classes::TComponent {
public:
  TApplication();
  ~TApplication() override;

  // Reads the command line, which holds the toolkit's own options only (--display, --sync,
  // --help-gtk...), and opens the display. --help and its kin print their text and end the
  // program. Throws EGuiError with a one-line message that begins with the program's name for
  // an unknown option, for an argument (the program takes none; it is refused before the
  // display is opened) and for a display that cannot be opened.
  void Initialize(int& argc, char**& argv);
  // The sentence --help shows under the usage line. Set before Initialize.
  void SetCommandLineSummary(std::string summary) { summary_ = std::move(summary); }

  bool Scaled() const { return scaled_; }
  void SetScaled(bool scaled) { scaled_ = scaled; }
  // The program's name; message boxes use it as their caption.
  std::string Title() const;

  // Creates a form owned by the application from its stored definition. The first form
  // created becomes the main form.
  template <class T>
  void CreateForm(T*& reference) {
    std::unique_ptr<T> form(new T(this));
    form->InitInheritedComponent();
    reference = form.release();
    if (!mainForm_) mainForm_ = reference;
  }
  TForm* MainForm() const { return mainForm_; }

  // Shows the main form and serves events until the application terminates.
  void Run();
  // Ends Run and any modal dialog; safe to call at any time, also before Run.
  void Terminate();
  bool Terminated() const { return terminated_; }
  // These signals terminate the application through the event loop, so that owned
  // components are destroyed normally. Install before anything else takes the signals.
  void TerminateOnSignals(std::initializer_list<int> signals);

  // The application icon in every size the program carries; empty without one.
  GList* Icons() const { return icons_; }

  // What happens to an exception that escapes an event handler: it is reported, by its type and
  // never its text, on standard error and in an error box, and the program goes on.
  void HandleException(const std::exception_ptr& error);

  // Modal dialogs; while one runs, Terminate dismisses it.
  void MessageBox(const std::string& text);
  // The password typed, or nothing when cancelled. The text never leaves locked, wiped memory on
  // its way from the entry to the caller.
  std::optional<secret::Secret> PasswordBox(const std::string& caption, const std::string& prompt);

private:
  common::CallWait waitForCall(int descriptor, common::CallDeadline deadline);
  // A dialog's parent: the main form while it is shown, else none (the dialog then carries the
  // icons itself).
  GtkWindow* dialogParent() const;
  int runModal(GtkDialog* dialog);
  void showDialog(const std::string& text, GtkMessageType type);
  void loadIcons();

  bool initialized_ = false;
  bool scaled_ = false;
  bool terminated_ = false;
  bool running_ = false;
  std::string summary_;
  TForm* mainForm_ = nullptr;
  std::vector<GtkDialog*> modalDialogs_;
  std::vector<unsigned> signalSources_;
  GList* icons_ = nullptr;        // of GdkPixbuf, owned
  GList* dialogIcons_ = nullptr;  // the small ones of icons_, not owned
};

class TScreen {
public:
  // The screen's density: the desktop's setting where one is published, else the size the
  // X server reports for the screen, else the design density.
  int PixelsPerInch() const;
  // Shows the cursor on every window of ours and flushes it to the X server at once, since
  // a wait cursor is set just before the thread blocks.
  static void ApplyCursor(classes::TCursor cursor);
};

// Created before the program starts, like the toolkit itself; destroyed by DoneApplication.
extern TApplication* Application;
extern TScreen* Screen;

// Destroys the application with its forms and their components (which close their
// connections). Call once before the program ends.
void DoneApplication();

void ShowMessage(const std::string& text);

}  // namespace gui
