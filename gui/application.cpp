#include "gui/application.h"

#include <glib-unix.h>
#include <glib/gi18n.h>
#include <gtk/gtk.h>

#include <algorithm>

#include "classes/definition.h"
#include "common/call_waiter.h"
#include "common/glib_ptr.h"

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
  common::SetCallWaiter({});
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
  common::ErrorSlot error;
  if (!g_option_context_parse(context.get(), &argc, &argv, error.out())) {
    throw EGuiError(Title() + ": " + error.message());
  }
  initialized_ = true;
  classes::SetCursorApplier(&TScreen::ApplyCursor);
  common::SetCallWaiter(
      [this](int descriptor, common::CallDeadline deadline) { return waitForCall(descriptor, deadline); });
  loadIcons();
}

std::string TApplication::Title() const {
  const char* name = g_get_prgname();
  return name ? name : "";
}

// Forms and the password prompt carry every size. A message box would inherit its form's list,
// and each window's list is sent to the X server in full before the box can be shown: boxes carry
// only the small sizes a window manager shows for a dialog.
void TApplication::loadIcons() {
  const std::string group = std::string(classes::kResourceRoot) + kIconGroup;
  common::GStrvPtr children(g_resources_enumerate_children(group.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr));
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

}  // namespace gui
