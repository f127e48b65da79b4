// Fetching 1,000 files of 64 KiB from nginx over TLS through the whole request-broker chain (factory,
// redirect broker, connection cache with reuse), 8 requests at a time, against curl fetching the same list
// with keep-alive and 8 transfers at a time in the same run. Reports the throughput of each and their
// ratio (ours over curl's; the goal is at least 0.8). Needs nginx, openssl and curl on the PATH.

#include <benchmark/benchmark.h>
#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "quarnel/http/broker_factory.h"
#include "quarnel/http/client.h"
#include "quarnel/iomanager.h"
#include "quarnel/parallel.h"

namespace {

constexpr int kFiles = 1000;
constexpr size_t kFileSize = 64 << 10;
constexpr int kConcurrent = 8;

using BenchSupport::run;

struct Server : BenchSupport::NginxServer {
    std::string cert;

    Server() : NginxServer("/tmp/quarnel-chainbench-XXXXXX") {
        cert = BenchSupport::selfSignedCertificate(dir);
        run("mkdir -p " + dir + "/www");
        const std::string data = BenchSupport::sampleData(kFileSize);
        for (int i = 0; i < kFiles; ++i) std::ofstream(dir + "/www/f" + std::to_string(i)) << data;
        start("sendfile on; keepalive_requests 100000;", " ssl",
              "  ssl_certificate " + cert + ";\n  ssl_certificate_key " + dir + "/key.pem;\n");
        std::ofstream list(dir + "/urls.txt");
        for (int i = 0; i < kFiles; ++i) list << "url = \"" << url(i) << "\"\noutput = \"/dev/null\"\n";
    }

    std::string url(int i) const { return "https://127.0.0.1:" + std::to_string(port) + "/f" + std::to_string(i); }
};

Server& server() {
    static Server s;
    return s;
}

void curl(benchmark::State& state) {
    Server& s = server();
    const std::string command = "curl -sS --no-progress-meter --parallel --parallel-max " + std::to_string(kConcurrent) + " --cacert " +
                                s.cert + " -K " + s.dir + "/urls.txt";
    BenchSupport::timeCommand(state, command);
    state.SetBytesProcessed(state.iterations() * kFiles * kFileSize);
}

// One fresh chain per iteration, so connections are made (and then reused) within the measured time.
void brokerChain(benchmark::State& state) {
    using namespace Quarnel;
    Server& s = server();
    const std::shared_ptr<SSL_CTX> ctx = BenchSupport::clientContext(s.cert);
    IOManager io(1);
    for (auto _ : state) {
        HTTP::RequestBrokerOptions options;
        options.ioManager = &io;
        options.tlsContext = ctx.get();
        options.connectionsPerHost = kConcurrent;
        auto [broker, cache] = HTTP::createRequestBroker(options);
        const uint64_t bytes = BenchSupport::timeOnFiber(state, io, [&, &broker = broker] {
            std::atomic<uint64_t> received{0};
            std::atomic<int> next{0};
            std::vector<std::function<void()>> workers(kConcurrent, [&] {
                std::vector<char> sink(65536);
                for (int i; (i = next++) < kFiles;) {
                    HTTP::Request request;
                    request.requestLine.uri = URI(s.url(i));
                    Stream::ptr body = broker->request(request)->responseStream();
                    while (size_t n = body->read(sink.data(), sink.size())) received += n;
                }
            });
            runInParallel(workers);
            return received.load();
        });
        if (bytes != uint64_t(kFiles) * kFileSize) state.SkipWithError("short download");
        cache->abortConnections();
    }
    state.SetBytesProcessed(state.iterations() * kFiles * kFileSize);
}

BENCHMARK(curl)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(9)->ReportAggregatesOnly(true);
BENCHMARK(brokerChain)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(9)
    ->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
    BenchSupport::initializeInterleaved(argc, argv);
    BenchSupport::RateReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const double ours = reporter.medianRate("brokerChain/");
    const double theirs = reporter.medianRate("curl/");
    if (ours > 0 && theirs > 0)
        std::printf("1,000 x 64 KiB over TLS, 8 at a time, broker chain / curl: %.2f (goal: at least 0.8); "
                    "spread (cv) ours %.2f, curl %.2f\n",
                    ours / theirs, reporter.rateSpread("brokerChain/"), reporter.rateSpread("curl/"));
    benchmark::Shutdown();
    return 0;
}
