// Start-up to the first message box: fbconncheck against bench_bare_gtk_check, both under one
// Xvfb and attaching to the database at the program's configured path (read from its stored
// definition; the baseline gets it as its argument). It creates that database in a tmpfs of its
// own at the database's folder, so it has to run in a private mount namespace: bench/run.sh runs
// it in one, with ISC_PASSWORD set so that no password prompt comes first.
//
//   bench_startup PROGRAM BASELINE REPETITIONS
//
// Each run is timed from just before the process is spawned to the moment the X server reports
// (MapNotify, watched on the root window) that a dialog window of that process was mapped. Then
// the memory of the processes it runs as is read: the proportional set size (Pss, from
// /proc/PID/smaps_rollup) of the process and of every client host it has started, added up, so
// that pages they share (the C and C++ libraries) count once, as they cost the system once. The
// bare program runs as one process. Then the process is ended with SIGTERM, and the harness waits
// for its hosts to end too (it adopts them as their subreaper), so that no run shares the machine
// or the database with the one before.
#include "comparison.h"
#include "support/embedded.h"
#include "support/fixed_folders.h"
#include "support/process.h"
#include "support/stored_form.h"
#include "support/xvfb.h"
#include "uib/uib_database.h"
// Xlib after the project's headers: its macros (None among them) would rewrite their names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace ft = fbcc::test;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The program's configured database.
const std::string& database() {
  static const std::string path = [] {
    uib::TUIBDataBase stored(nullptr);
    ft::ReadStoredSettings(stored, "UIBDataBase1");
    return stored.DatabaseName();
  }();
  return path;
}

struct Sample {
  double milliseconds = 0;
  double cpuMilliseconds = 0;  // run time of all threads of the process and its hosts up to the box
  long pssKb = 0;              // Pss of the process and its hosts at the box
  long hosts = 0;              // client hosts running at the box
};

// Reports the top-level windows the X server maps; a window manager would reparent them, and
// this suite runs without one.
class MapWatcher {
public:
  explicit MapWatcher(const std::string& display) : display_(XOpenDisplay(display.c_str())) {
    if (!display_) throw std::runtime_error("cannot open display " + display);
    // A window can be gone by the time its properties are read; that must not end the harness.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    XSelectInput(display_, DefaultRootWindow(display_), SubstructureNotifyMask);
    pidAtom_ = XInternAtom(display_, "_NET_WM_PID", False);
    typeAtom_ = XInternAtom(display_, "_NET_WM_WINDOW_TYPE", False);
    dialogAtom_ = XInternAtom(display_, "_NET_WM_WINDOW_TYPE_DIALOG", False);
    XSync(display_, False);
  }
  ~MapWatcher() { XCloseDisplay(display_); }
  MapWatcher(const MapWatcher&) = delete;
  MapWatcher& operator=(const MapWatcher&) = delete;

  // Leftovers of an earlier run must not be taken for this one's.
  void Discard() {
    XSync(display_, False);
    while (XPending(display_)) {
      XEvent event;
      XNextEvent(display_, &event);
    }
  }

  // The time a dialog of `pid` was reported mapped; nothing when `stillRunning` turns false
  // first or the deadline passes.
  template <class StillRunning>
  std::optional<Clock::time_point> WaitForDialog(pid_t pid, Clock::time_point deadline, StillRunning&& stillRunning) {
    pollfd watched{ConnectionNumber(display_), POLLIN, 0};
    while (Clock::now() < deadline) {
      while (XPending(display_)) {
        XEvent event;
        XNextEvent(display_, &event);
        if (event.type != MapNotify) continue;
        const Clock::time_point mapped = Clock::now();
        if (isDialogOf(event.xmap.window, pid)) return mapped;
      }
      if (!stillRunning()) return std::nullopt;
      ::poll(&watched, 1, 50);
    }
    return std::nullopt;
  }

private:
  std::optional<std::vector<unsigned long>> property(Window window, Atom name, Atom type) {
    Atom actualType = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display_, window, name, 0, 64, False, type, &actualType, &format, &count, &after, &data) !=
            Success ||
        actualType != type || format != 32) {
      if (data) XFree(data);
      return std::nullopt;
    }
    const auto* values = reinterpret_cast<unsigned long*>(data);
    std::vector<unsigned long> result(values, values + count);
    XFree(data);
    return result;
  }

  bool isDialogOf(Window window, pid_t pid) {
    const auto owner = property(window, pidAtom_, XA_CARDINAL);
    if (!owner || owner->empty() || static_cast<pid_t>(owner->front()) != pid) return false;
    const auto types = property(window, typeAtom_, XA_ATOM);
    return types && std::ranges::find(*types, dialogAtom_) != types->end();
  }

  Display* display_;
  Atom pidAtom_;
  Atom typeAtom_;
  Atom dialogAtom_;
};

