#include "gui/application.h"

#include <cxxabi.h>
#include <glib-unix.h>
#include <glib/gi18n.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <typeinfo>

#include "classes/call_waiter.h"
#include "classes/definition.h"
#include "classes/glib_ptr.h"
#include "classes/time_bounds.h"
#include "gui/secret_entry_buffer.h"

namespace gui {

TApplication* Application = new TApplication();
TScreen* Screen = new TScreen();

void DoneApplication() {
  delete Application;
  Application = nullptr;
}

namespace {
// The group of images in the program's resources that makes the application icon.
constexpr const char* kIconGroup = "MAINICON";
constexpr int kLargestDialogIcon = 48;

// The command line's non-option arguments come here one by one as they are met.
gboolean refuseArgument(const gchar*, const gchar* value, gpointer, GError** error) {
  /* TRANSLATORS: %s is the argument as the user typed it on the command line; the program takes
     no arguments, only GTK's options. */
  g_set_error(error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE, _("Unexpected argument %s"), value);
  return FALSE;
}
}  // namespace

TApplication::TApplication() : TComponent(nullptr) {}

TApplication::~TApplication() {
  // The forms' components detach as they are destroyed, and wait for that here, as a program
  // that is ending.
  terminated_ = true;
  DestroyComponents();
  classes::SetCallWaiter({});
  for (unsigned source : signalSources_) g_source_remove(source);
  g_list_free(dialogIcons_);
  g_list_free_full(icons_, g_object_unref);
  classes::SetCursorApplier({});
}

void TApplication::Initialize(int& argc, char**& argv) {
  if (initialized_) return;
  // What gtk_init_with_args does, with a summary for --help. The toolkit's group opens the
  // display once every option has been read, so a bad command line is refused before that.
  std::unique_ptr<GOptionContext, decltype(&g_option_context_free)> context(g_option_context_new(nullptr),
                                                                            &g_option_context_free);
  // --help in the program's language: GOption translates what it is given through the program's
  // text domain, and its own and the toolkit's texts through theirs.
  g_option_context_set_translation_domain(context.get(), textdomain(nullptr));
  if (!summary_.empty()) g_option_context_set_summary(context.get(), summary_.c_str());
  const GOptionEntry noArguments[] = {
      {G_OPTION_REMAINING, 0, 0, G_OPTION_ARG_CALLBACK, reinterpret_cast<gpointer>(&refuseArgument), nullptr, nullptr},
      {}};
  g_option_context_add_main_entries(context.get(), noArguments, nullptr);
  g_option_context_add_group(context.get(), gtk_get_option_group(TRUE));
  classes::ErrorSlot error;
  if (!g_option_context_parse(context.get(), &argc, &argv, error.out())) {
    throw EGuiError(Title() + ": " + error.message());
  }
  initialized_ = true;
  classes::SetCursorApplier(&TScreen::ApplyCursor);
  classes::SetCallWaiter(
      [this](int descriptor, classes::CallDeadline deadline) { return waitForCall(descriptor, deadline); });
  loadIcons();
}

std::string TApplication::Title() const {
  const char* name = g_get_prgname();
  return name ? name : "";
}

// Forms and the password prompt carry every size. A message box would inherit its form's list,
// and each window's list is sent to the X server in full (about 0.8 MB for all sizes) before the
// box can be shown: boxes carry only the small sizes a window manager shows for a dialog.
void TApplication::loadIcons() {
  const std::string group = std::string(classes::kResourceRoot) + kIconGroup;
  classes::GStrvPtr children(g_resources_enumerate_children(group.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr));
  if (!children) return;
  for (gchar** child = children.get(); *child; ++child) {
    const std::string path = group + "/" + *child;
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_resource(path.c_str(), nullptr);
    if (!pixbuf) continue;
    icons_ = g_list_append(icons_, pixbuf);
    if (gdk_pixbuf_get_width(pixbuf) <= kLargestDialogIcon) dialogIcons_ = g_list_append(dialogIcons_, pixbuf);
  }
}

void TApplication::Run() {
  if (terminated_) return;
  if (mainForm_) mainForm_->Show();
  running_ = true;
  gtk_main();
  running_ = false;
}

void TApplication::Terminate() {
  terminated_ = true;
  for (GtkDialog* dialog : modalDialogs_) gtk_dialog_response(dialog, GTK_RESPONSE_DELETE_EVENT);
  if (running_ && gtk_main_level() > 0) gtk_main_quit();
}

void TApplication::TerminateOnSignals(std::initializer_list<int> signals) {
  for (int signalNumber : signals) {
    signalSources_.push_back(g_unix_signal_add(
        signalNumber,
        [](gpointer self) -> gboolean {
          static_cast<TApplication*>(self)->Terminate();
          return G_SOURCE_CONTINUE;
        },
        this));
  }
}

// While the program runs, a client call that waits for a server keeps the windows served, as a
// modal box does, until its answer comes or its deadline passes; and it is given up as soon as the
// program ends: nothing is open during a connect attempt, so nothing is lost. A call made once the
// program is ending gets a short grace, and the program then ends without it.
classes::CallWait TApplication::waitForCall(int descriptor, classes::CallDeadline deadline) {
  const bool ending = terminated_;
  // The call's own deadline: a call cut off at the end of the grace was given up, and says so.
  const classes::CallDeadline callDeadline = deadline;
  if (ending) {
    const auto graceOver = std::chrono::steady_clock::now() + classes::kEndingGrace;
    deadline = deadline ? std::min(*deadline, graceOver) : graceOver;
  }
  struct Wait {
    bool readable = false;
    bool woken = false;  // by the timer; the deadline itself may still be ahead
  } wait;
  const guint watch = g_unix_fd_add(
      descriptor, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR),
      [](gint, GIOCondition, gpointer state) -> gboolean {
        static_cast<Wait*>(state)->readable = true;
        return G_SOURCE_REMOVE;
      },
      &wait);
  guint timer = 0;
  const auto armTimer = [&] {
    wait.woken = false;
    timer = g_timeout_add(
        static_cast<guint>(classes::NextSleep(*deadline).count()),
        [](gpointer state) -> gboolean {
          static_cast<Wait*>(state)->woken = true;
          return G_SOURCE_REMOVE;
        },
        &wait);
  };
  const auto deadlinePassed = [&] { return deadline && std::chrono::steady_clock::now() >= *deadline; };
  if (deadline) armTimer();
  while (!wait.readable) {
    if (wait.woken) {
      if (deadlinePassed()) break;
      armTimer();
    }
    if (ending) {
      // The event loop has ended: only GLib's sources are served, no window events.
      g_main_context_iteration(nullptr, TRUE);
    } else {
      if (terminated_) break;
      gtk_main_iteration_do(TRUE);
    }
  }
  if (!wait.readable) g_source_remove(watch);
  if (timer != 0 && !wait.woken) g_source_remove(timer);
  if (wait.readable) return classes::CallWait::Ready;
  const bool callDeadlinePassed = callDeadline && std::chrono::steady_clock::now() >= *callDeadline;
  return callDeadlinePassed ? classes::CallWait::DeadlinePassed : classes::CallWait::GivenUp;
}

