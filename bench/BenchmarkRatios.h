// The ratio table of the Google Benchmark programs: every subject is timed
// next to a baseline in the same run, and the program ends with a table of
// subject / baseline of the median CPU time per iteration, with a target
// where a row has one. A ratio means the same on a laptop and on a loaded
// build machine, where absolute times do not. The programs are information
// for developers, not tests: they exit 0 whatever the figures say.
#pragma once

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace pylo::bench {

// One row of the table: subject time / baseline time, at most target when
// target > 0. subject and baseline are registered benchmark names.
struct RatioPair {
    std::string label;
    std::string subject;
    std::string baseline;
    double target;
};

// The console output as usual, and besides it the CPU time per iteration of
// every benchmark that ran, by registered name.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    using ConsoleReporter::ConsoleReporter;

    void ReportRuns(const std::vector<Run>& runs) override {
        // Of the statistics over repetitions, the console shows the median
        // the table uses and the coefficient of variation that says how far
        // to trust it.
        std::vector<Run> shown;
        for (const Run& run : runs) {
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median" &&
                run.aggregate_name != "cv")
                continue;
            shown.push_back(run);
        }
        if (!shown.empty()) ConsoleReporter::ReportRuns(shown);

        for (const Run& run : runs) {
            if (run.error_occurred) continue;
            const double ns =
                run.GetAdjustedCPUTime() * 1e9 / benchmark::GetTimeUnitMultiplier(run.time_unit);
            Timing& timing = timings_[run.run_name.function_name];
            if (run.run_type == Run::RT_Iteration) {
                timing.samples.push_back(ns);
            } else if (run.aggregate_name == "median" && run.aggregate_unit == benchmark::kTime) {
                timing.median = ns;
            }
        }
    }

    // Nanoseconds per iteration: the median of the runs of that name, or a
    // negative value when it did not run.
    double Nanoseconds(const std::string& name) const {
        const auto it = timings_.find(name);
        if (it == timings_.end()) return -1.0;
        const Timing& timing = it->second;
        if (timing.median >= 0.0) return timing.median;
        if (timing.samples.empty()) return -1.0;
        std::vector<double> sorted = timing.samples;
        std::sort(sorted.begin(), sorted.end());
        const std::size_t mid = sorted.size() / 2;
        return sorted.size() % 2 == 1 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2.0;
    }

private:
    struct Timing {
        std::vector<double> samples;
        double median = -1.0;
    };
    std::map<std::string, Timing> timings_;
};

// A figure of the table, or "not run" for a benchmark that did not run or failed.
inline std::string Cell(double ns) {
    if (ns < 0.0) return "not run";
    char cell[32];
    std::snprintf(cell, sizeof cell, "%.2f", ns);
    return cell;
}

// The table, in unit ("ns" or "ms": nanoseconds per iteration divided by
// scale).
inline void PrintRatios(const RatioReporter& reporter, const std::vector<RatioPair>& pairs,
                        std::ostream& out, const char* unit = "ns", double scale = 1.0) {
    char line[256];
    const std::string subjectHead = std::string("subject ") + unit;
    const std::string baselineHead = std::string("baseline ") + unit;
    std::snprintf(line, sizeof line, "\n%-62s %12s %12s %8s %8s\n",
                  "Ratios, subject / baseline (CPU time)", subjectHead.c_str(),
                  baselineHead.c_str(), "ratio", "target");
    out << line << std::string(106, '-') << '\n';
    for (const RatioPair& pair : pairs) {
        const double subjectNs = reporter.Nanoseconds(pair.subject);
        const double baselineNs = reporter.Nanoseconds(pair.baseline);
        const double subject = subjectNs < 0.0 ? subjectNs : subjectNs / scale;
        const double baseline = baselineNs < 0.0 ? baselineNs : baselineNs / scale;
        if (subject < 0.0 && baseline < 0.0) continue;  // both filtered out
        const std::string target = pair.target > 0.0 ? "<= " + Cell(pair.target) : "";
        if (subject < 0.0 || baseline <= 0.0) {
            std::snprintf(line, sizeof line, "%-62s %12s %12s %8s %8s\n", pair.label.c_str(),
                          Cell(subject).c_str(), Cell(baseline).c_str(), "-", target.c_str());
        } else {
            const double ratio = subject / baseline;
            const char* verdict = pair.target <= 0.0     ? ""
                                  : ratio <= pair.target ? " PASS"
                                                         : " MISS";
            // Sharing makes some ratios tiny: keep their digits visible.
            std::snprintf(line, sizeof line,
                          ratio < 0.01 ? "%-62s %12.2f %12.2f %8.1e %8s%s\n"
                                       : "%-62s %12.2f %12.2f %8.3f %8s%s\n",
                          pair.label.c_str(), subject, baseline, ratio, target.c_str(), verdict);
        }
        out << line;
    }
    out << "Targets are information only; the exit status does not depend on them.\n";
    out.flush();
}

// Unless the command line says otherwise, every benchmark runs as five
// repetitions of at least minTime seconds, interleaved at random with the
// others, and only their statistics are reported. A subject and its baseline
// then see the same spells of a noisy machine, which keeps the ratios steady
// from one run to the next. Every --benchmark_* flag works as usual: the
// defaults go first, so a flag on the command line comes later and wins.
// Runs the registered benchmarks and prints the table; the exit status.
inline int RunWithRatioTable(int argc, char** argv, const std::vector<RatioPair>& pairs,
                             const char* minTime, const char* unit = "ns", double scale = 1.0) {
    std::string repetitions = "--benchmark_repetitions=5";
    std::string minTimeFlag = std::string("--benchmark_min_time=") + minTime;
    std::string interleave = "--benchmark_enable_random_interleaving=true";
    std::string aggregatesOnly = "--benchmark_report_aggregates_only=true";
    std::vector<char*> args(argv, argv + argc);
    args.insert(args.begin() + 1,
                {repetitions.data(), minTimeFlag.data(), interleave.data(), aggregatesOnly.data()});
    args.push_back(nullptr);
    int count = static_cast<int>(args.size()) - 1;
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;

    RatioReporter reporter(isatty(STDOUT_FILENO) ? benchmark::ConsoleReporter::OO_ColorTabular
                                                 : benchmark::ConsoleReporter::OO_Tabular);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    PrintRatios(reporter, pairs, reporter.GetOutputStream(), unit, scale);
    benchmark::Shutdown();
    return 0;
}

}  // namespace pylo::bench
