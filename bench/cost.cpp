/*
 * Measures what a piece of work costs a set of processes, using /proc, the CPU-time clocks and the
 * kernel's performance events. ClientHosts yields the pids whose clocks ReadCpuTimes reads; CPU
 * times are running totals, so a cost is the difference between two readings. EventCounter opens
 * its descriptors on construction, counts between Start and Stop, and adds them up when asked.
 * Failures while opening leave a reason in why_, which makes Usable() false.
 */
#include "cost.h"

#include <linux/perf_event.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>

namespace fbcc::bench {

namespace fs = std::filesystem;

namespace {

constexpr const char* kHostExecutable = "fbconncheck-client-host";

std::int64_t nanoseconds(const timespec& t) {
  // Widened before multiplying, so the product is 64-bit: 2 s and 5 ns give 2,000,000,005.
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

std::optional<std::int64_t> cpuTimeOf(pid_t pid) {
  clockid_t clock;
  timespec now{};
  // Either call fails once the process is gone, which becomes nullopt rather than a time of zero.
  if (clock_getcpuclockid(pid, &clock) != 0 || clock_gettime(clock, &now) != 0) return std::nullopt;
  return nanoseconds(now);
}

// The parent's pid from /proc/PID/stat, whose second field (the name) may hold spaces.
pid_t parentOf(const fs::path& process) {
  std::ifstream stat(process / "stat");
  std::string line;
  std::getline(stat, line);
  // The name may hold a ')' too, so the last one on the line ends it: in "42 (a) b) S 7" the scan
  // starts at " S 7" and gives 7. A process that has vanished leaves the line empty, and the
  // result is -1, which matches no parent.
  const auto end = line.rfind(')');
  if (end == std::string::npos) return -1;
  char state = 0;
  int parent = -1;
  if (std::sscanf(line.c_str() + end + 1, " %c %d", &state, &parent) != 2) return -1;
  return parent;
}

std::optional<unsigned long> syscallTracepoint(std::string& why) {
  for (const char* root : {"/sys/kernel/tracing", "/sys/kernel/debug/tracing"}) {
    std::ifstream id(std::string(root) + "/events/raw_syscalls/sys_enter/id");
    unsigned long value = 0;
    if (id >> value) return value;
  }
  why = geteuid() == 0 ? "no raw_syscalls tracepoint: tracefs is not mounted and could not be"
                       : "no raw_syscalls tracepoint: tracefs is not mounted (run the benchmarks as root to mount it)";
  return std::nullopt;
}

int openEvent(std::uint32_t type, std::uint64_t config, pid_t thread) {
  perf_event_attr attr{};
  attr.size = sizeof attr;
  attr.type = type;
  attr.config = config;
  // Nothing is counted until Start enables the descriptor.
  attr.disabled = 1;
  attr.inherit = 1;  // threads started during the pass count too
  // The two -1 arguments mean any CPU and no event group. Failure returns -1 with the cause in
  // errno.
  return static_cast<int>(syscall(SYS_perf_event_open, &attr, thread, -1, -1, PERF_FLAG_FD_CLOEXEC));
}

}  // namespace

std::vector<pid_t> ClientHosts() {
  std::vector<pid_t> hosts;
  const pid_t self = getpid();
  std::error_code error;
  for (const fs::directory_entry& entry : fs::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    // Only process directories pass, so the stol below sees digits alone.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (parentOf(entry.path()) != self) continue;
    std::error_code ignored;
    // An unreadable link gives an empty path, which matches nothing.
    if (fs::read_symlink(entry.path() / "exe", ignored).filename() == kHostExecutable) {
      hosts.push_back(static_cast<pid_t>(std::stol(name)));
    }
  }
  return hosts;
}

CpuTimes ReadCpuTimes(const std::vector<pid_t>& hosts) {
  CpuTimes times;
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  times.program = nanoseconds(now);
  std::int64_t sum = 0;
  for (pid_t host : hosts) {
    const std::optional<std::int64_t> time = cpuTimeOf(host);
    // A partial sum would pass for a complete one, so hosts stays unset. An empty list, by
    // contrast, gives 0.
    if (!time) return times;
    sum += *time;
  }
  times.hosts = sum;
  return times;
}

EventCounter::EventCounter(const std::vector<pid_t>& processes) {
  const std::optional<unsigned long> tracepoint = syscallTracepoint(why_);
  // With no descriptors open, Start and Stop do nothing and the sums are 0.
  if (!tracepoint) return;
  // One event for each thread there is now; those started later inherit it.
  for (pid_t process : processes) {
    std::error_code error;
    for (const fs::directory_entry& task :
         fs::directory_iterator("/proc/" + std::to_string(process) + "/task", error)) {
      const auto thread = static_cast<pid_t>(std::stol(task.path().filename().string()));
      const int calls = openEvent(PERF_TYPE_TRACEPOINT, *tracepoint, thread);
      const int switches = openEvent(PERF_TYPE_SOFTWARE, PERF_COUNT_SW_CONTEXT_SWITCHES, thread);
      const int migrations = openEvent(PERF_TYPE_SOFTWARE, PERF_COUNT_SW_CPU_MIGRATIONS, thread);
      // Stored before the failure check, so the destructor closes whichever of the three did open.
      if (calls >= 0) calls_.push_back(calls);
      if (switches >= 0) switches_.push_back(switches);
      if (migrations >= 0) migrations_.push_back(migrations);
      if (calls < 0 || switches < 0 || migrations < 0) {
        // A thread that ended in between is no loss; anything else leaves the counts incomplete.
        if (errno == ESRCH) continue;
        why_ = std::string("perf_event_open: ") + std::strerror(errno);
        return;
      }
    }
    if (error) why_ = "cannot list the threads of process " + std::to_string(process);
  }
}

EventCounter::~EventCounter() {
  for (int fd : calls_) close(fd);
  for (int fd : switches_) close(fd);
  for (int fd : migrations_) close(fd);
}

// Enabling does not reset a count, so a second Start..Stop adds to the first.
void EventCounter::Start() {
  for (int fd : calls_) ioctl(fd, PERF_EVENT_IOC_ENABLE, 0);
  for (int fd : switches_) ioctl(fd, PERF_EVENT_IOC_ENABLE, 0);
  for (int fd : migrations_) ioctl(fd, PERF_EVENT_IOC_ENABLE, 0);
}

void EventCounter::Stop() {
  for (int fd : calls_) ioctl(fd, PERF_EVENT_IOC_DISABLE, 0);
  for (int fd : switches_) ioctl(fd, PERF_EVENT_IOC_DISABLE, 0);
  for (int fd : migrations_) ioctl(fd, PERF_EVENT_IOC_DISABLE, 0);
}

std::uint64_t EventCounter::sum(const std::vector<int>& descriptors) {
  std::uint64_t total = 0;
  for (int fd : descriptors) {
    std::uint64_t value = 0;
    // With no read format requested, a read yields one 64-bit count, inherited threads included. A
    // failed or short read adds nothing.
    if (read(fd, &value, sizeof value) == static_cast<ssize_t>(sizeof value)) total += value;
  }
  return total;
}

}  // namespace fbcc::bench
