/*
 * Runs a component's operation and its baseline as benchmarks and reports the ratio of their
 * medians together with what one operation costs in CPU time and kernel events. The operations and
 * their costs live in one map keyed by benchmark name, which the timed runs, the counting pass and
 * the summary share; the reporter keeps the medians under the same names. The order is
 * InitializeWithDefaults, RegisterPair, the benchmark run with a MedianReporter, CountEvents and
 * then PrintRatios. The list of client host processes is shared too, and is refreshed when a
 * reading fails.
 */
#include "comparison.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "cost.h"

namespace fbcc::bench {

namespace {

// What was measured of one registered operation beside its time.
struct Costs {
  // A second copy of the benchmark's operation, so that CountEvents can repeat it after the timed
  // runs.
  std::function<void()> operation;
  // Summed over the timed repetitions, in nanoseconds.
  int repetitions = 0;
  std::int64_t programCpu = 0;
  std::int64_t hostsCpu = 0;
  // Once false it stays false: a single repetition without a reading would make the mean wrong.
  bool hostsCpuKnown = true;
  // From CountEvents.
  int counted = 0;
  std::uint64_t programCalls = 0, programSwitches = 0, programMigrations = 0, hostsCalls = 0, hostsSwitches = 0,
                hostsMigrations = 0;
  std::string uncounted;  // why not, when not
};

// The benchmarks hold references to entries of this map, which std::map keeps valid while others
// are inserted.
std::map<std::string, Costs>& costs() {
  static std::map<std::string, Costs> all;
  return all;
}

// Found once, after the warm-up runs have started them; found again when one is gone.
std::vector<pid_t>& hosts() {
  static std::vector<pid_t> found = ClientHosts();
  return found;
}

// Adds one repetition. When either reading of the hosts is missing, their sum is given up for this
// benchmark, and the hosts are looked up again so that later readings use the current processes.
void addCpuTime(Costs& costs, const CpuTimes& before, const CpuTimes& after) {
  ++costs.repetitions;
  costs.programCpu += after.program - before.program;
  if (before.hosts && after.hosts) {
    costs.hostsCpu += *after.hosts - *before.hosts;
  } else {
    costs.hostsCpuKnown = false;
    hosts() = ClientHosts();
  }
}

// Stops at 0, because the unsigned difference would wrap: less(5, 8) is 0, not a number near 2^64.
std::uint64_t less(std::uint64_t total, std::uint64_t overhead) {
  return total > overhead ? total - overhead : 0;
}

std::string describeCost(const Costs& c, bool withHosts) {
  char text[512];
  // Turns a sum in nanoseconds into milliseconds per operation: 1,200,000,000 ns over 600
  // repetitions is divided by 600,000,000 and gives 2.000 ms.
  const double per = c.repetitions > 0 ? 1e6 * c.repetitions : 1;
  int length = std::snprintf(text, sizeof text, "program %.3f ms CPU", static_cast<double>(c.programCpu) / per);
  // Appends at the current end of text; length carries the position from one call to the next.
  auto add = [&](const char* format, auto... values) {
    length += std::snprintf(text + length, sizeof text - static_cast<std::size_t>(length), format, values...);
  };
  const double runs = c.counted > 0 ? c.counted : 1;
  if (c.counted > 0) {
    add(", %.1f calls, %.1f switches, %.2f CPU moves", static_cast<double>(c.programCalls) / runs,
        static_cast<double>(c.programSwitches) / runs, static_cast<double>(c.programMigrations) / runs);
  }
  if (withHosts) {
    if (c.hostsCpuKnown) {
      add("; hosts %.3f ms CPU", static_cast<double>(c.hostsCpu) / per);
    } else {
      add("; hosts ? ms CPU");
    }
    if (c.counted > 0) {
      add(", %.1f calls, %.1f switches, %.2f CPU moves", static_cast<double>(c.hostsCalls) / runs,
          static_cast<double>(c.hostsSwitches) / runs, static_cast<double>(c.hostsMigrations) / runs);
    }
  }
  // Added last because the reason can be of any length: snprintf cuts it at the end of the buffer,
  // and nothing is appended after it.
  if (c.counted == 0 && !c.uncounted.empty()) add(" (calls not counted: %s)", c.uncounted.c_str());
  return text;
}

const char* unitName(benchmark::TimeUnit unit) {
  switch (unit) {
    case benchmark::kNanosecond:
      return "ns";
    case benchmark::kMicrosecond:
      return "us";
    case benchmark::kMillisecond:
      return "ms";
    case benchmark::kSecond:
      return "s";
  }
  return "?";
}

}  // namespace

void RegisterPair(const std::string& componentName, std::function<void()> component, const std::string& baselineName,
                  std::function<void()> baseline) {
  const auto add = [](const std::string& name, std::function<void()> operation) {
    // Creates the entry at registration. The lambda below captures this reference, so each
    // repetition of the benchmark adds to the same sums.
    Costs& measured = costs()[name];
    measured.operation = operation;
    benchmark::RegisterBenchmark(name.c_str(),
                                 [&measured, operation = std::move(operation)](benchmark::State& state) {
                                   const CpuTimes before = ReadCpuTimes(hosts());
                                   // Iterations(1) makes this loop run once, which is why
                                   // addCpuTime may count one repetition as one operation.
                                   for (auto _ : state) {
                                     try {
                                       operation();
                                     } catch (const std::exception& e) {
                                       // Leaves before addCpuTime, so a failed repetition does not
                                       // enter the CPU mean; the reporter picks up the message.
                                       state.SkipWithError(e.what());
                                       return;
                                     }
                                   }
                                   addCpuTime(measured, before, ReadCpuTimes(hosts()));
                                 })
        ->Iterations(1)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
  };
  add(componentName, std::move(component));
  add(baselineName, std::move(baseline));
}

void MedianReporter::ReportRuns(const std::vector<Run>& runs) {
  // The function name alone: run_name.str() also carries "/iterations:1/real_time".
  for (const Run& run : runs) {
    // Creates the entry for a single repetition too, so a name that ran without yielding a median
    // is found with an empty unit, while one that never ran is not found.
    Median& median = medians_[run.run_name.function_name];
    if (run.error_occurred) {
      median.error = run.error_message;
    } else if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
      median.value = run.GetAdjustedRealTime();
      median.unit = unitName(run.time_unit);
    }
  }
  ConsoleReporter::ReportRuns(runs);
}

