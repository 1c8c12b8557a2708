// How every layer reads settings text, so that the same text gets the same verdict everywhere:
// a stored definition's integers, a Params or Properties number, a name compared without regard
// to case.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace classes {

// The whole text as a decimal integer from minValue to maxValue; nothing for anything else
// (no blanks around it, no other base, no trailing text). GLib's strict parser decides.
std::optional<std::int64_t> ParseInteger(std::string_view text, std::int64_t minValue, std::int64_t maxValue);

// Equal but for the case of ASCII letters; other bytes compare as they stand, whatever the locale.
bool EqualIgnoringAsciiCase(std::string_view a, std::string_view b);

// The same rule as an order, for keys compared without regard to ASCII case.
struct LessIgnoringAsciiCase {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const;
};

}  // namespace classes