// The process's share of the memory it maps: each page divided by the number of processes that
// map it.
long pssKb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Pss:", 0) == 0) return std::stol(line.substr(4));
  }
  throw std::runtime_error("cannot read the Pss of process " + std::to_string(pid));
}

// From the scheduler's own accounting, in nanoseconds, which clock ticks are far too coarse for.
double cpuMilliseconds(pid_t pid) {
  double total = 0;
  std::error_code error;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    std::ifstream in(task.path() / "schedstat");
    double nanoseconds = 0;
    if (in >> nanoseconds) total += nanoseconds / 1e6;
  }
  return total;
}

// The embedded engine keeps the database file open while it is attached; in fbconncheck, the
// engine of the first layer's host.
bool hasDatabaseOpen(const std::vector<pid_t>& processes) {
  std::error_code error;
  for (const pid_t pid : processes) {
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
      if (fs::read_symlink(entry.path(), error) == database()) return true;
    }
  }
  return false;
}

// Waits for a host whose program has ended, adopted by this process (PR_SET_CHILD_SUBREAPER); it
// detaches within its bound on ending, and is killed should it not.
void awaitEnd(pid_t host) {
  const auto deadline = Clock::now() + 30s;
  for (;;) {
    const pid_t reaped = ::waitpid(host, nullptr, WNOHANG);
    if (reaped == host || (reaped < 0 && errno == ECHILD)) return;  // ECHILD: its program reaped it
    if (Clock::now() >= deadline) {
      ::kill(host, SIGKILL);
      ::waitpid(host, nullptr, 0);
      return;
    }
    std::this_thread::sleep_for(2ms);
  }
}

bool running(pid_t pid) {
  siginfo_t info{};
  // WNOWAIT: the process stays a zombie until wait4 collects its usage.
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
}

pid_t spawn(const std::vector<std::string>& command, const std::string& display, const fs::path& log) {
  std::vector<std::string> environment;
  for (char** e = environ; *e; ++e) {
    if (std::string_view(*e).rfind("DISPLAY=", 0) != 0) environment.emplace_back(*e);
  }
  environment.push_back("DISPLAY=" + display);
  std::vector<char*> envp;
  for (std::string& s : environment) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> arguments = command;
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  pid_t pid = -1;
  const int error = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) throw std::runtime_error("cannot start " + command[0] + ": " + std::strerror(error));
  return pid;
}

