// The screen the forms are shown on: its resolution, and the cursor over every window.
#include <gtk/gtk.h>

#include <cmath>
#include <memory>

#include "gui/application.h"

namespace gui {

// Tries the resolution GDK reports, then pixels over physical width, then the design density. A
// screen 1920 pixels and 508 mm wide gives 1920 * 25.4 / 508 = 96.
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
    // A window not yet realised has no GdkWindow and is skipped. A null shape takes the special
    // cursor off again.
    if (GdkWindow* window = gtk_widget_get_window(widget)) gdk_window_set_cursor(window, shape.get());
  }
  g_list_free(windows);
  // Sends the change at once, so it shows even when the caller blocks before the main loop turns.
  gdk_display_flush(display);
}

}  // namespace gui
