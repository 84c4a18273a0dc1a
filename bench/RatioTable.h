// What the plain benchmark programs share (those whose runs take
// milliseconds to seconds, where Google Benchmark's repetitions would only
// cost time): timing a subject and its baseline in turns, and the table of
// ratios printed at the end.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace pylo::bench {

inline double Seconds(const std::function<void()>& run) {
    const auto start = std::chrono::steady_clock::now();
    run();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The median of values (the upper one of an even count); 0 for none.
inline double Median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// The medians of `rounds` runs of subject and of baseline, taken in turns
// after one untimed run of each, so that what one leaves warm (the page
// cache, a server's own caches) serves both alike.
inline std::pair<double, double> Medians(const std::function<void()>& subject,
                                         const std::function<void()>& baseline, int rounds = 3) {
    baseline();
    subject();
    std::vector<double> subjectTimes, baselineTimes;
    for (int i = 0; i < rounds; ++i) {
        subjectTimes.push_back(Seconds(subject));
        baselineTimes.push_back(Seconds(baseline));
    }
    return {Median(std::move(subjectTimes)), Median(std::move(baselineTimes))};
}

// The rows of the table: subject / baseline, at most target (a row with no
// target, 0, is information only).
class RatioTable {
public:
    void Add(std::string label, double subject, double baseline, double target,
             const char* unit = "s") {
        rows_.push_back({std::move(label), subject, baseline, target, unit});
    }

    void Print() const {
        std::printf("\n%-70s %10s %10s %7s %8s\n", "Ratios, subject / baseline", "subject",
                    "baseline", "ratio", "target");
        for (const Row& row : rows_) {
            const double ratio = row.subject / row.baseline;
            if (row.target <= 0) {
                std::printf("%-70s %9.3f%s %9.3f%s %7.2f\n", row.label.c_str(), row.subject,
                            row.unit, row.baseline, row.unit, ratio);
                continue;
            }
            std::printf("%-70s %9.3f%s %9.3f%s %7.2f %5s%.1f %s\n", row.label.c_str(), row.subject,
                        row.unit, row.baseline, row.unit, ratio, "<= ", row.target,
                        ratio <= row.target ? "PASS" : "MISS");
        }
    }

private:
    struct Row {
        std::string label;
        double subject;
        double baseline;
        double target;
        const char* unit;
    };
    std::vector<Row> rows_;
};

}  // namespace pylo::bench
