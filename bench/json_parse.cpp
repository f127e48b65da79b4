// Parsing a 10 MB JSON document into a value tree, against RapidJSON's DOM and nlohmann::json on the same
// text. Each reports the minor page faults of an iteration ("faults"). Interleaved runs share one heap; a
// fresh process for each parser (--benchmark_filter=quarnelJson, then =nlohmannJson) shows what a program
// that parses one large document after another sees.

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdio>
#include <random>
#include <string>

#include <nlohmann/json.hpp>
#include <rapidjson/document.h>

#include "bench/bench_support.h"
#include "quarnel/json.h"

namespace {

long minorFaults()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt;
}

// The faults of the loop's iterations, and its bytes.
void count(benchmark::State& state, long faultsBefore, size_t bytes)
{
    state.counters["faults"] = benchmark::Counter(double(minorFaults() - faultsBefore), benchmark::Counter::kAvgIterations);
    state.SetBytesProcessed(int64_t(state.iterations()) * bytes);
}

// A listing-shaped document: an array of records with names, sizes, times, flags and small nested parts.
const std::string& document()
{
    static const std::string text = [] {
        std::mt19937 random(42);
        std::string out = "{\"restore\": {\"id\": 1234, \"files\": [\n";
        char line[512];
        for (int i = 0; out.size() < 10 * 1000 * 1000; ++i) {
            unsigned size = random() % 100000000;
            double ratio = (random() % 100000) / 997.0;
            std::snprintf(line, sizeof line,
                "%s  {\"path\": \"C:\\\\Users\\\\someone\\\\Documents\\\\folder %u\\\\file-%d.txt\", "
                "\"size\": %u, \"mtime\": 1%09u, \"ratio\": %.6g, \"deleted\": %s, \"owner\": null, "
                "\"tags\": [\"a\", \"b\\u00e9\", %d], \"attributes\": {\"hidden\": false, \"mode\": %u}}",
                i ? ",\n" : "", unsigned(random() % 1000), i, size, unsigned(random() % 1000000000), ratio,
                random() % 2 ? "true" : "false", i % 7, unsigned(random() % 0777));
            out += line;
        }
        out += "\n]}}\n";
        return out;
    }();
    return text;
}

void quarnelJson(benchmark::State& state)
{
    const std::string& text = document();
    const long faults = minorFaults();
    for (auto _ : state) {
        Quarnel::JSON::Value root;
        Quarnel::JSON::Parser parser(root);
        parser.run(text);
        if (!parser.final())
            state.SkipWithError("not parsed");
        benchmark::DoNotOptimize(root);
    }
    count(state, faults, text.size());
}

void rapidJson(benchmark::State& state)
{
    const std::string& text = document();
    const long faults = minorFaults();
    for (auto _ : state) {
        rapidjson::Document root;
        root.Parse(text.c_str(), text.size());
        if (root.HasParseError())
            state.SkipWithError("not parsed");
        benchmark::DoNotOptimize(root);
    }
    count(state, faults, text.size());
}

void nlohmannJson(benchmark::State& state)
{
    const std::string& text = document();
    const long faults = minorFaults();
    for (auto _ : state) {
        nlohmann::json root = nlohmann::json::parse(text);
        benchmark::DoNotOptimize(root);
    }
    count(state, faults, text.size());
}

}  // namespace

BENCHMARK(quarnelJson)->Unit(benchmark::kMillisecond)->Repetitions(9);
BENCHMARK(rapidJson)->Unit(benchmark::kMillisecond)->Repetitions(9);
BENCHMARK(nlohmannJson)->Unit(benchmark::kMillisecond)->Repetitions(9);

// Each iteration parses and destroys a tree; the ratios are of the medians of one run.
int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    BenchSupport::RateReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const double ours = reporter.medianRate("quarnelJson/");
    for (const char* yardstick : {"nlohmannJson", "rapidJson"}) {
        const double theirs = reporter.medianRate(std::string(yardstick) + "/");
        if (ours > 0 && theirs > 0)
            std::printf("bytes per second, quarnelJson / %s: %.2f\n", yardstick, ours / theirs);
    }
    benchmark::Shutdown();
    return 0;
}
