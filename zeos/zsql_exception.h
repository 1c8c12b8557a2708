// The one exception type of the Zeos-style layer.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace zeos {

// Every failure of a connection, a driver or the driver registry. For errors reported by the
// client library, what() is the client's own formatted text and ErrorCode() its primary ISC
// code (for example isc_login); errors found by this layer itself carry code 0.
class EZSQLException : public std::runtime_error {
public:
  explicit EZSQLException(const std::string& message, std::intptr_t errorCode = 0)
      : std::runtime_error(message), errorCode_(errorCode) {}

  std::intptr_t ErrorCode() const { return errorCode_; }

private:
  std::intptr_t errorCode_;
};

}  // namespace zeos
