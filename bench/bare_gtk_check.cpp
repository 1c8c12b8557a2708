// The baseline of the start-up benchmark: the least a GTK 2 program does to show what
// fbconncheck shows first. A 591x412 window carrying the program's seven icon sizes; once it is
// mapped, one isc_attach_database call to the program's configured database with the program's
// parameters, and a message box. The database is its one argument.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <ibase.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

const char* database = nullptr;
isc_db_handle attachment = 0;

// The sizes the program carries, as filled pixbufs: their cost to the X server is the program's
// too, decoding them is not. Boxes get the small ones, as the program's do.
constexpr int kIconSizes[] = {256, 128, 96, 64, 48, 32, 16};
constexpr int kLargestDialogIcon = 48;
GList* icons = nullptr;
GList* dialogIcons = nullptr;

void makeIcons() {
  for (const int size : kIconSizes) {
    GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, size, size);
    gdk_pixbuf_fill(pixbuf, 0x3366ccff);
    icons = g_list_append(icons, pixbuf);
    if (size <= kLargestDialogIcon) dialogIcons = g_list_append(dialogIcons, pixbuf);
  }
}

void appendItem(std::string& block, int tag, const std::string& data) {
  block.push_back(static_cast<char>(tag));
  block.push_back(static_cast<char>(data.size()));
  block += data;
}

gboolean onMap(GtkWidget* window, GdkEvent*, gpointer) {
  static bool shown = false;
  if (shown) return FALSE;
  shown = true;

  const char* password = std::getenv("ISC_PASSWORD");
  std::string block(1, static_cast<char>(isc_dpb_version1));
  appendItem(block, isc_dpb_sql_dialect, std::string("\x03\x00\x00\x00", 4));
  appendItem(block, isc_dpb_lc_ctype, "UTF8");
  appendItem(block, isc_dpb_user_name, "sysdba");
  appendItem(block, isc_dpb_password, password ? password : "");
  appendItem(block, isc_dpb_utf8_filename, {});
  ISC_STATUS_ARRAY status{};
  const bool attached = isc_attach_database(status, static_cast<short>(std::strlen(database)), database, &attachment,
                                            static_cast<short>(block.size()), block.data()) == 0;

  GtkWidget* box = gtk_message_dialog_new(
      GTK_WINDOW(window), GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), GTK_MESSAGE_OTHER,
      GTK_BUTTONS_OK, "%s", attached ? "Connected to the database." : "Failed to connect to database!");
  gtk_window_set_icon_list(GTK_WINDOW(box), dialogIcons);
  g_signal_connect(box, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
  gtk_widget_show(box);
  return FALSE;
}

}  // namespace

int main(int argc, char** argv) {
  // Before the client's first call, as in fbconncheck: the client then leaves SIGTERM to us, and
  // the attachment is closed on the way out.
  g_unix_signal_add(
      SIGTERM,
      [](gpointer) -> gboolean {
        gtk_main_quit();
        return G_SOURCE_REMOVE;
      },
      nullptr);
  gtk_init(&argc, &argv);
  if (argc != 2) return EXIT_FAILURE;
  database = argv[1];
  makeIcons();
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_icon_list(GTK_WINDOW(window), icons);
  gtk_window_set_default_size(GTK_WINDOW(window), 591, 412);
  gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  g_signal_connect(window, "map-event", G_CALLBACK(onMap), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show(window);
  gtk_main();
  if (attachment) {
    ISC_STATUS_ARRAY status{};
    isc_detach_database(status, &attachment);
  }
  return EXIT_SUCCESS;
}
