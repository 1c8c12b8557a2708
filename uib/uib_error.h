// The one exception type of the UIB-style layer.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace uib {

// Raised for every failure of this layer: a client that cannot be loaded, an attach the client
// refused, parameters that cannot be sent as given. When the client reported the failure, the
// text is the client's own (one line per status entry) and ErrorCode() is its primary ISC code;
// when this layer refused before asking the client, ErrorCode() is 0.
class EUIBError : public std::runtime_error {
public:
  explicit EUIBError(const std::string& message, std::intptr_t errorCode = 0)
      : std::runtime_error(message), errorCode_(errorCode) {}

  std::intptr_t ErrorCode() const noexcept { return errorCode_; }

private:
  std::intptr_t errorCode_;
};

}  // namespace uib
