// Response-head parsing in bytes per second, against two yardsticks over the same bytes: a plain memchr
// split into lines (the least any head parser must do), and that split with each header copied into a
// map of strings (what a minimal untyped parser does).

#include <cstring>
#include <map>
#include <string>
#include <string_view>

#include "bench/bench_support.h"
#include "quarnel/http/parser.h"

namespace {

const std::string& head()
{
    static const std::string text =
        "HTTP/1.1 206 Partial Content\r\n"
        "Server: nginx/1.22.1\r\n"
        "Date: Sat, 12 Dec 2026 23:14:00 GMT\r\n"
        "Content-Type: application/octet-stream\r\n"
        "Content-Length: 1048576\r\n"
        "Last-Modified: Fri, 11 Dec 2026 10:00:00 GMT\r\n"
        "Connection: keep-alive\r\n"
        "ETag: \"6578a2b0-100000\"\r\n"
        "Content-Range: bytes 0-1048575/8388608\r\n"
        "Accept-Ranges: bytes\r\n"
        "Cache-Control: private, max-age=0\r\n"
        "X-Request-Id: 2f1c0d3e-9b8a-4c7d-8e6f-5a4b3c2d1e0f\r\n"
        "Strict-Transport-Security: max-age=31536000; includeSubDomains\r\n"
        "\r\n";
    return text;
}

void responseParser(benchmark::State& state)
{
    for (auto _ : state) {
        Quarnel::HTTP::Response response;
        Quarnel::HTTP::ResponseParser parser(response);
        parser.run(head().data(), head().size(), false);
        if (!parser.complete() || response.entity.contentLength != 1048576)
            state.SkipWithError("not parsed");
        benchmark::DoNotOptimize(response);
    }
    state.SetBytesProcessed(state.iterations() * head().size());
}

void memchrLines(benchmark::State& state)
{
    for (auto _ : state) {
        const char* p = head().data();
        const char* end = p + head().size();
        size_t lines = 0;
        while (const char* lf = static_cast<const char*>(std::memchr(p, '\n', end - p))) {
            const void* colon = std::memchr(p, ':', lf - p);
            benchmark::DoNotOptimize(colon);
            ++lines;
            p = lf + 1;
        }
        benchmark::DoNotOptimize(lines);
    }
    state.SetBytesProcessed(state.iterations() * head().size());
}

void memchrLinesIntoMap(benchmark::State& state)
{
    for (auto _ : state) {
        std::map<std::string, std::string> headers;
        const char* p = head().data();
        const char* end = p + head().size();
        while (const char* lf = static_cast<const char*>(std::memchr(p, '\n', end - p))) {
            if (const char* colon = static_cast<const char*>(std::memchr(p, ':', lf - p)))
                headers.emplace(std::string(p, colon), std::string(colon + 2, lf - 1));
            p = lf + 1;
        }
        benchmark::DoNotOptimize(headers);
    }
    state.SetBytesProcessed(state.iterations() * head().size());
}

BENCHMARK(responseParser)->Repetitions(9)->ReportAggregatesOnly(true);
BENCHMARK(memchrLines)->Repetitions(9)->ReportAggregatesOnly(true);
BENCHMARK(memchrLinesIntoMap)->Repetitions(9)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    BenchSupport::RateReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const double ours = reporter.medianRate("responseParser/");
    for (const char* yardstick : {"memchrLines", "memchrLinesIntoMap"}) {
        const double other = reporter.medianRate(std::string(yardstick) + "/");
        if (ours > 0 && other > 0)
            std::printf("bytes per second, responseParser / %s: %.3f\n", yardstick, ours / other);
    }
    benchmark::Shutdown();
    return 0;
}
