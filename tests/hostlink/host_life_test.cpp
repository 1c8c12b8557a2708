// A client host's life driven at random: sequences of what can happen to a connection component's
// host (started ahead, loaded, attached, detached, killed at any point, stopped so that it no
// longer answers, a deadline that passes, the program ending, the component destroyed, hosts that
// misbehave at a request) against the fake host, which needs no Firebird client. After every step:
// no process, zombie or not, beyond the host the component holds, every call answered within its
// bound; after the end, no process left.
//
// FBCC_HOST_LIFE_SEED replays a run (each sequence's seed is the run's plus its number), and
// FBCC_HOST_LIFE_SEQUENCES sets how many sequences a run has; a failure names its sequence's seed.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "common/call_waiter.h"
#include "common/time_bounds.h"
#include "hostlink/fake_host.h"
#include "hostlink/host_slot.h"
#include "support/process.h"

namespace {

namespace ft = fbcc::test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kDefaultSequences = 40;
constexpr int kStepsPerSequence = 14;

// What the machine may add to a bound (a host to start, a loaded machine): this checks that every
// call ends by its bound, not how fast.
constexpr auto kMargin = 1s;
// What the program promises: a call made once it is ending gets 0.5 s, and a host sent SIGKILL is
// waited for 0.2 s at most.
constexpr auto kEndingGrace = 500ms;
constexpr auto kHostEndBound = 200ms;

const char* const kLibraries[] = {"libfbclient.so", "libfbclient.so.2"};
const char* const kModes[] = {"serve", "silent", "exit", "extra", "garbage", "oversized", "crash"};

std::uint64_t runSeed() {
  if (const char* named = std::getenv("FBCC_HOST_LIFE_SEED")) return std::stoull(named);
  return std::random_device{}();
}

int sequences() {
  if (const char* named = std::getenv("FBCC_HOST_LIFE_SEQUENCES")) return std::stoi(named);
  return kDefaultSequences;
}

// The one host that runs, where exactly one does.
std::optional<pid_t> runningHost() {
  std::optional<pid_t> host;
  for (const ft::ChildEntry& child : ft::childrenOf(getpid())) {
    if (child.state == 'Z') continue;
    if (host) return std::nullopt;
    host = child.pid;
  }
  return host;
}

// Sends `signalNumber` to the host that runs and waits until it has taken effect: ended (not
// reaped: that is the component's to do), stopped, or going on again.
void signalTheHost(int signalNumber) {
  const std::optional<pid_t> host = runningHost();
  if (!host) return;
  const std::string stat = ft::readFile("/proc/" + std::to_string(*host) + "/stat");
  const bool stopped = stat.rfind(')') != std::string::npos && stat[stat.rfind(')') + 2] == 'T';
  if (signalNumber == SIGCONT && !stopped) return;  // nothing would change, and nothing to wait for
  if (kill(*host, signalNumber) != 0) return;
  siginfo_t info{};
  const int change = signalNumber == SIGKILL ? WEXITED : signalNumber == SIGSTOP ? WSTOPPED : WCONTINUED;
  while (waitid(P_PID, static_cast<id_t>(*host), &info, change | WNOWAIT) != 0 && errno == EINTR) {
  }
}

class Sequence {
public:
  explicit Sequence(std::uint64_t seed) : random_(seed) {}

  void run() {
    const auto previous = common::SetCallWaiter(
        [this](int descriptor, common::CallDeadline deadline) { return wait(descriptor, deadline); });
    slot_ = std::make_unique<hostlink::HostSlot>();
    for (int step = 0; step < kStepsPerSequence && !::testing::Test::HasFailure(); ++step) {
      takeAStep();
      check();
    }
    bounded("the component destroyed", Clock::now() + kEndingGrace, [&] { slot_.reset(); });
    common::SetCallWaiter(previous);
    EXPECT_TRUE(ft::childrenOf(getpid()).empty()) << "processes left after the end" << log();
  }

  std::string log() const {
    std::ostringstream text;
    for (const std::string& line : steps_) text << "\n  " << line;
    return text.str();
  }

private:
  int pick(int count) { return std::uniform_int_distribution<int>(0, count - 1)(random_); }

  // A deadline that may pass before the host could answer, or long after.
  common::CallDeadline deadline() {
    static constexpr std::chrono::milliseconds kAhead[] = {0ms, 20ms, 150ms, 400ms, 2000ms};
    return Clock::now() + kAhead[pick(5)];
  }

