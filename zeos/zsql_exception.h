// The one exception type of the Zeos-style layer.
#pragma once

#include <string>

#include "hostlink/failure.h"

namespace zeos {

// Every failure of a connection or its driver, or of a protocol without one, with its kind
// (hostlink::FailureKind). For errors reported by the client library, what() is the client's
// own formatted text and ErrorCode() its primary ISC code (for example isc_login); errors found
// by this layer itself carry code 0.
class EZSQLException : public hostlink::EFailure {
public:
  // Settings this layer refuses before any client is asked.
  explicit EZSQLException(const std::string& text) : EFailure(hostlink::FailureKind::SettingsRefused, text) {}
  EZSQLException(hostlink::FailureKind kind, const std::string& text) : EFailure(kind, text) {}
  explicit EZSQLException(const hostlink::EFailure& failure) : EFailure(failure) {}
};

}  // namespace zeos
