// The application's waiter for a client call (common/call_waiter.h): the windows stay served.
#include <glib-unix.h>
#include <gtk/gtk.h>

#include <chrono>

#include "common/call_waiter.h"
#include "common/time_bounds.h"
#include "gui/application.h"

namespace gui {

// While the program runs, a client call that waits for a server keeps the windows served, as a
// modal box does, until its answer comes or its deadline passes; and it is given up as soon as the
// program ends: nothing is open during a connect attempt, so nothing is lost. A call made once the
// program is ending gets a short grace, and the program then ends without it.
common::CallWait TApplication::waitForCall(int descriptor, common::CallDeadline deadline) {
  const bool ending = terminated_;
  // The call's own deadline: a call cut off at the end of the grace was given up, and says so.
  const common::CallDeadline callDeadline = deadline;
  if (ending) {
    const auto graceOver = std::chrono::steady_clock::now() + common::kEndingGrace;
    deadline = deadline ? std::min(*deadline, graceOver) : graceOver;
  }
  struct Wait {
    bool readable = false;
    bool woken = false;  // by the timer; the deadline itself may still be ahead
  } wait;
  const guint watch = g_unix_fd_add(
      descriptor, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR),
      [](gint, GIOCondition, gpointer state) -> gboolean {
        static_cast<Wait*>(state)->readable = true;
        return G_SOURCE_REMOVE;
      },
      &wait);
  guint timer = 0;
  const auto armTimer = [&] {
    wait.woken = false;
    timer = g_timeout_add(
        static_cast<guint>(common::NextSleep(*deadline).count()),
        [](gpointer state) -> gboolean {
          static_cast<Wait*>(state)->woken = true;
          return G_SOURCE_REMOVE;
        },
        &wait);
  };
  const auto deadlinePassed = [&] { return deadline && std::chrono::steady_clock::now() >= *deadline; };
  if (deadline) armTimer();
  while (!wait.readable) {
    if (wait.woken) {
      if (deadlinePassed()) break;
      armTimer();
    }
    if (ending) {
      // The event loop has ended: only GLib's sources are served, no window events.
      g_main_context_iteration(nullptr, TRUE);
    } else {
      if (terminated_) break;
      gtk_main_iteration_do(TRUE);
    }
  }
  if (!wait.readable) g_source_remove(watch);
  if (timer != 0 && !wait.woken) g_source_remove(timer);
  if (wait.readable) return common::CallWait::Ready;
  const bool callDeadlinePassed = callDeadline && std::chrono::steady_clock::now() >= *callDeadline;
  return callDeadlinePassed ? common::CallWait::DeadlinePassed : common::CallWait::GivenUp;
}

}  // namespace gui