// The pointer refers into medians_, so it is valid only while the reporter lives.
const MedianReporter::Median* MedianReporter::Find(const std::string& name) const {
  const auto it = medians_.find(name);
  return it == medians_.end() ? nullptr : &it->second;
}

std::string FormatRatioLine(const std::string& title, double component, double baseline, const std::string& unit,
                            double target) {
  // The verdict uses the unrounded ratio: 1.0504 against a target of 1.05 is printed as 1.050 and
  // still counts as MISSED. The baseline must not be 0, which PrintRatios checks beforehand.
  const double ratio = component / baseline;
  char line[512];
  std::snprintf(line, sizeof line, "ratio: %s: %.3f %s / %.3f %s = %.3f (target <= %.2f: %s)", title.c_str(), component,
                unit.c_str(), baseline, unit.c_str(), ratio, target, ratio <= target ? "met" : "MISSED");
  return line;
}

void CountEvents(const std::string& prefix, int iterations) {
  for (auto& [name, measured] : costs()) {
    // rfind with position 0 matches only at the start of the name, so this is a prefix test.
    if (name.rfind(prefix, 0) != 0) continue;
    // Looked up afresh, since the counters are attached to these process numbers.
    hosts() = ClientHosts();
    EventCounter program({getpid()});
    EventCounter others(hosts());
    if (!program.Usable() || !others.Usable()) {
      measured.uncounted = program.Usable() ? others.Why() : program.Why();
      continue;
    }
    // What starting and stopping the counters cost by themselves, taken off below.
    program.Start();
    others.Start();
    // Stopped in the reverse order of starting, here and in the second pass, so the program's
    // count includes the handling of the other counter both times and the idle pass measures the
    // same overhead.
    others.Stop();
    program.Stop();
    const std::uint64_t idleCalls = program.SystemCalls();
    const std::uint64_t idleSwitches = program.ContextSwitches();
    const std::uint64_t idleHostCalls = others.SystemCalls();
    const std::uint64_t idleHostSwitches = others.ContextSwitches();
    const std::uint64_t idleMigrations = program.Migrations();
    const std::uint64_t idleHostMigrations = others.Migrations();
    program.Start();
    others.Start();
    try {
      for (int i = 0; i < iterations; ++i) measured.operation();
    } catch (const std::exception& e) {
      // counted stays 0, so describeCost prints this reason instead of the figures.
      measured.uncounted = e.what();
      continue;
    }
    others.Stop();
    program.Stop();
    measured.counted = iterations;
    // Each counter keeps counting from where it stopped: the second pass is the difference.
    measured.programCalls = less(program.SystemCalls(), 2 * idleCalls);
    measured.programSwitches = less(program.ContextSwitches(), 2 * idleSwitches);
    measured.hostsCalls = less(others.SystemCalls(), 2 * idleHostCalls);
    measured.hostsSwitches = less(others.ContextSwitches(), 2 * idleHostSwitches);
    measured.programMigrations = less(program.Migrations(), 2 * idleMigrations);
    measured.hostsMigrations = less(others.Migrations(), 2 * idleHostMigrations);
  }
}

