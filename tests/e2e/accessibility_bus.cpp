#include "e2e/accessibility_bus.h"

#include <stdexcept>
#include <string_view>

namespace fbcc::test {
namespace {

using namespace std::chrono_literals;

// Asks the bus whether a name has an owner; false also while the bus does not answer yet.
bool nameHasOwner(const EnvOverrides& env, const std::string& name) {
  const RunResult r = run({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                           "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner", "string:" + name},
                          env, {}, 10s);
  return r.ok() && r.out.find("boolean true") != std::string::npos;
}

}  // namespace

AccessibilityBus::AccessibilityBus(const std::string& display)
    : display_(display), folder_("fbcc-a11y-"), address_("unix:path=" + (folder_.path() / "bus").string()) {
  // The parent-death signal ends both even when the test binary crashes; each keeps what it
  // starts in its process group, which ChildProcess kills as a whole.
  const ChildProcess::Options logToFolder{.stdoutFile = folder_.path() / "log", .stderrFile = folder_.path() / "log"};
  sessionBus_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{"setpriv", "--pdeathsig", "KILL", "--", "dbus-daemon", "--session", "--nofork",
                               "--nopidfile", "--address=" + address_},
      logToFolder);
  // Its own name is owned as soon as the bus answers.
  if (!waitUntil([&] { return nameHasOwner(busEnv(), "org.freedesktop.DBus"); }, 15s)) {
    throw std::runtime_error("the session bus did not start: " + readFile(folder_.path() / "log"));
  }
  // Started here rather than activated by the first program that asks, so that it is this bus's
  // and ends with the test.
  ChildProcess::Options launcherOptions = logToFolder;
  launcherOptions.env = busEnv();
  launcher_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{"setpriv", "--pdeathsig", "KILL", "--", "/usr/libexec/at-spi-bus-launcher",
                               "--launch-immediately"},
      launcherOptions);
  if (!waitUntil([&] { return nameHasOwner(busEnv(), "org.a11y.Bus"); }, 15s)) {
    throw std::runtime_error("the accessibility bus did not start: " + readFile(folder_.path() / "log"));
  }
}

AccessibilityBus::~AccessibilityBus() = default;

EnvOverrides AccessibilityBus::busEnv() const {
  // The accessibility bus is found through this session bus (or the display it is published on),
  // never through an address inherited from the test's own session.
  return {{"DBUS_SESSION_BUS_ADDRESS", address_}, {"AT_SPI_BUS_ADDRESS", std::nullopt}, {"DISPLAY", display_}};
}

EnvOverrides AccessibilityBus::programEnv() const {
  return mergeEnv(busEnv(), {{"GTK_MODULES", "gail:atk-bridge"}, {"NO_AT_BRIDGE", std::nullopt}});
}

std::string AccessibilityBus::windowsOf(pid_t pid) const {
  const RunResult r = run({FBCC_PYATSPI_PYTHON, FBCC_SCREEN_READER, std::to_string(pid)}, busEnv(), {}, 30s);
  if (!r.ok()) throw std::runtime_error("screen_reader.py failed: " + r.describe());
  return r.out;
}

}  // namespace fbcc::test
