// How every layer reads settings text, so that the same text gets the same verdict everywhere:
// a stored definition's integers, a Params or Properties line taken apart and its number read, a
// name compared without regard to case. (Which lines a list skips is each layer's own: Properties
// skips blank lines, Params refuses them.)
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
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
class SettingsLines {
public:
  // `list` names the list in a refusal ("Params line 2: ..."); `raise` throws the layer's error
  // with the refusal's text.
  SettingsLines(std::string_view list, std::function<void(const std::string&)> raise)
      : list_(list), raise_(std::move(raise)) {}

  struct NameValue {
    std::string_view name;
    std::string_view value;
  };
  // Line `index` (from 0) taken apart at its first "="; refused without one, or without a name.
  NameValue Split(std::size_t index, std::string_view line) const;
  // Refuses line `index` where an earlier line named the same setting (`setting` stands for it).
  void RequireFirst(std::size_t index, const void* setting, std::string_view name);
  // The value as a whole number from minValue to maxValue; refused otherwise.
  std::int64_t Number(std::size_t index, std::string_view name, std::string_view value, std::int64_t minValue,
                      std::int64_t maxValue) const;
  [[noreturn]] void Refuse(std::size_t index, const std::string& reason) const;

private:
  std::string list_;
  std::function<void(const std::string&)> raise_;
  std::vector<const void*> seen_;
};

}  // namespace common
