// Parsing a 10 MB JSON document into a value tree, against RapidJSON's DOM and nlohmann::json on the same
// text.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <random>
#include <string>

#include <nlohmann/json.hpp>
#include <rapidjson/document.h>

#include "bench/bench_support.h"
#include "quarnel/json.h"

namespace {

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
    for (auto _ : state) {
        Quarnel::JSON::Value root;
        Quarnel::JSON::Parser parser(root);
        parser.run(text);
        if (!parser.final())
            state.SkipWithError("not parsed");
        benchmark::DoNotOptimize(root);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * text.size());
}

void rapidJson(benchmark::State& state)
{
    const std::string& text = document();
    for (auto _ : state) {
        rapidjson::Document root;
        root.Parse(text.c_str(), text.size());
        if (root.HasParseError())
            state.SkipWithError("not parsed");
        benchmark::DoNotOptimize(root);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * text.size());
}

void nlohmannJson(benchmark::State& state)
{
    const std::string& text = document();
    for (auto _ : state) {
        nlohmann::json root = nlohmann::json::parse(text);
        benchmark::DoNotOptimize(root);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * text.size());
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
