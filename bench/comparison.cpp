#include "comparison.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>

namespace fbcc::bench {

namespace {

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
    benchmark::RegisterBenchmark(name.c_str(),
                                 [operation = std::move(operation)](benchmark::State& state) {
                                   for (auto _ : state) {
                                     try {
                                       operation();
                                     } catch (const std::exception& e) {
                                       state.SkipWithError(e.what());
                                       break;
                                     }
                                   }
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

const MedianReporter::Median* MedianReporter::Find(const std::string& name) const {
  const auto it = medians_.find(name);
  return it == medians_.end() ? nullptr : &it->second;
}

std::string FormatRatioLine(const std::string& title, double component, double baseline, const std::string& unit,
                            double target) {
  const double ratio = component / baseline;
  char line[512];
  std::snprintf(line, sizeof line, "ratio: %s: %.3f %s / %.3f %s = %.3f (target <= %.2f: %s)", title.c_str(), component,
                unit.c_str(), baseline, unit.c_str(), ratio, target, ratio <= target ? "met" : "MISSED");
  return line;
}

void PrintRatios(const MedianReporter& reporter, const std::vector<Comparison>& comparisons) {
  std::cout << '\n';
  for (const Comparison& c : comparisons) {
    const auto* component = reporter.Find(c.component);
    const auto* baseline = reporter.Find(c.baseline);
    if (!component || !baseline || !component->error.empty() || !baseline->error.empty() || component->unit.empty() ||
        baseline->unit.empty() || baseline->value <= 0) {
      std::string why = !component || !baseline ? "not run" : component->error + baseline->error;
      std::cout << "ratio: " << c.title << ": no figure (" << (why.empty() ? "no median" : why) << ")\n";
      continue;
    }
    std::cout << FormatRatioLine(c.title, component->value, baseline->value, component->unit, c.target) << '\n';
  }
  std::cout.flush();
}

void InitializeWithDefaults(int& argc, char**& argv, int repetitions) {
  static std::vector<std::string> storage;
  static std::vector<char*> arguments;
  storage = {argv[0], "--benchmark_repetitions=" + std::to_string(repetitions),
             "--benchmark_enable_random_interleaving=true", "--benchmark_display_aggregates_only=true"};
  for (int i = 1; i < argc; ++i) storage.emplace_back(argv[i]);
  arguments.clear();
  for (std::string& s : storage) arguments.push_back(s.data());
  arguments.push_back(nullptr);
  argc = static_cast<int>(storage.size());
  argv = arguments.data();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) std::exit(2);
}

}  // namespace fbcc::bench
