// Waiting for an answer that may take long: a client call made in the client host waits for a
// server that may never answer, or for a lock that a hung process holds.
//
// A waiter is told what it waits for: a descriptor that becomes readable when the answer (or the
// answering process's end) is there, and the moment to stop waiting. The application may install
// one that goes on serving the program's windows meanwhile (the GUI layer's runs its main loop, as
// a modal box does); without one, the caller's thread sleeps in poll().
#pragma once

#include <chrono>
#include <functional>
#include <optional>

namespace common {

// The moment the caller stops waiting; none: it waits as long as the program runs.
using CallDeadline = std::optional<std::chrono::steady_clock::time_point>;

enum class CallWait {
  Ready,           // the descriptor is readable
  DeadlinePassed,  // and it is not
  GivenUp,         // the program is ending, and the waiter would not wait for it any longer
};

// Waits until `descriptor` is readable or `deadline` has passed, whichever comes first.
using CallWaiter = std::function<CallWait(int descriptor, CallDeadline deadline)>;

// Installs the waiter; returns the previous one. Install and remove it on the thread that waits.
CallWaiter SetCallWaiter(CallWaiter waiter);

// Waits with the installed waiter, or in poll() where none is installed.
CallWait WaitForCall(int descriptor, CallDeadline deadline);

// How long a single sleep of a waiter may be: a deadline further off (a bound named in the settings
// may be up to INT32_MAX seconds) is waited for in several. Both poll() and GLib's timeouts take
// their time in milliseconds as 32 bits.
std::chrono::milliseconds NextSleep(std::chrono::steady_clock::time_point deadline);

}  // namespace common
