#include "classes/blocking_call.h"

#include <glib.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "classes/component.h"

namespace classes {

namespace {

CallWaiter& waiter() {
  static CallWaiter instance;
  return instance;
}

struct CallState {
  explicit CallState(BlockingCall c) : call(std::move(c)) {}

  BlockingCall call;
  std::exception_ptr error;
  std::atomic<bool> finished{false};
  std::mutex mutex;  // orders `finished` against `abandoned`
  std::condition_variable finishedChanged;
  bool abandoned = false;
  // Set as the last thing the abandoned call's thread does: joining it then waits for nothing.
  std::atomic<bool> threadDone{false};
};

// The threads of abandoned calls, kept so that the end of the program can join the finished ones
// instead of racing their last steps. Never destroyed: an exit handler may still look at it.
struct AbandonedThreads {
  std::mutex mutex;
  std::vector<std::pair<std::thread, std::shared_ptr<CallState>>> threads;
  std::atomic<int> running{0};
};

AbandonedThreads& abandoned() {
  static auto* instance = new AbandonedThreads();
  return *instance;
}

void work(const std::shared_ptr<CallState>& state) {
  try {
    state->call.run();
  } catch (...) {
    state->error = std::current_exception();
  }
  bool wasAbandoned = false;
  {
    std::lock_guard lock(state->mutex);
    state->finished = true;
    wasAbandoned = state->abandoned;
  }
  if (!wasAbandoned) {
    state->finishedChanged.notify_all();
    g_main_context_wakeup(nullptr);
    return;
  }
  if (!state->error && state->call.discard) {
    try {
      state->call.discard();
    } catch (...) {
      // Nobody waits for this call any more.
    }
  }
  // What the call holds (a status, a provider reference) is released into the client here, on
  // this thread, before the program can count the call as ended.
  state->call = {};
  --abandoned().running;
  state->threadDone = true;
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

// Without a waiter of the application's, the calling thread just sleeps until the call
// finishes or the deadline passes.
bool waitPlainly(CallState& state, CallDeadline deadline) {
  std::unique_lock lock(state.mutex);
  auto finished = [&] { return state.finished.load(); };
  if (!deadline) {
    state.finishedChanged.wait(lock, finished);
    return true;
  }
  return state.finishedChanged.wait_until(lock, *deadline, finished);
}

}  // namespace

CallWaiter SetCallWaiter(CallWaiter next) {
  return std::exchange(waiter(), std::move(next));
}

void RunBlockingCall(BlockingCall call) {
  const CallWaiter wait = waiter();
  if (!wait && !call.deadline) {
    call.run();
    return;
  }
  const CallDeadline deadline = call.deadline;
  auto state = std::make_shared<CallState>(std::move(call));
  std::thread worker = startWithSignalsBlocked(state);
  const bool finished =
      wait ? wait([&state] { return state->finished.load(); }, deadline) : waitPlainly(*state, deadline);
  if (!finished) {
    std::lock_guard lock(state->mutex);
    if (!state->finished) {
      state->abandoned = true;
      AbandonedThreads& threads = abandoned();
      ++threads.running;
      {
        std::lock_guard threadsLock(threads.mutex);
        threads.threads.emplace_back(std::move(worker), state);
      }
      const bool timedOut = deadline && std::chrono::steady_clock::now() >= *deadline;
      throw EComponentError(timedOut ? "The client gave no answer within the time allowed; the call was abandoned"
                                     : "The call was abandoned before it finished: the program is ending");
    }
  }
  worker.join();
  if (state->error) std::rethrow_exception(state->error);
}

int AbandonedCallsRunning() {
  return abandoned().running.load();
}

bool SettleAbandonedCalls() {
  AbandonedThreads& threads = abandoned();
  std::lock_guard lock(threads.mutex);
  std::erase_if(threads.threads, [](auto& entry) {
    if (!entry.second->threadDone) return false;
    entry.first.join();
    return true;
  });
  return threads.threads.empty();
}

}  // namespace classes
