// A session bus of a test's own with the accessibility bus behind it, and what a screen reader
// finds through it in a program's windows.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "support/process.h"

namespace fbcc::test {

class AccessibilityBus {
public:
  // Starts a session bus and at-spi-bus-launcher on it, which starts the accessibility bus (and
  // through it the at-spi2 registry) and publishes it on the display. Throws std::runtime_error
  // if they are not up within 15 s.
  explicit AccessibilityBus(const std::string& display);
  ~AccessibilityBus();
  AccessibilityBus(const AccessibilityBus&) = delete;
  AccessibilityBus& operator=(const AccessibilityBus&) = delete;

  // For a GTK 2 program: this session bus, and the modules that put its windows on the bus.
  EnvOverrides programEnv() const;
  // What screen_reader.py prints for the program with this process id; empty while the program
  // is not on the bus.
  std::string windowsOf(pid_t pid) const;

private:
  EnvOverrides busEnv() const;

  std::string display_;
  TempDir folder_;
  std::string address_;
  std::unique_ptr<ChildProcess> sessionBus_;
  std::unique_ptr<ChildProcess> launcher_;
};

}  // namespace fbcc::test