void PrintRatios(const MedianReporter& reporter, const std::vector<Comparison>& comparisons) {
  std::cout << '\n';
  for (const Comparison& c : comparisons) {
    const auto* component = reporter.Find(c.component);
    const auto* baseline = reporter.Find(c.baseline);
    // An empty unit means that no median was reported, and a baseline of 0 would leave nothing to
    // divide by.
    if (!component || !baseline || !component->error.empty() || !baseline->error.empty() || component->unit.empty() ||
        baseline->unit.empty() || baseline->value <= 0) {
      std::string why = !component || !baseline ? "not run" : component->error + baseline->error;
      std::cout << "ratio: " << c.title << ": no figure (" << (why.empty() ? "no median" : why) << ")\n";
      continue;
    }
    // One unit serves both values, as RegisterPair gives every benchmark milliseconds.
    std::cout << FormatRatioLine(c.title, component->value, baseline->value, component->unit, c.target) << '\n';
    // The hosts are left out for the baseline, whose operation is expected to run in this process.
    std::cout << "cost: " << c.title << ": each: " << describeCost(costs()[c.component], true)
              << " | baseline: " << describeCost(costs()[c.baseline], false) << '\n';
  }
  std::cout.flush();
}

void InitializeWithDefaults(int& argc, char**& argv, int repetitions) {
  // Static because argv points into these vectors after the return.
  static std::vector<std::string> storage;
  static std::vector<char*> arguments;
  storage = {argv[0], "--benchmark_repetitions=" + std::to_string(repetitions),
             "--benchmark_enable_random_interleaving=true", "--benchmark_display_aggregates_only=true"};
  for (int i = 1; i < argc; ++i) storage.emplace_back(argv[i]);
  arguments.clear();
  // The pointers are taken only once storage is complete, as a growing vector would move its
  // strings.
  for (std::string& s : storage) arguments.push_back(s.data());
  arguments.push_back(nullptr);
  argc = static_cast<int>(storage.size());
  argv = arguments.data();
  benchmark::Initialize(&argc, argv);
  // Initialize removes the flags it knows, so anything left over is a mistake in the command line
  // and ends the program with status 2.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) std::exit(2);
}

}  // namespace fbcc::bench
