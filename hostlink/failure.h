// What went wrong with a call into a Firebird client, by kind, from where it happened to whoever
// reads it: each layer raises its own exception type, and every one of them carries this.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace hostlink {

enum class FailureKind {
  SettingsRefused,  // a layer refused its own settings before any client was asked
  ClientNotLoaded,  // the client library could not be loaded, or is no Firebird client
  ClientRefused,    // the client refused the call: the text is its own, ErrorCode() its primary ISC code
  RequestRefused,   // what was asked cannot be done as things stand (no attachment, an empty database
                    // name, a request longer than a message); the host is as it was, though an
                    // attempt that meets this ends its host as any failed attempt does
  HostLost,         // the host could not be started, ended, or broke the protocol
  BoundPassed,      // no answer came within the call's bound: the host was ended
  ProgramEnding,    // the program is ending: the call was given up and the host ended
};

// The text is for tests and callers that log it; the check never shows it.
class EFailure : public std::runtime_error {
public:
  EFailure(FailureKind kind, const std::string& text, std::intptr_t errorCode = 0)
      : std::runtime_error(text), kind_(kind), errorCode_(errorCode) {}

  FailureKind Kind() const noexcept { return kind_; }
  // The client's primary ISC code for ClientRefused; 0 otherwise.
  std::intptr_t ErrorCode() const noexcept { return errorCode_; }
  // The host ended with the failure, and took with it whatever it held open.
  bool EndedTheHost() const noexcept {
    return kind_ == FailureKind::HostLost || kind_ == FailureKind::BoundPassed || kind_ == FailureKind::ProgramEnding;
  }

private:
  FailureKind kind_;
  std::intptr_t errorCode_;
};

// The link's own exception type; each component turns it into its own (MapHostError).
class EHostError : public EFailure {
public:
  using EFailure::EFailure;
};

// Runs `call`; an EHostError comes out as the layer's own error type, of the same kind.
template <class LayerError, class Call>
decltype(auto) MapHostError(Call&& call) {
  try {
    return call();
  } catch (const EHostError& e) {
    throw LayerError(e);
  }
}

}  // namespace hostlink