int TApplication::runModal(GtkDialog* dialog) {
  if (terminated_) return GTK_RESPONSE_DELETE_EVENT;
  modalDialogs_.push_back(dialog);
  const int response = gtk_dialog_run(dialog);
  std::erase(modalDialogs_, dialog);
  return response;
}

void TApplication::MessageBox(const std::string& text) {
  showDialog(text, GTK_MESSAGE_OTHER);
}

// The exception's text is not shown anywhere: it may quote a setting, and a setting may be a
// password. Its type says which layer gave up.
void TApplication::HandleException(const std::exception_ptr& error) {
  // A sentence of its own for each case, so that a translation never has an English phrase put
  // into it.
  /* TRANSLATORS: an event handler is the program's code that answers something the user or the
     window system did, such as showing the window. */
  classes::GCharPtr text(g_strdup(_("An unexpected error of unknown type ended an event handler.")));
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    std::unique_ptr<char, decltype(&std::free)> name(abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, nullptr),
                                                     &std::free);
    const char* type = name ? name.get() : typeid(e).name();
    /* TRANSLATORS: %s is the C++ type of the error, such as std::runtime_error; keep it as it is.
       An event handler is the program's code that answers something the user or the window
       system did, such as showing the window. */
    text.reset(g_strdup_printf(_("An unexpected error ended an event handler: %s"), type));
  } catch (...) {
  }
  // Converted from UTF-8 to the terminal's character set.
  g_printerr("%s: %s\n", Title().c_str(), text.get());
  showDialog(text.get(), GTK_MESSAGE_ERROR);
}

