#include "common/settings_text.h"

#include <glib.h>

#include <algorithm>
#include <string>

namespace common {

std::optional<std::int64_t> ParseInteger(std::string_view text, std::int64_t minValue, std::int64_t maxValue) {
  // GLib reads up to a NUL; one inside the text would hide what follows it.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string terminated(text);
  gint64 number = 0;
  if (!g_ascii_string_to_signed(terminated.c_str(), 10, minValue, maxValue, &number, nullptr)) return std::nullopt;
  return number;
}

bool EqualIgnoringAsciiCase(std::string_view a, std::string_view b) {
  // Byte by byte, so that a NUL inside a name ends nothing.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return g_ascii_tolower(x) == g_ascii_tolower(y); });
}

}  // namespace common
