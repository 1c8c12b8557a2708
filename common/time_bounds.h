// How long the program waits for anything: every bound in one place.
#pragma once

#include <chrono>
#include <cstdint>

namespace common {

// An attach waits this long for a server that does not answer (isc_dpb_connect_timeout, unless
// the settings name their own): the client's own 180 s is far too long for a user at a window.
inline constexpr std::chrono::seconds kAttachBound{15};

// The program gives up on an attach only this long after its bound, so that the client's own
// timeout, which also closes its socket, comes first where it applies.
inline constexpr std::chrono::milliseconds kVerdictMargin{500};

// A detach, and every other call on an open attachment (a transaction's start or commit), waits
// for the same server as an attach does, so it gets the same time.
inline constexpr std::chrono::milliseconds kAttachmentCallBound = kAttachBound + kVerdictMargin;

// A call made once the program is ending (the detach on the way out): a server that answered
// the attach answers a detach in far less, and the user has asked the program to go.
inline constexpr std::chrono::milliseconds kEndingGrace{500};

// A client host sent SIGKILL is waited for this long at most. The kernel ends a process within
// milliseconds, unless a call of the process is in a state it cannot interrupt (a read that a file
// system never answers): the program does not hang behind it, and a verdict given at its deadline
// comes barely later.
inline constexpr std::chrono::milliseconds kHostEndBound{200};

// The longest connect_timeout a Firebird client counts correctly: it counts it in milliseconds in
// 32 bits, so a named bound beyond this would make it give up after the remainder (4294968 s after
// 0.7 s). It is what the client is told for any longer bound; the program waits for the named one.
inline constexpr std::int64_t kLongestClientTimeoutSeconds = 4294967;

// The one rule for the bound an attach runs under, given the seconds that the connection's settings
// name (connect_timeout), 0 where they name none. A bound of 0 or less names none: Firebird's client
// told 0 waits no time at all for the server's first answer and gives up at once, which nobody
// waiting at a window for a verdict means, so it gets kAttachBound, as a connection that names
// nothing does. Both what the client is told (ClientConnectTimeout) and when the program stops
// waiting (AttachDeadline) follow from this.
inline std::chrono::seconds AttachBound(std::int64_t namedSeconds) {
  return namedSeconds > 0 ? std::chrono::seconds(namedSeconds) : std::chrono::seconds(kAttachBound);
}

// The connect_timeout the client is told for an attach under `bound`.
inline std::int64_t ClientConnectTimeout(std::chrono::seconds bound) {
  return bound.count() < kLongestClientTimeoutSeconds ? bound.count() : kLongestClientTimeoutSeconds;
}

// When the program stops waiting for an attach under `bound` that started at `started`.
inline std::chrono::steady_clock::time_point AttachDeadline(std::chrono::steady_clock::time_point started,
                                                            std::chrono::seconds bound) {
  return started + bound + kVerdictMargin;
}

// An attach's timing, from the seconds its settings name (0 for none) and when it started.
struct AttachTiming {
  std::int64_t clientConnectTimeout;               // what the client is told
  std::chrono::steady_clock::time_point deadline;  // when the program stops waiting
};

inline AttachTiming TimeAttach(std::chrono::steady_clock::time_point started, std::int64_t namedSeconds) {
  const std::chrono::seconds bound = AttachBound(namedSeconds);
  return {ClientConnectTimeout(bound), AttachDeadline(started, bound)};
}

// When the program stops waiting for a call on an open attachment that starts now.
inline std::chrono::steady_clock::time_point AttachmentCallDeadline() {
  return std::chrono::steady_clock::now() + kAttachmentCallBound;
}

}  // namespace common
