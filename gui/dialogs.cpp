// The application's modal boxes: a message, an exception's, and the password prompt.
#include <cxxabi.h>
#include <glib/gi18n.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <typeinfo>

#include "common/glib_ptr.h"
#include "gui/application.h"
#include "gui/secret_entry_buffer.h"

namespace gui {

GtkWindow* TApplication::dialogParent() const {
  return mainForm_ && mainForm_->Visible() ? mainForm_->Handle() : nullptr;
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
  common::GCharPtr text(g_strdup(_("An unexpected error of unknown type ended an event handler.")));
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
  GtkWindow* parent = dialogParent();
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
  GtkWindow* parent = dialogParent();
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

void ShowMessage(const std::string& text) {
  Application->MessageBox(text);
}

}  // namespace gui
