// Comparing a component with its bare baseline: both measured side by side in one run, the
// figure being the ratio of their medians.
//
// Only ratios are compared with targets: absolute times depend on the machine, the disk and
// whatever else runs, while a component and its baseline share all three when they alternate.
// A missed target is printed, never turned into a failing exit status.
#pragma once

#include <benchmark/benchmark.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace fbcc::bench {

// Registers a benchmark for the component's operation and one for the baseline's. Each
// repetition is a single operation, and the repetitions of every registered benchmark are run in
// one shuffled sequence (see InitializeWithDefaults): a second core busy with a build makes the
// time of an attach swing by several per cent within a second, more than the differences looked
// for here, and only alternating operation by operation puts both sides through the same swings.
// The median of single operations also shrugs off the odd one that was preempted. Each operation
// must leave things as it found them (connect and disconnect, say). Times are wall-clock times.
// Around each repetition, outside its timing, the CPU time of this process and of its client hosts
// is read (see cost.h), for the mean CPU time an operation costs each side.
void RegisterPair(const std::string& componentName, std::function<void()> component, const std::string& baselineName,
                  std::function<void()> baseline);

struct Comparison {
  std::string title;      // what is compared, as the summary line names it
  std::string component;  // benchmark names, as given to RegisterPair
  std::string baseline;
  double target;  // the ratio component / baseline should stay at or below
};

// Shows the usual console table and keeps the median of each benchmark's repetitions.
class MedianReporter : public benchmark::ConsoleReporter {
public:
  // No colours: the output usually goes to a log as well.
  MedianReporter() : ConsoleReporter(OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override;

  struct Median {
    double value = 0;  // time per iteration, in `unit`
    std::string unit;
    std::string error;  // set when a repetition failed
  };
  const Median* Find(const std::string& name) const;

private:
  std::map<std::string, Median> medians_;
};

// Runs every registered operation whose name begins with `prefix` `iterations` more times, untimed,
// counting the system calls and context switches of this process and of its client hosts. Call it
// after the timed runs, while what they ran against is still there.
void CountEvents(const std::string& prefix, int iterations);

// One summary line per comparison (see FormatRatioLine), each followed by a line with the cost of
// one operation of the component and of the baseline:
//   cost: TITLE: component: program CPU C ms, S calls, W switches; hosts CPU ..., ...; baseline: ...
void PrintRatios(const MedianReporter& reporter, const std::vector<Comparison>& comparisons);

// The line every benchmark of the suite prints, so that bench/run.sh can gather them:
//   ratio: TITLE: A / B = R (target <= T: met)
std::string FormatRatioLine(const std::string& title, double component, double baseline, const std::string& unit,
                            double target);

// benchmark::Initialize with this suite's defaults put before the caller's own arguments, which
// therefore win: `repetitions` repetitions of each benchmark in one shuffled sequence, their
// median, aggregates only on the console.
void InitializeWithDefaults(int& argc, char**& argv, int repetitions);

}  // namespace fbcc::bench
