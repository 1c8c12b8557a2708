#include "common/settings_text.h"

#include <glib.h>

#include <algorithm>
#include <cstdlib>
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

SettingsLines::NameValue SettingsLines::Split(std::size_t index, std::string_view line) const {
  const auto equals = line.find('=');
  if (equals == std::string_view::npos) Refuse(index, "it has no \"=\"; each line must read name=value");
  if (equals == 0) Refuse(index, "it has no parameter name before \"=\"");
  return {line.substr(0, equals), line.substr(equals + 1)};
}

void SettingsLines::RequireFirst(std::size_t index, const void* setting, std::string_view name) {
  if (std::find(seen_.begin(), seen_.end(), setting) != seen_.end())
    Refuse(index, std::string(name) + " is already given on an earlier line");
  seen_.push_back(setting);
}

std::int64_t SettingsLines::Number(std::size_t index, std::string_view name, std::string_view value,
                                   std::int64_t minValue, std::int64_t maxValue) const {
  const auto number = ParseInteger(value, minValue, maxValue);
  if (!number) {
    Refuse(index, std::string(name) + " must be a whole number from " + std::to_string(minValue) + " to " +
                      std::to_string(maxValue));
  }
  return *number;
}

void SettingsLines::Refuse(std::size_t index, const std::string& reason) const {
  raise_(list_ + " line " + std::to_string(index + 1) + ": " + reason);
  std::abort();  // `raise` throws
}

}  // namespace common