  void takeAStep() {
    switch (pick(9)) {
      case 0: {
        const char* library = kLibraries[pick(2)];
        note(std::string("started ahead for ") + library);
        bounded("Prepare", Clock::now(), [&] { slot_->Prepare(library); });
        break;
      }
      case 1:
      case 2: {
        const char* library = kLibraries[pick(2)];
        const auto until = deadline();
        note(std::string("attach through ") + library + ", deadline in " + describe(until));
        bounded("the attach", *until, [&] {
          try {
            slot_->AttachClassic(library, "/nowhere.fdb", "block", until);
          } catch (const hostlink::EHostError&) {
          }
        });
        break;
      }
      case 3: {
        const auto until = deadline();
        note("detach, deadline in " + describe(until));
        bounded("the detach", *until, [&] {
          try {
            slot_->Detach(until);
          } catch (const hostlink::EHostError&) {
          }
        });
        break;
      }
      case 4:
        note("the host killed");
        signalTheHost(SIGKILL);
        break;
      case 5: {
        const bool stop = pick(2) == 0;
        note(stop ? "the host stopped" : "the host continued");
        signalTheHost(stop ? SIGSTOP : SIGCONT);
        break;
      }
      case 6: {
        const std::string mode = std::string(kModes[pick(7)]) + "@" + std::to_string(1 + pick(3));
        note("hosts started from now on: " + mode);
        mode_.emplace(mode);
        break;
      }
      case 7:
        note("the component ends its host, as at the program's end");
        bounded("End", Clock::now(), [&] { slot_->End(); });
        break;
      case 8:
        note("the component destroyed, and another made");
        bounded("the component destroyed", Clock::now() + kEndingGrace, [&] { slot_.reset(); });
        slot_ = std::make_unique<hostlink::HostSlot>();
        break;
    }
  }

  // While a call waits for its answer: the host may be killed, stop answering, or the program end.
  common::CallWait wait(int descriptor, common::CallDeadline until) {
    switch (pick(8)) {
      case 0:
        note("  the host killed during the call");
        signalTheHost(SIGKILL);
        break;
      case 1:
        note("  the host stopped during the call");
        signalTheHost(SIGSTOP);
        break;
      case 2:
        note("  the program ends during the call");
        return common::CallWait::GivenUp;
      default:
        break;
    }
    for (;;) {
      if (until && Clock::now() >= *until) return common::CallWait::DeadlinePassed;
      pollfd watched{descriptor, POLLIN, 0};
      if (poll(&watched, 1, until ? static_cast<int>(common::NextSleep(*until).count()) : -1) > 0)
        return common::CallWait::Ready;
    }
  }

  // Runs `action`, which must have returned by `bound`, and the two ends of a host it may have to
  // make on the way (the one it replaces, the one it gives up), with the margin.
  template <class Action>
  void bounded(const char* what, Clock::time_point bound, Action&& action) {
    const auto started = Clock::now();
    action();
    const auto latest = std::max(bound, started) + 2 * kHostEndBound + kMargin;
    const auto returned = Clock::now();
    EXPECT_LE(returned, latest) << what << " returned " << std::chrono::duration<double>(returned - started).count()
                                << " s after it started" << log();
  }

  // No process but the host that the component holds. That one may have ended on its own (killed,
  // crashed, exited) and wait as a zombie for the component's next call, which reaps it; no other
  // process, zombie or not, may be left.
  void check() {
    const int held = slot_->ProcessId();
    for (const ft::ChildEntry& child : ft::childrenOf(getpid())) {
      EXPECT_EQ(child.pid, held) << (child.state == 'Z' ? "zombie " : "process ") << child.pid << " (" << child.command
                                 << ") is no host the component holds" << log();
    }
  }

  void note(std::string line) { steps_.push_back(std::move(line)); }

  static std::string describe(common::CallDeadline until) {
    return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(*until - Clock::now()).count()) + " ms";
  }

  std::mt19937_64 random_;
  std::unique_ptr<hostlink::HostSlot> slot_;
  std::optional<ft::FakeHostMode> mode_;
  std::vector<std::string> steps_;
};

TEST(HostLife, RandomSequencesEndCleanAtEveryStep) {
  const ft::HostProgram program(FBCC_FAKE_HOST);
  const std::uint64_t seed = runSeed();
  const int count = sequences();
  for (int i = 0; i < count && !HasFailure(); ++i) {
    const std::uint64_t sequenceSeed = seed + static_cast<std::uint64_t>(i);
    SCOPED_TRACE("sequence seed " + std::to_string(sequenceSeed) + "; replay it with FBCC_HOST_LIFE_SEED=" +
                 std::to_string(sequenceSeed) + " FBCC_HOST_LIFE_SEQUENCES=1");
    Sequence(sequenceSeed).run();
  }
  std::cout << "[ measured ] " << count << " sequences of " << kStepsPerSequence << " steps from seed " << seed << "\n";
}

}  // namespace
