#include "classes/blocking_call.h"

#include <glib.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "classes/component.h"

namespace classes {

namespace {

CallWaiter& waiter() {
  static CallWaiter instance;
  return instance;
}

std::atomic<int> abandonedRunning{0};

struct CallState {
  explicit CallState(BlockingCall c) : call(std::move(c)) {}

  BlockingCall call;
  std::exception_ptr error;
  std::atomic<bool> finished{false};
  std::mutex mutex;  // orders `finished` against `abandoned`
  bool abandoned = false;
};

void work(const std::shared_ptr<CallState>& state) {
  try {
    state->call.run();
  } catch (...) {
    state->error = std::current_exception();
  }
  bool abandoned = false;
  {
    std::lock_guard lock(state->mutex);
    state->finished = true;
    abandoned = state->abandoned;
  }
  if (!abandoned) {
    g_main_context_wakeup(nullptr);
    return;
  }
  if (!state->error && state->call.discard) {
    try {
      state->call.discard();
    } catch (...) {
      // Nobody waits for this call any more; the process is ending.
    }
  }
  --abandonedRunning;
}

// Process signals stay with the thread that serves them: the call's thread blocks them all.
std::thread startWithSignalsBlocked(std::shared_ptr<CallState> state) {
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  struct RestoreMask {
    sigset_t* mask;
    ~RestoreMask() { pthread_sigmask(SIG_SETMASK, mask, nullptr); }
  } restore{&previous};
  return std::thread([state = std::move(state)] { work(state); });
}

}  // namespace

CallWaiter SetCallWaiter(CallWaiter next) {
  return std::exchange(waiter(), std::move(next));
}

void RunBlockingCall(BlockingCall call) {
  const CallWaiter wait = waiter();
  if (!wait) {
    call.run();
    return;
  }
  auto state = std::make_shared<CallState>(std::move(call));
  std::thread worker = startWithSignalsBlocked(state);
  if (!wait([&state] { return state->finished.load(); })) {
    std::lock_guard lock(state->mutex);
    if (!state->finished) {
      state->abandoned = true;
      ++abandonedRunning;
      worker.detach();
      throw EComponentError("The call was abandoned before it finished: the program is ending");
    }
  }
  worker.join();
  if (state->error) std::rethrow_exception(state->error);
}

int AbandonedCallsRunning() {
  return abandonedRunning.load();
}

}  // namespace classes
