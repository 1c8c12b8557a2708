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
#include "secret/secret.h"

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
};

// The threads that run the calls. One that finished its call waits for the next one: the client
// keeps state per thread, and setting that up anew for every attach would cost more than the
// hand-over. A thread whose call was abandoned stays with that call and ends after it.
struct Worker {
  std::thread thread;
  std::mutex mutex;
  std::condition_variable wake;
  std::shared_ptr<CallState> job;  // the call handed over, until the thread takes it
  std::atomic<bool> exited{false};
};

struct Workers {
  std::mutex mutex;
  Worker* idle = nullptr;                    // waiting for a call
  std::vector<std::unique_ptr<Worker>> all;  // joined only once exited
  std::atomic<int> abandonedRunning{0};
};

// Never destroyed: the idle thread waits in it until the process ends.
Workers& workers() {
  static auto* instance = new Workers();
  return *instance;
}

// Joins the threads that have ended (their last steps are done, so this waits for nothing) and
// forgets them. Call with the pool's mutex held.
void joinExited(Workers& pool) {
  std::erase_if(pool.all, [](const std::unique_ptr<Worker>& w) {
    if (!w->exited) return false;
    w->thread.join();
    return true;
  });
}

enum class AfterCall { WaitForTheNext, End, EndAbandoned };

// Runs one call, and says what the thread does next.
AfterCall work(Worker& self, const std::shared_ptr<CallState>& state) {
  try {
    state->call.run();
  } catch (...) {
    state->error = std::current_exception();
  }
  // The client copies the parameter block it is given, the password in it, onto this thread's
  // stack; every attach runs here, so this is the one place that needs the wipe.
  secret::WipeStack();
  {
    std::lock_guard lock(state->mutex);
    if (!state->abandoned) {
      // Offered for the next call before the caller can see this one finished and make one;
      // not needed when another thread is waiting already.
      bool offered = false;
      {
        std::lock_guard workersLock(workers().mutex);
        if (!workers().idle) {
          workers().idle = &self;
          offered = true;
        }
      }
      state->finished = true;
      state->finishedChanged.notify_all();
      g_main_context_wakeup(nullptr);
      return offered ? AfterCall::WaitForTheNext : AfterCall::End;
    }
    state->finished = true;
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
  return AfterCall::EndAbandoned;
}

void serve(Worker& self) {
  AfterCall next = AfterCall::WaitForTheNext;
  while (next == AfterCall::WaitForTheNext) {
    std::shared_ptr<CallState> job;
    {
      std::unique_lock lock(self.mutex);
      self.wake.wait(lock, [&] { return self.job != nullptr; });
      job = std::move(self.job);
    }
    next = work(self, job);
  }
  self.exited = true;
  if (next == AfterCall::EndAbandoned) --workers().abandonedRunning;
}

// Hands the call to the waiting thread, or to a new one. Process signals stay with the thread
// that serves them: call threads block them all.
void start(const std::shared_ptr<CallState>& state) {
  Workers& pool = workers();
  Worker* worker = nullptr;
  {
    std::lock_guard lock(pool.mutex);
    worker = std::exchange(pool.idle, nullptr);
    joinExited(pool);
    if (!worker) {
      worker = pool.all.emplace_back(std::make_unique<Worker>()).get();
      sigset_t all;
      sigset_t previous;
      sigfillset(&all);
      pthread_sigmask(SIG_SETMASK, &all, &previous);
      worker->thread = std::thread([worker] { serve(*worker); });
      pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    }
  }
  {
    std::lock_guard lock(worker->mutex);
    worker->job = state;
  }
  worker->wake.notify_one();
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
  start(state);
  const bool finished =
      wait ? wait([&state] { return state->finished.load(); }, deadline) : waitPlainly(*state, deadline);
  if (!finished) {
    std::lock_guard lock(state->mutex);
    if (!state->finished) {
      state->abandoned = true;
      ++workers().abandonedRunning;
      const bool timedOut = deadline && std::chrono::steady_clock::now() >= *deadline;
      throw EComponentError(timedOut ? "The client gave no answer within the time allowed; the call was abandoned"
                                     : "The call was abandoned before it finished: the program is ending");
    }
  }
  if (state->error) std::rethrow_exception(state->error);
}

int AbandonedCallsRunning() {
  return workers().abandonedRunning.load();
}

bool SettleAbandonedCalls() {
  Workers& pool = workers();
  std::lock_guard lock(pool.mutex);
  joinExited(pool);
  return pool.abandonedRunning == 0;
}

}  // namespace classes
