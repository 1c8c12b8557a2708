// Child processes and temporary folders for tests.
//
// Everything here runs programs directly from an argv vector (posix_spawnp): no shell ever sees an
// argument, so paths and secrets with odd characters travel untouched. Secrets belong in the
// environment or on standard input, never in argv (argv is visible to every user via /proc).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace fbcc::test {

// Environment changes for a child: a value sets the variable, std::nullopt removes it.
// Variables not named here are inherited from the test process.
using EnvOverrides = std::map<std::string, std::optional<std::string>>;

// Merges b over a (b wins).
EnvOverrides mergeEnv(EnvOverrides a, const EnvOverrides& b);

class TempDir {
public:
  // Creates <$TMPDIR or /tmp>/<prefix>XXXXXX.
  explicit TempDir(const std::string& prefix = "fbcc-test-");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  TempDir(TempDir&& other) noexcept;
  TempDir& operator=(TempDir&& other) noexcept;

  const std::filesystem::path& path() const { return path_; }
  // Keeps the folder after destruction (for a post-mortem of a failing test).
  void keep() { keep_ = true; }

private:
  std::filesystem::path path_;
  bool keep_ = false;
};

struct RunResult {
  int rawStatus = -1;     // as from waitpid
  bool timedOut = false;  // killed because the timeout passed
  std::string out;        // captured standard output
  std::string err;        // captured standard error

  // The exit code, or 128 + signal number when it died from a signal (like a shell's $?).
  int exitCode() const;
  bool ok() const { return !timedOut && exitCode() == 0; }
  // For assertion messages: status and both streams.
  std::string describe() const;
};

// Runs argv[0] (searched in PATH) to completion with the given standard input, capturing both
// output streams. On timeout the child's whole process group is killed. Throws std::runtime_error
// only when the program cannot be started at all.
RunResult run(const std::vector<std::string>& argv, const EnvOverrides& env = {}, const std::string& stdinText = {},
              std::chrono::milliseconds timeout = std::chrono::seconds(60));

// A background process, in a process group of its own. The destructor kills the group with
// SIGKILL (if still running) and reaps the child, so nothing outlives a failed test.
class ChildProcess {
public:
  struct Options {
    EnvOverrides env;
    // Where standard output and error go; empty means /dev/null. Both may be the same file.
    std::filesystem::path stdoutFile;
    std::filesystem::path stderrFile;
    // Standard input is /dev/null unless this asks for a stream to feed with writeStdin() (a
    // socket, so that writing to a child that has quit cannot raise SIGPIPE here).
    bool stdinPipe = false;
    // Parent descriptors handed to the child under a chosen number: {childFd, parentFd}.
    std::vector<std::pair<int, int>> passFds;
  };

  ChildProcess(const std::vector<std::string>& argv, Options options);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  bool running();
  // Sends a signal to the child itself (not its group). False if it has already been reaped.
  bool signal(int sig);
  // Waits up to `timeout` for the child to end; the raw waitpid status, or nullopt if still running.
  std::optional<int> waitExit(std::chrono::milliseconds timeout);
  // SIGTERM, wait up to `grace`, then SIGKILL to the group; returns the raw status.
  int stop(std::chrono::milliseconds grace = std::chrono::seconds(5));

  // Only with Options::stdinPipe. Writes everything (blocking); false if the child closed it.
  bool writeStdin(const std::string& text);
  void closeStdin();

private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  int stdinFd_ = -1;
};

// Reads a whole file; empty string if it cannot be read.
std::string readFile(const std::filesystem::path& path);
void writeFile(const std::filesystem::path& path, const std::string& text);

// A random string of letters and digits from the kernel's generator.
std::string randomToken(std::size_t length);

// A child process as /proc shows it: its state letter ('Z' for one that ended and that nobody has
// reaped yet) and its command name, cut to 15 characters.
struct ChildEntry {
  pid_t pid = 0;
  char state = 0;
  std::string command;
};

// The processes whose parent is `parent`, zombies included.
std::vector<ChildEntry> childrenOf(pid_t parent);

// The client hosts (fbconncheck-client-host) that `parent` started and that still run (zombies
// left out).
std::vector<pid_t> clientHostsOf(pid_t parent);

// Polls `condition` every `interval` until it is true or `timeout` passes.
template <class F>
bool waitUntil(F&& condition, std::chrono::milliseconds timeout,
               std::chrono::milliseconds interval = std::chrono::milliseconds(50));

}  // namespace fbcc::test

template <class F>
bool fbcc::test::waitUntil(F&& condition, std::chrono::milliseconds timeout, std::chrono::milliseconds interval) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(interval);
  }
}
