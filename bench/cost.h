// What an operation costs besides its wall-clock time: the CPU time and the system calls and
// context switches (and moves between CPUs) of this process (the program's side, or a baseline's whole work) and of the
// client hosts it started. A ratio shows that a request got dearer; these show where, and the next
// change that adds a system call to every request shows in them even when the machine's noise
// hides it in the ratio.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace fbcc::bench {

// The children of this process that run the client host's executable.
std::vector<pid_t> ClientHosts();

// CPU time used so far, in nanoseconds, by this process and by the given hosts (all their
// threads, those that ended included). nullopt for the hosts when one of them is gone.
struct CpuTimes {
  std::int64_t program = 0;
  std::optional<std::int64_t> hosts;
};
CpuTimes ReadCpuTimes(const std::vector<pid_t>& hosts);

// Counts, with the kernel's performance events, the system calls, context switches and moves to
// another CPU of every
// thread of a set of processes, and of the threads they start, while Start..Stop. Needs the
// raw_syscalls tracepoint (tracefs) and the right to watch those processes (root, or a low enough
// kernel.perf_event_paranoid); Why() says what was missing.
class EventCounter {
public:
  explicit EventCounter(const std::vector<pid_t>& processes);
  ~EventCounter();
  EventCounter(const EventCounter&) = delete;
  EventCounter& operator=(const EventCounter&) = delete;

  bool Usable() const { return why_.empty(); }
  const std::string& Why() const { return why_; }
  void Start();
  void Stop();
  std::uint64_t SystemCalls() const { return sum(calls_); }
  std::uint64_t ContextSwitches() const { return sum(switches_); }
  std::uint64_t Migrations() const { return sum(migrations_); }

private:
  static std::uint64_t sum(const std::vector<int>& descriptors);

  std::vector<int> calls_;
  std::vector<int> switches_;
  std::vector<int> migrations_;
  std::string why_;
};

}  // namespace fbcc::bench
