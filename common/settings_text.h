// How every layer reads settings text, so that the same text gets the same verdict everywhere:
// a stored definition's integers, a Params or Properties line taken apart and its number read, a
// name compared without regard to case. (Which lines a list skips is each layer's own: Properties
// skips blank lines, Params refuses them.)
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace common {

// The whole text as a decimal integer from minValue to maxValue; nothing for anything else
// (no blanks around it, no other base, no trailing text). GLib's strict parser decides.
std::optional<std::int64_t> ParseInteger(std::string_view text, std::int64_t minValue, std::int64_t maxValue);

// Equal but for the case of ASCII letters; other bytes compare as they stand, whatever the locale.
bool EqualIgnoringAsciiCase(std::string_view a, std::string_view b);

// How a layer reads its list of "name=value" settings lines (UIB's Params, Zeos's Properties),
// with the same rules and words in each. Neither a line nor a value is ever quoted in a refusal: a
// mistyped line may well be a password; the line's number and a known name say where the fault is.
template <class Error>
class SettingsLines {
public:
  // `list` names the list in a refusal ("Params line 2: ..."); a refusal throws the layer's
  // `Error` with its text.
  explicit SettingsLines(std::string_view list) : list_(list) {}

  struct NameValue {
    std::string_view name;
    std::string_view value;
  };
  // Line `index` (from 0) taken apart at its first "="; refused without one, or without a name.
  NameValue Split(std::size_t index, std::string_view line) const {
    const auto equals = line.find('=');
    if (equals == std::string_view::npos) Refuse(index, "it has no \"=\"; each line must read name=value");
    if (equals == 0) Refuse(index, "it has no parameter name before \"=\"");
    return {line.substr(0, equals), line.substr(equals + 1)};
  }
  // Refuses line `index` where an earlier line named the same setting (`setting` stands for it).
  void RequireFirst(std::size_t index, const void* setting, std::string_view name) {
    for (const void* seen : seen_) {
      if (seen == setting) Refuse(index, std::string(name) + " is already given on an earlier line");
    }
    seen_.push_back(setting);
  }
  // The value as a whole number from minValue to maxValue; refused otherwise.
  std::int64_t Number(std::size_t index, std::string_view name, std::string_view value, std::int64_t minValue,
                      std::int64_t maxValue) const {
    const auto number = ParseInteger(value, minValue, maxValue);
    if (!number) {
      Refuse(index, std::string(name) + " must be a whole number from " + std::to_string(minValue) + " to " +
                        std::to_string(maxValue));
    }
    return *number;
  }
  [[noreturn]] void Refuse(std::size_t index, const std::string& reason) const {
    throw Error(list_ + " line " + std::to_string(index + 1) + ": " + reason);
  }

private:
  std::string list_;
  std::vector<const void*> seen_;
};

}  // namespace common
