// Waiting for an answer that may take long: a client call made in the client host waits for a
// server that may never answer, or for a lock that a hung process holds.
//
// The application may install a waiter that goes on serving the program's windows meanwhile (the
// GUI layer's runs its main loop, as a modal box does). Whoever waits must be woken through GLib's
// default main context (a source on the socket the answer comes from), so that such a waiter can
// sleep there between looks.
#pragma once

#include <chrono>
#include <functional>
#include <optional>

namespace classes {

// The moment the caller stops waiting; none: it waits as long as the program runs.
using CallDeadline = std::optional<std::chrono::steady_clock::time_point>;

// Waits until `finished` returns true, and returns true; or returns false once `deadline` has
// passed or the waiter gives up because the program is ending.
using CallWaiter = std::function<bool(const std::function<bool()>& finished, CallDeadline deadline)>;

// Installs the waiter; returns the previous one. Install and remove it on the thread that waits.
CallWaiter SetCallWaiter(CallWaiter waiter);

// The waiter installed, or an empty function: the caller then waits in its own way.
const CallWaiter& InstalledCallWaiter();

}  // namespace classes
