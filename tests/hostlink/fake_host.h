// What a test needs to drive the program's side against the fake client host (fake_host.cpp).
#pragma once

#include <linux/sockios.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <chrono>
#include <functional>
#include <string>
#include <utility>

#include "common/call_waiter.h"
#include "hostlink/client_host.h"

namespace fbcc::test {

// Starts the hosts of one test from another program (the fake host, or a file that is none), and
// puts the build's host back afterwards.
class HostProgram {
public:
  explicit HostProgram(std::string path) : previous_(hostlink::HostProgram()) {
    hostlink::SetHostProgram(std::move(path));
  }
  ~HostProgram() { hostlink::SetHostProgram(previous_); }
  HostProgram(const HostProgram&) = delete;
  HostProgram& operator=(const HostProgram&) = delete;

private:
  std::string previous_;
};

// The fake host's behaviour (FBCC_FAKE_HOST) for the hosts started from now on, until the end of
// the scope.
class FakeHostMode {
public:
  explicit FakeHostMode(const std::string& mode) { setenv("FBCC_FAKE_HOST", mode.c_str(), 1); }
  ~FakeHostMode() { unsetenv("FBCC_FAKE_HOST"); }
  FakeHostMode(const FakeHostMode&) = delete;
  FakeHostMode& operator=(const FakeHostMode&) = delete;
};

// What a held wait waits for once an answer is there, besides it.
enum class Besides {
  SecondAnswer,  // a second message queued behind the first
  HangUp,        // the host's end of the socket closed
};

// Waits for each answer as the program does, but for the calls `held` picks (counted from 1) does
// not return before the fake host has done what it does there besides answering: the program then
// meets all of it at once, as it does whenever it is slower than the host.
class HoldingWaiter {
public:
  HoldingWaiter(std::function<bool(int call)> held, Besides besides)
      : previous_(common::SetCallWaiter(
            [this, held = std::move(held), besides](int descriptor, common::CallDeadline deadline) {
              const common::CallWait answer = waitUntil(descriptor, deadline, [](int) { return true; });
              if (answer != common::CallWait::Ready || !held(++calls_)) return answer;
              return waitUntil(descriptor, deadline, [besides](int socket) {
                if (besides == Besides::HangUp) {
                  pollfd watched{socket, POLLIN, 0};
                  return poll(&watched, 1, 0) > 0 && (watched.revents & POLLHUP) != 0;
                }
                int queued = 0;
                const auto first = recv(socket, nullptr, 0, MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT);
                return ioctl(socket, SIOCINQ, &queued) == 0 && first >= 0 && queued > first;
              });
            })) {}
  ~HoldingWaiter() { common::SetCallWaiter(previous_); }
  HoldingWaiter(const HoldingWaiter&) = delete;
  HoldingWaiter& operator=(const HoldingWaiter&) = delete;

private:
  // Until `done` holds for the descriptor or the deadline passes, looking every millisecond.
  template <class Done>
  static common::CallWait waitUntil(int descriptor, common::CallDeadline deadline, Done&& done) {
    for (;;) {
      pollfd watched{descriptor, POLLIN, 0};
      if (poll(&watched, 1, 1) > 0 && done(descriptor)) return common::CallWait::Ready;
      if (deadline && std::chrono::steady_clock::now() >= *deadline) return common::CallWait::DeadlinePassed;
    }
  }

  int calls_ = 0;
  common::CallWaiter previous_;
};

}  // namespace fbcc::test
