// The bound of an attach as the program waits for it: in its main loop, through the GUI layer's
// waiter, which serves the windows meanwhile. Against a server that does not answer (stopped with
// SIGSTOP), each layer waits as long as the bound that its settings name, however far off: up to the
// setting's maximum, which in milliseconds is beyond what one of GLib's timeouts holds, and beyond
// what the client itself counts.
#include <glib.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <tuple>

#include "gui/application.h"
#include "server/layers.h"
#include "support/firebird_server.h"
#include "support/process.h"
#include "support/xvfb.h"

namespace {

namespace fs = std::filesystem;
namespace ft = fbcc::test;
using namespace std::chrono_literals;

// How long a row whose bound lies further off is watched; its host is then ended, which answers
// the wait that is still going on.
constexpr auto kWatched = 3s;

// What this machine adds to a verdict given at the bound (the client's own timeout, or the host
// ended and reaped at the deadline, and the main loop woken): measured on 2 cores at 40 to 90 ms
// past the bound beside a parallel build and another test run (load 7). Half the program's 0.5 s
// margin, so a program off by its margin fails.
constexpr auto kMachineAllowance = 250ms;

struct BoundCase {
  const char* label;
  int namedSeconds;
  bool givenUpByItsBound;  // within the time watched
};

class MainLoopWait : public ::testing::TestWithParam<std::tuple<const ft::Layer*, BoundCase>> {
protected:
  static void SetUpTestSuite() {
    x_ = new ft::XvfbServer();
    setenv("DISPLAY", x_->display().c_str(), 1);
    static char name[] = "fbconncheck";
    static char* arguments[] = {name, nullptr};
    int argc = 1;
    char** argv = arguments;
    gui::Application->Initialize(argc, argv);
    folder_ = new ft::TempDir("fbcc-frozen-");
    server_ = new ft::FirebirdTestServer();
    server_->createDatabase(database());
    // The client hosts inherit the environment: their client speaks as this server's clients do.
    setenv("FIREBIRD", server_->clientConfigDir().c_str(), 1);
  }
  static void TearDownTestSuite() {
    gui::DoneApplication();
    delete server_;
    delete folder_;
    delete x_;
  }
  static fs::path database() { return folder_->path() / "frozen.fdb"; }

  static ft::XvfbServer* x_;
  static ft::TempDir* folder_;
  static ft::FirebirdTestServer* server_;
};

ft::XvfbServer* MainLoopWait::x_ = nullptr;
ft::TempDir* MainLoopWait::folder_ = nullptr;
ft::FirebirdTestServer* MainLoopWait::server_ = nullptr;

gboolean endClientHosts(gpointer fired) {
  *static_cast<bool*>(fired) = true;
  for (pid_t host : ft::clientHostsOf(getpid())) kill(host, SIGKILL);
  return G_SOURCE_REMOVE;
}

TEST_P(MainLoopWait, WaitsForTheNamedBoundAgainstAFrozenServer) {
  const auto& [layer, c] = GetParam();
  const auto component = layer->make();
  component->setUser({"SYSDBA", server_->sysdbaPassword()});
  component->setServer(server_->port(), database());
  component->nameBound(c.namedSeconds);

  server_->pause();
  bool watchFired = false;
  const guint watch =
      g_timeout_add(static_cast<guint>(std::chrono::milliseconds(kWatched).count()), endClientHosts, &watchFired);
  const auto start = std::chrono::steady_clock::now();
  std::string error;
  try {
    component->connect();
  } catch (const ft::LayerError& e) {
    error = e.what();
  }
  const auto waited = std::chrono::steady_clock::now() - start;
  server_->resume();
  if (!watchFired) g_source_remove(watch);

  std::cout << "[ measured ] " << c.label << ": " << std::chrono::duration<double>(waited).count() << " s, \"" << error
            << "\"\n";
  EXPECT_FALSE(component->connected());
  if (c.givenUpByItsBound) {
    // By the client's own count, which the program's margin lets come first, or the program's.
    EXPECT_FALSE(error.empty());
    EXPECT_GE(waited, std::chrono::seconds(c.namedSeconds));
    EXPECT_LE(waited, std::chrono::seconds(c.namedSeconds) + 500ms + kMachineAllowance);  // the 0.5 s margin
  } else {
    // Still waiting when the host was ended.
    EXPECT_NE(error.find("ended before it answered"), std::string::npos) << error;
    EXPECT_GE(waited, kWatched);
  }
}

INSTANTIATE_TEST_SUITE_P(Bounds, MainLoopWait,
                         ::testing::Combine(::testing::Values(&ft::kUib, &ft::kZeos),
                                            ::testing::Values(BoundCase{"TwoSeconds", 2, true},
                                                              // 4294968 s and the margin pass 2^32 ms.
                                                              BoundCase{"BeyondTwoToThe32Milliseconds", 4294968, false},
                                                              BoundCase{"TheSettingsMaximum", INT32_MAX, false})),
                         [](const auto& row) {
                           return std::string(std::get<0>(row.param)->name) + "_" + std::get<1>(row.param).label;
                         });

}  // namespace
