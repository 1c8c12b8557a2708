/*
 * Subclasses GtkEntryBuffer so that an entry's text is held in a secret::Secret. GObject drives
 * it: class_init installs the overrides, init creates the empty text and finalize deletes it. The
 * text is stored as UTF-8 bytes while GTK counts in characters, so insertText and deleteText turn
 * positions into byte offsets and keep the character count in step with the text.
 */
#include "gui/secret_entry_buffer.h"

#include <new>

#include "secret/secret.h"

namespace {

struct SecretEntryBuffer {
  // Must stay the first member: GObject treats a pointer to the instance as a pointer to its
  // parent type.
  GtkEntryBuffer parent;
  // A raw pointer, because GObject allocates the instance itself and runs no C++ constructors or
  // destructors on it.
  secret::Secret* text;
  guint characters;
};

struct SecretEntryBufferClass {
  GtkEntryBufferClass parent;
};

G_DEFINE_TYPE(SecretEntryBuffer, secret_entry_buffer, GTK_TYPE_ENTRY_BUFFER)

SecretEntryBuffer* self(GtkEntryBuffer* buffer) {
  return G_TYPE_CHECK_INSTANCE_CAST(buffer, secret_entry_buffer_get_type(), SecretEntryBuffer);
}

const gchar* getText(GtkEntryBuffer* buffer, gsize* bytes) {
  const secret::Secret& text = *self(buffer)->text;
  if (bytes) *bytes = text.Size();
  return text.CStr();
}

guint getLength(GtkEntryBuffer* buffer) {
  return self(buffer)->characters;
}

// Positions and counts are in characters, as GTK gives them (already clamped to the text).
guint insertText(GtkEntryBuffer* buffer, guint position, const gchar* chars, guint count) {
  SecretEntryBuffer* state = self(buffer);
  const gchar* start = state->text->CStr();
  // Bytes and characters differ outside ASCII: in "aéb", position 2 is byte offset 3.
  const auto offset = static_cast<std::size_t>(g_utf8_offset_to_pointer(start, position) - start);
  const auto bytes = static_cast<std::size_t>(g_utf8_offset_to_pointer(chars, count) - chars);
  state->text->Insert(offset, std::string_view(chars, bytes));
  state->characters += count;
  // Emitted only once the text and the count agree again, since handlers may read the buffer back.
  gtk_entry_buffer_emit_inserted_text(buffer, position, chars, count);
  return count;
}

guint deleteText(GtkEntryBuffer* buffer, guint position, guint count) {
  SecretEntryBuffer* state = self(buffer);
  if (position > state->characters) position = state->characters;
  // Comparing with the remainder avoids the overflow that position + count could have: with 5
  // characters, position 3 and count 4 leave 2 to delete.
  if (count > state->characters - position) count = state->characters - position;
  if (count == 0) return 0;
  const gchar* start = state->text->CStr();
  const gchar* first = g_utf8_offset_to_pointer(start, position);
  const gchar* last = g_utf8_offset_to_pointer(first, count);
  state->text->Erase(static_cast<std::size_t>(first - start), static_cast<std::size_t>(last - first));
  state->characters -= count;
  gtk_entry_buffer_emit_deleted_text(buffer, position, count);
  return count;
}

void finalize(GObject* object) {
  delete self(GTK_ENTRY_BUFFER(object))->text;  // wipes it
  G_OBJECT_CLASS(secret_entry_buffer_parent_class)->finalize(object);
}

void secret_entry_buffer_class_init(SecretEntryBufferClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = finalize;
  GtkEntryBufferClass* bufferClass = GTK_ENTRY_BUFFER_CLASS(klass);
  bufferClass->get_text = getText;
  bufferClass->get_length = getLength;
  bufferClass->insert_text = insertText;
  bufferClass->delete_text = deleteText;
}

void secret_entry_buffer_init(SecretEntryBuffer* buffer) {
  buffer->text = new secret::Secret();
  buffer->characters = 0;
}

}  // namespace

namespace gui {

GtkEntryBuffer* NewSecretEntryBuffer() {
  return GTK_ENTRY_BUFFER(g_object_new(secret_entry_buffer_get_type(), nullptr));
}

}  // namespace gui
