/*
 * Waits for a descriptor to become readable, until an optional deadline. WaitForCall() leaves the
 * wait to the installed waiter; without one it sleeps in poll(), in rounds no longer than
 * NextSleep() allows.
 */
#include "common/call_waiter.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <utility>

namespace common {

namespace {

CallWaiter& installed() {
  static CallWaiter instance;
  return instance;
}

CallWait pollForCall(int descriptor, CallDeadline deadline) {
  for (;;) {
    int timeout = -1;
    if (deadline) {
      // A poll() that timed out comes back here, and the clock decides whether the deadline has
      // passed or another round is due.
      if (std::chrono::steady_clock::now() >= *deadline) return CallWait::DeadlinePassed;
      timeout = static_cast<int>(NextSleep(*deadline).count());
    }
    pollfd watched{descriptor, POLLIN, 0};
    const int ready = poll(&watched, 1, timeout);
    // An error other than a signal is left for the read that follows to tell.
    if (ready > 0 || (ready < 0 && errno != EINTR)) return CallWait::Ready;
  }
}

}  // namespace

CallWaiter SetCallWaiter(CallWaiter next) {
  return std::exchange(installed(), std::move(next));
}

CallWait WaitForCall(int descriptor, CallDeadline deadline) {
  if (const CallWaiter& waiter = installed()) return waiter(descriptor, deadline);
  return pollForCall(descriptor, deadline);
}

std::chrono::milliseconds NextSleep(std::chrono::steady_clock::time_point deadline) {
  // Rounding up makes 0.3 ms a sleep of 1 ms, where 0 would keep the loop spinning.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return std::clamp(left, std::chrono::milliseconds(0), std::chrono::milliseconds(INT_MAX));
}

}  // namespace common
