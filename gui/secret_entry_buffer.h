// A text buffer for a password entry whose text lives in locked memory that is wiped whenever it
// changes and when the buffer goes (see secret/secret.h). GTK's own buffer keeps the text in the
// ordinary heap and frees it without wiping.
#pragma once

#include <gtk/gtk.h>

namespace gui {

// A new buffer with one reference, for gtk_entry_new_with_buffer.
GtkEntryBuffer* NewSecretEntryBuffer();

}  // namespace gui
