// Client calls that can block for long: an attach waits for a server that may never answer,
// or for a lock that a hung process holds.
//
// Such a call runs on a thread of its own while the calling thread waits: in the waiter that
// the application installed (the GUI layer's goes on serving the program's windows), or, without
// one, simply until the call finishes or its deadline passes. Once a call is back, its thread
// overwrites the stack frames it used: the client copies there what it was given, a parameter
// block with the password among it (see secret/secret.h). When the deadline passes, or the
// program ends, before the call finishes, the call is abandoned: it finishes on its own thread
// whenever the client lets it, and then undoes its own result there. A call without a deadline
// and without a waiter runs on the calling thread.
#pragma once

#include <chrono>
#include <functional>
#include <optional>

#include "classes/component.h"

namespace classes {

using CallDeadline = std::optional<std::chrono::steady_clock::time_point>;

struct BlockingCall {
  // The call. It must own, or share, everything it touches: an abandoned call outlives its
  // caller.
  std::function<void()> run;
  // Undoes what `run` achieved (closes the attachment it opened). Runs after an abandoned run
  // that did not throw, on the call's thread; may be empty.
  std::function<void()> discard;
  // The moment the caller stops waiting for the call; none: it waits as long as the program runs.
  CallDeadline deadline;
};

// Waits until `finished` returns true, and returns true; or returns false once `deadline` has
// passed or the waiter gives up because the program is ending. The call's thread wakes GLib's
// default main context when it finishes, so a waiter may sleep in that context between looks.
using CallWaiter = std::function<bool(const std::function<bool()>& finished, CallDeadline deadline)>;

// Installs the waiter; returns the previous one. Install and remove it on the thread that
// makes the calls.
CallWaiter SetCallWaiter(CallWaiter waiter);

// Runs the call and returns once it has finished, rethrowing what it threw. Throws
// EComponentError when the deadline passes or the waiter gives up first.
void RunBlockingCall(BlockingCall call);

// Abandoned calls that have not finished yet. While one is still blocked inside the Firebird
// client, the process must not run the client's exit-time shutdown or destroy the client's
// static objects under it: it has to end without them.
int AbandonedCallsRunning();

// For the end of the program: waits for the threads of abandoned calls that have finished to
// end, and returns true when no abandoned call is running any more (a normal exit is then safe),
// false when one still is. Never waits for a call that is still running.
bool SettleAbandonedCalls();

}  // namespace classes