void TApplication::showDialog(const std::string& text, GtkMessageType type) {
  GtkWindow* parent = mainForm_ && mainForm_->Visible() ? mainForm_->Handle() : nullptr;
  // "%s": the text is shown as it stands, never read as a format or as markup.
  GtkWidget* dialog = gtk_message_dialog_new(parent, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                             type, GTK_BUTTONS_OK, "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), Title().c_str());
  gtk_window_set_icon_list(GTK_WINDOW(dialog), dialogIcons_);
  gtk_window_set_position(GTK_WINDOW(dialog), parent ? GTK_WIN_POS_CENTER_ON_PARENT : GTK_WIN_POS_CENTER);
  runModal(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
}

std::optional<secret::Secret> TApplication::PasswordBox(const std::string& caption, const std::string& prompt) {
  GtkWindow* parent = mainForm_ && mainForm_->Visible() ? mainForm_->Handle() : nullptr;
  GtkWidget* dialog = gtk_dialog_new_with_buttons(caption.c_str(), parent, GTK_DIALOG_MODAL, GTK_STOCK_CANCEL,
                                                  GTK_RESPONSE_CANCEL, GTK_STOCK_OK, GTK_RESPONSE_OK, nullptr);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
  if (!parent) gtk_window_set_icon_list(GTK_WINDOW(dialog), icons_);
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  gtk_window_set_resizable(GTK_WINDOW(dialog), FALSE);

  GtkWidget* box = gtk_vbox_new(FALSE, 6);
  gtk_container_set_border_width(GTK_CONTAINER(box), 12);
  GtkWidget* label = gtk_label_new(prompt.c_str());
  gtk_misc_set_alignment(GTK_MISC(label), 0.0f, 0.5f);
  // The typed text lives in locked memory that is wiped as it changes; GTK's own buffer would keep
  // it in the ordinary heap.
  GtkEntryBuffer* buffer = NewSecretEntryBuffer();
  GtkWidget* entry = gtk_entry_new_with_buffer(buffer);
  g_object_unref(buffer);
  // The relation lets a screen reader tie the entry to the prompt; the name is what it reads on
  // focus, which GTK 2's accessible for an entry never takes from its label.
  gtk_label_set_mnemonic_widget(GTK_LABEL(label), entry);
  atk_object_set_name(gtk_widget_get_accessible(entry), prompt.c_str());
  gtk_entry_set_visibility(GTK_ENTRY(entry), FALSE);
  gtk_entry_set_activates_default(GTK_ENTRY(entry), TRUE);
  gtk_widget_set_size_request(entry, 320, -1);
  gtk_box_pack_start(GTK_BOX(box), label, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), entry, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(gtk_dialog_get_content_area(GTK_DIALOG(dialog))), box, TRUE, TRUE, 0);
  gtk_widget_show_all(box);
  gtk_widget_grab_focus(entry);

  std::optional<secret::Secret> password;
  if (runModal(GTK_DIALOG(dialog)) == GTK_RESPONSE_OK) password.emplace(gtk_entry_get_text(GTK_ENTRY(entry)));
  gtk_widget_destroy(dialog);
  return password;
}

int TScreen::PixelsPerInch() const {
  GdkScreen* screen = gdk_screen_get_default();
  if (!screen) return kDesignPixelsPerInch;
  if (const double resolution = gdk_screen_get_resolution(screen); resolution > 0) {
    return static_cast<int>(std::lround(resolution));
  }
  const int widthMm = gdk_screen_get_width_mm(screen);
  if (widthMm <= 0) return kDesignPixelsPerInch;
  return static_cast<int>(std::lround(gdk_screen_get_width(screen) * 25.4 / widthMm));
}

void TScreen::ApplyCursor(classes::TCursor cursor) {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return;
  std::unique_ptr<GdkCursor, decltype(&gdk_cursor_unref)> shape(
      cursor == classes::TCursor::crSQLWait ? gdk_cursor_new_for_display(display, GDK_WATCH) : nullptr,
      &gdk_cursor_unref);
  GList* windows = gtk_window_list_toplevels();
  for (GList* item = windows; item; item = item->next) {
    GtkWidget* widget = GTK_WIDGET(item->data);
    if (GdkWindow* window = gtk_widget_get_window(widget)) gdk_window_set_cursor(window, shape.get());
  }
  g_list_free(windows);
  gdk_display_flush(display);
}

void ShowMessage(const std::string& text) {
  Application->MessageBox(text);
}

}  // namespace gui
