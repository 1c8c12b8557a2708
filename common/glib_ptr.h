// Owning pointers for GLib objects.
#pragma once

#include <gio/gio.h>
#include <glib.h>

#include <memory>

namespace common {

struct GFreeDeleter {
  void operator()(void* p) const { g_free(p); }
};
struct GStrvDeleter {
  void operator()(gchar** p) const { g_strfreev(p); }
};
struct GKeyFileDeleter {
  void operator()(GKeyFile* p) const { g_key_file_free(p); }
};
struct GBytesDeleter {
  void operator()(GBytes* p) const { g_bytes_unref(p); }
};

using GCharPtr = std::unique_ptr<gchar, GFreeDeleter>;
using GStrvPtr = std::unique_ptr<gchar*, GStrvDeleter>;
using GKeyFilePtr = std::unique_ptr<GKeyFile, GKeyFileDeleter>;
using GBytesPtr = std::unique_ptr<GBytes, GBytesDeleter>;

// Collects a GError reported through a GError** out-parameter.
class ErrorSlot {
public:
  ErrorSlot() = default;
  // One owner frees the error: a copy would free it twice.
  ErrorSlot(const ErrorSlot&) = delete;
  ErrorSlot& operator=(const ErrorSlot&) = delete;
  GError** out() { return &raw_; }
  ~ErrorSlot() {
    if (raw_) g_error_free(raw_);
  }
  explicit operator bool() const { return raw_ != nullptr; }
  const char* message() const { return raw_ ? raw_->message : ""; }

private:
  GError* raw_ = nullptr;
};

}  // namespace common
