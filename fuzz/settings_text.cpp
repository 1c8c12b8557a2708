// The settings text every layer reads alike (common/settings_text.h): integers within bounds,
// and names compared without regard to ASCII case. The input's first 16 bytes are the bounds of
// the integer; the rest is split at its first NUL into the integer's text and a second name.
#include "common/settings_text.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::int64_t bounds[2] = {0, 0};
  if (size < sizeof bounds) return 0;
  std::memcpy(bounds, data, sizeof bounds);
  const std::string_view rest(reinterpret_cast<const char*>(data) + sizeof bounds, size - sizeof bounds);
  const std::size_t split = rest.find('\0');
  const std::string_view text = rest.substr(0, split);
  const std::string_view other = split == std::string_view::npos ? std::string_view() : rest.substr(split + 1);

  if (const auto number = common::ParseInteger(text, bounds[0], bounds[1])) {
    // Only a number within the bounds is taken, and its plain decimal form reads as itself.
    if (*number < bounds[0] || *number > bounds[1]) __builtin_trap();
    if (common::ParseInteger(std::to_string(*number), bounds[0], bounds[1]) != number) __builtin_trap();
  }

  // Equality is symmetric and reflexive, and is byte equality once ASCII letters are lowered,
  // whatever the other bytes are.
  const auto lowered = [](std::string_view name) {
    std::string lower(name);
    for (char& c : lower) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return lower;
  };
  const bool equal = common::EqualIgnoringAsciiCase(text, other);
  if (equal != common::EqualIgnoringAsciiCase(other, text)) __builtin_trap();
  if (!common::EqualIgnoringAsciiCase(text, text)) __builtin_trap();
  if (equal != (lowered(text) == lowered(other))) __builtin_trap();
  return 0;
}
