// Client calls that can block for long: an attach waits for a server that may never answer.
//
// Where the application has installed a waiter (the GUI layer does), such a call runs on a
// thread of its own while the calling thread waits in the waiter, which goes on serving the
// program's windows. When the program ends before the call does, the waiter gives up and the
// call is abandoned: it finishes on its own thread whenever the client lets it, and then undoes
// its own result there. Without a waiter the call simply runs on the calling thread.
#pragma once

#include <functional>

#include "classes/component.h"

namespace classes {

struct BlockingCall {
  // The call. It must own, or share, everything it touches: an abandoned call outlives its
  // caller.
  std::function<void()> run;
  // Undoes what `run` achieved (closes the attachment it opened). Runs after an abandoned run
  // that did not throw, on the call's thread; may be empty.
  std::function<void()> discard;
};

// Waits until `finished` returns true, and returns true; or returns false once it gives up
// because the program is ending. The call's thread wakes GLib's default main context when it
// finishes, so a waiter may sleep in that context between looks.
using CallWaiter = std::function<bool(const std::function<bool()>& finished)>;

// Installs the waiter; returns the previous one. Install and remove it on the thread that
// makes the calls.
CallWaiter SetCallWaiter(CallWaiter waiter);

// Runs the call and returns once it has finished, rethrowing what it threw. Throws
// EComponentError when the waiter gives up first.
void RunBlockingCall(BlockingCall call);

// Abandoned calls that have not finished yet. While one is still blocked inside the Firebird
// client, the process must not run the client's exit-time shutdown or destroy the client's
// static objects under it: it has to end without them.
int AbandonedCallsRunning();

}  // namespace classes
