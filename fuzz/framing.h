// How one fuzzing input carries several messages of the socket pair, each of which the real
// socket (SOCK_SEQPACKET) delivers whole: a 32-bit length in the machine's order, then that many
// bytes; the last message takes what is left when its length says more.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace fbcc::fuzz {

inline std::vector<std::string_view> SplitMessages(std::string_view input) {
  std::vector<std::string_view> messages;
  while (input.size() >= sizeof(std::uint32_t)) {
    std::uint32_t length = 0;
    std::memcpy(&length, input.data(), sizeof length);
    input.remove_prefix(sizeof length);
    const std::size_t taken = length < input.size() ? length : input.size();
    messages.push_back(input.substr(0, taken));
    input.remove_prefix(taken);
  }
  return messages;
}

inline void AppendMessage(std::string& input, std::string_view message) {
  const auto length = static_cast<std::uint32_t>(message.size());
  input.append(reinterpret_cast<const char*>(&length), sizeof length);
  input.append(message);
}

// The lines of a Params or Properties list, one a line of the input.
inline std::vector<std::string_view> SplitLines(std::string_view input) {
  std::vector<std::string_view> lines;
  for (std::size_t start = 0; start <= input.size();) {
    const std::size_t end = input.find('\n', start);
    if (end == std::string_view::npos) {
      if (start < input.size()) lines.push_back(input.substr(start));
      break;
    }
    lines.push_back(input.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

}  // namespace fbcc::fuzz
