#pragma once
// What the benchmark programs share: sample data, reading a stream to its end, and the medians their
// ratios are taken of.

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

#include "quarnel/streams/buffer.h"
#include "quarnel/streams/stream.h"
#include "tests/support/sample_data.h"

namespace BenchSupport {

using TestSupport::sampleData;

// Reads the stream to its end into a buffer, piece bytes at a time, as stream copying does; the bytes read.
inline size_t readAll(Quarnel::Stream& stream, size_t piece) {
    Quarnel::Buffer buffer;
    size_t total = 0;
    while (size_t n = stream.read(buffer, piece)) {
        buffer.consume(n);
        total += n;
    }
    return total;
}

// Collects one counter ("bytes_per_second", "items_per_second") by run name, so that the ratios of the
// medians can be printed once all have run.
class RateReporter : public benchmark::ConsoleReporter {
public:
    explicit RateReporter(const char* counter = "bytes_per_second") : m_counter(counter) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            auto it = run.counters.find(m_counter);
            if (it != run.counters.end()) rates[run.benchmark_name()] = it->second.value;
        }
    }

    // The median rate of the benchmark whose run name ("cp/iterations:1/repeats:9/real_time_median") begins
    // with prefix; 0 when it did not run.
    double medianRate(const std::string& prefix) const {
        for (const auto& [name, rate] : rates) {
            if (name.compare(0, prefix.size(), prefix) == 0 && name.size() > 7 &&
                name.compare(name.size() - 7, 7, "_median") == 0)
                return rate;
        }
        return 0;
    }

    // The coefficient of variation (0.1 = 10 %) of the same runs' counter, as their spread; 0 when absent.
    double rateSpread(const std::string& prefix) const {
        for (const auto& [name, rate] : rates) {
            if (name.compare(0, prefix.size(), prefix) == 0 && name.size() > 3 &&
                name.compare(name.size() - 3, 3, "_cv") == 0)
                return rate;
        }
        return 0;
    }

    std::map<std::string, double> rates;

private:
    std::string m_counter;
};

// The program's arguments with the repetitions of all benchmarks run in random order, unless the command
// line says otherwise: on a shared machine the load drifts, and a yardstick whose repetitions all run
// before (or after) the measured code's would carry that drift into the ratio.
inline std::vector<char*> interleavedArguments(int argc, char** argv) {
    static char interleave[] = "--benchmark_enable_random_interleaving=true";
    std::vector<char*> arguments(argv, argv + argc);
    arguments.insert(arguments.begin() + 1, interleave);  // later arguments override it
    return arguments;
}

}  // namespace BenchSupport
