// Client calls that may block: run on a thread of their own while the caller waits in GLib's
// main context, or given up when the program ends.
#include "classes/blocking_call.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <stdexcept>
#include <thread>

namespace {

using namespace std::chrono_literals;

// Installs a waiter for one test: it sleeps in the default main context until the call wakes it,
// or gives up at once when `giveUp` is set.
class ScopedWaiter {
public:
  explicit ScopedWaiter(bool giveUp = false)
      : previous_(classes::SetCallWaiter([giveUp](const std::function<bool()>& finished, classes::CallDeadline) {
          if (giveUp) return false;
          while (!finished()) g_main_context_iteration(nullptr, TRUE);
          return true;
        })) {}
  ~ScopedWaiter() { classes::SetCallWaiter(previous_); }

private:
  classes::CallWaiter previous_;
};

// Lets a test hold a call inside `run` until it opens the gate.
class Gate {
public:
  void open() { opened_.set_value(); }
  void pass() { gate_.wait(); }

private:
  std::promise<void> opened_;
  std::shared_future<void> gate_ = opened_.get_future().share();
};

TEST(BlockingCall, WithoutAWaiterRunsOnTheCallingThread) {
  std::thread::id ranOn;
  classes::RunBlockingCall({.run = [&] { ranOn = std::this_thread::get_id(); }, .discard = {}});
  EXPECT_EQ(ranOn, std::this_thread::get_id());
}

TEST(BlockingCall, WithAWaiterRunsOnAThreadOfItsOwnAndPassesItsFailureOn) {
  ScopedWaiter waiter;
  std::thread::id ranOn;
  classes::RunBlockingCall({.run =
                                [&] {
                                  std::this_thread::sleep_for(50ms);  // the waiter must sleep until woken
                                  ranOn = std::this_thread::get_id();
                                },
                            .discard = {}});
  EXPECT_NE(ranOn, std::this_thread::get_id());
  EXPECT_THROW(classes::RunBlockingCall({.run = [] { throw std::runtime_error("refused"); }, .discard = {}}),
               std::runtime_error);
}

struct AbandonCase {
  const char* label;
  bool byDeadline;  // else the waiter gives up, as when the program ends
  bool callFails;
  bool discardRuns;
};

void PrintTo(const AbandonCase& c, std::ostream* os) {
  *os << c.label;
}

class AbandonedCall : public ::testing::TestWithParam<AbandonCase> {};

TEST_P(AbandonedCall, FinishesOnItsOwnAndUndoesOnlyWhatSucceeded) {
  const AbandonCase& c = GetParam();
  std::optional<ScopedWaiter> waiter;
  classes::CallDeadline deadline;
  if (c.byDeadline) {
    deadline = std::chrono::steady_clock::now() + 200ms;  // and no waiter: the caller just sleeps
  } else {
    waiter.emplace(/*giveUp=*/true);
  }
  auto gate = std::make_shared<Gate>();
  auto discarded = std::make_shared<std::promise<void>>();
  auto discardedFuture = discarded->get_future();
  auto finished = std::make_shared<std::atomic<bool>>(false);

  EXPECT_THROW(classes::RunBlockingCall({.run =
                                             [gate, finished, fails = c.callFails] {
                                               gate->pass();
                                               finished->store(true);
                                               if (fails) throw std::runtime_error("refused");
                                             },
                                         .discard = [discarded] { discarded->set_value(); },
                                         .deadline = deadline}),
               classes::EComponentError);
  if (deadline) {
    EXPECT_GE(std::chrono::steady_clock::now(), *deadline);
  }
  EXPECT_EQ(classes::AbandonedCallsRunning(), 1);
  EXPECT_FALSE(classes::SettleAbandonedCalls()) << "a call still running is never waited for";

  gate->open();
  const bool discardRan = discardedFuture.wait_for(c.discardRuns ? 10s : 500ms) == std::future_status::ready;
  EXPECT_EQ(discardRan, c.discardRuns);
  for (int i = 0; i < 200 && classes::AbandonedCallsRunning() != 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(finished->load());
  EXPECT_EQ(classes::AbandonedCallsRunning(), 0);
  EXPECT_TRUE(classes::SettleAbandonedCalls()) << "the finished call's thread was not joined";
}

INSTANTIATE_TEST_SUITE_P(Cases, AbandonedCall,
                         ::testing::Values(AbandonCase{"SucceededAfterTheProgramEnded", false, false, true},
                                           AbandonCase{"FailedAfterTheProgramEnded", false, true, false},
                                           AbandonCase{"SucceededAfterItsDeadline", true, false, true},
                                           AbandonCase{"FailedAfterItsDeadline", true, true, false}),
                         [](const auto& param) { return std::string(param.param.label); });

}  // namespace
