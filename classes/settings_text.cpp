#include "classes/settings_text.h"

#include <glib.h>

#include <algorithm>
#include <string>

namespace classes {

namespace {
// g_ascii_strncasecmp over the common length, then the shorter first.
int compareIgnoringAsciiCase(std::string_view a, std::string_view b) {
  // An empty view may have no data at all, which GLib refuses with a warning.
  if (const std::size_t common = std::min(a.size(), b.size()); common > 0) {
    if (const int order = g_ascii_strncasecmp(a.data(), b.data(), common); order != 0) return order;
  }
  return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}
}  // namespace

std::optional<std::int64_t> ParseInteger(std::string_view text, std::int64_t minValue, std::int64_t maxValue) {
  // GLib reads up to a NUL; one inside the text would hide what follows it.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string terminated(text);
  gint64 number = 0;
  if (!g_ascii_string_to_signed(terminated.c_str(), 10, minValue, maxValue, &number, nullptr)) return std::nullopt;
  return number;
}

bool EqualIgnoringAsciiCase(std::string_view a, std::string_view b) {
  return compareIgnoringAsciiCase(a, b) == 0;
}

bool LessIgnoringAsciiCase::operator()(std::string_view a, std::string_view b) const {
  return compareIgnoringAsciiCase(a, b) < 0;
}

}  // namespace classes
