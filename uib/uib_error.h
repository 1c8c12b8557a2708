// The one exception type of the UIB-style layer.
#pragma once

#include <string>

#include "hostlink/failure.h"

namespace uib {

// Raised for every failure of this layer, with its kind (hostlink::FailureKind): settings this
// layer refuses before asking the client (ErrorCode() 0), and whatever the client or its host met,
// as they met it (for an attach the client refused, its own text, one line per status entry, and
// its primary ISC code).
class EUIBError : public hostlink::EFailure {
public:
  explicit EUIBError(const std::string& text) : EFailure(hostlink::FailureKind::SettingsRefused, text) {}
  explicit EUIBError(const hostlink::EFailure& failure) : EFailure(failure) {}
};

}  // namespace uib