Sample runOnce(const std::vector<std::string>& command, const std::string& display, MapWatcher& watcher,
               const fs::path& log) {
  const std::string& program = command[0];
  watcher.Discard();
  const Clock::time_point start = Clock::now();
  const pid_t pid = spawn(command, display, log);
  const auto mapped = watcher.WaitForDialog(pid, start + 60s, [pid] { return running(pid); });

  Sample sample;
  std::string failure;
  std::vector<pid_t> hosts;
  if (!mapped) {
    failure = "no message box appeared";
  } else {
    sample.milliseconds = std::chrono::duration<double, std::milli>(*mapped - start).count();
    hosts = ft::clientHostsOf(pid);
    std::vector<pid_t> processes{pid};
    processes.insert(processes.end(), hosts.begin(), hosts.end());
    for (const pid_t process : processes) {
      sample.pssKb += pssKb(process);
      sample.cpuMilliseconds += cpuMilliseconds(process);
    }
    sample.hosts = static_cast<long>(hosts.size());
    if (!hasDatabaseOpen(processes)) failure = "its first message box came without an attachment to " + database();
  }

  ::kill(pid, SIGTERM);
  const auto deadline = Clock::now() + 15s;
  while (running(pid) && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
  if (running(pid)) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  for (const pid_t host : hosts) awaitEnd(host);
  if (!failure.empty()) throw std::runtime_error(program + ": " + failure + "; its output:\n" + ft::readFile(log));
  return sample;
}

double median(std::vector<double> values) {
  std::ranges::sort(values);
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

template <class Field>
std::vector<double> column(const std::vector<Sample>& samples, Field field) {
  std::vector<double> values;
  for (const Sample& s : samples) values.push_back(static_cast<double>(s.*field));
  return values;
}

double quantile(std::vector<double> values, double q) {
  std::ranges::sort(values);
  return values[static_cast<std::size_t>(q * static_cast<double>(values.size() - 1) + 0.5)];
}

void printSummary(const char* label, const std::vector<Sample>& samples) {
  const auto time = column(samples, &Sample::milliseconds);
  std::printf("  %-13s %8.1f %8.1f %8.1f %8.1f %8.1f %10.1f %9.1f %9.1f %6.0f\n", label, median(time),
              quantile(time, 0.25), quantile(time, 0.75), quantile(time, 0), quantile(time, 1),
              median(column(samples, &Sample::cpuMilliseconds)), median(column(samples, &Sample::pssKb)) / 1024,
              quantile(column(samples, &Sample::pssKb), 1) / 1024, median(column(samples, &Sample::hosts)));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: " << argv[0] << " PROGRAM BASELINE REPETITIONS\n";
    return 2;
  }
  const std::vector<std::string> program{argv[1]}, baseline{argv[2], database()};
  const int repetitions = std::max(1, std::atoi(argv[3]));
  try {
    // The program's hosts outlive it by their detach; adopted here, they can be waited for.
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) throw std::runtime_error("cannot become a subreaper");
    const ft::FreshFolder databaseFolder(fs::path(database()).parent_path());
    ft::createEmbeddedDatabase(database(), {}, "default character set UTF8");
    ft::XvfbServer x(96);
    MapWatcher watcher(x.display());
    ft::TempDir logs("fbcc-bench-startup-");
    const fs::path programLog = logs.path() / "program.log", baselineLog = logs.path() / "baseline.log";

    // Cold caches (fonts, the theme, the engine's files) would land on whichever runs first.
    runOnce(program, x.display(), watcher, programLog);
    runOnce(baseline, x.display(), watcher, baselineLog);

    std::vector<Sample> programSamples, baselineSamples;
    for (int i = 0; i < repetitions; ++i) {
      // Alternating the order keeps a drift in the machine's state from favouring either side.
      if (i % 2 == 0) {
        programSamples.push_back(runOnce(program, x.display(), watcher, programLog));
        baselineSamples.push_back(runOnce(baseline, x.display(), watcher, baselineLog));
      } else {
        baselineSamples.push_back(runOnce(baseline, x.display(), watcher, baselineLog));
        programSamples.push_back(runOnce(program, x.display(), watcher, programLog));
      }
    }

    std::printf("  %-13s %-44s %10s %-19s %6s\n", "", "start to first message box, ms", "CPU to box", "Pss at box, MiB",
                "client");
    std::printf("  %-13s %8s %8s %8s %8s %8s %10s %9s %9s %6s\n", "", "median", "p25", "p75", "min", "max", "ms, med.",
                "median", "max", "hosts");
    printSummary("fbconncheck", programSamples);
    printSummary("bare program", baselineSamples);
    std::printf("\n");
    std::fflush(stdout);
    const std::string medianOfRuns = " (median of " + std::to_string(repetitions) + ")";
    std::cout << fbcc::bench::FormatRatioLine(
                     "3. fbconncheck start to first message box / bare GTK 2 program" + medianOfRuns,
                     median(column(programSamples, &Sample::milliseconds)),
                     median(column(baselineSamples, &Sample::milliseconds)), "ms", 0.90)
              << '\n'
              << fbcc::bench::FormatRatioLine(
                     "3. fbconncheck memory at the first message box (Pss of the program and its client hosts) / "
                     "bare GTK 2 program (Pss)" +
                         medianOfRuns,
                     median(column(programSamples, &Sample::pssKb)) / 1024,
                     median(column(baselineSamples, &Sample::pssKb)) / 1024, "MiB", 1.05)
              << '\n';
  } catch (const std::exception& e) {
    std::cerr << "start-up benchmark: " << e.what() << '\n';
    return EXIT_FAILURE;
  }
  return EXIT_SUCCESS;
}
