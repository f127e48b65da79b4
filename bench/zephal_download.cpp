// Reading a 1 GiB stored object over TLS from nginx (configured as the storage service's object store by
// tests/fakes/nginx-storage.conf) through the storage client's getNamedObject and its whole broker chain,
// against curl fetching the same object in the same run. Reports both throughputs and their ratio (ours
// over curl's; the goal is at least 0.9). Needs nginx, openssl and curl on the PATH.

#include <benchmark/benchmark.h>
#include <openssl/ssl.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "bench/bench_support.h"
#include "corvath/zephal_client.h"
#include "quarnel/http/base_broker.h"
#include "quarnel/http/connection_cache.h"
#include "quarnel/http/http_stream.h"
#include "quarnel/http/socket_stream_broker.h"
#include "quarnel/iomanager.h"
#include "quarnel/streams/null.h"
#include "quarnel/streams/transfer.h"

namespace {

using BenchSupport::run;
constexpr unsigned long long kObjectSize = 1ull << 30;
constexpr uint64_t kContainer = 42;

// nginx with the storage configuration, serving one sparse 1 GiB version over HTTPS; stopped at exit.
struct Server : BenchSupport::NginxServer {
    std::string cert;

    Server() : NginxServer("/tmp/zephal-bench-XXXXXX") {
        cert = BenchSupport::selfSignedCertificate(dir);
        run("mkdir -p " + dir + "/run " + dir + "/objects/42/big && touch " + dir + "/objects/meta.map && truncate -s " +
            std::to_string(kObjectSize) + " " + dir + "/objects/42/big/current.x-ciphertext");
        startStorage(cert);
    }

    std::string uri() const { return "https://127.0.0.1:" + std::to_string(port); }
};

Server& server() {
    static Server s;
    return s;
}

void curl(benchmark::State& state) {
    Server& s = server();
    const std::string command = "curl -sS -o /dev/null -H 'Accept-Encoding: x-ciphertext' --cacert " + s.cert + " " +
                                s.uri() + "/namedObjects/42/big";
    BenchSupport::timeCommand(state, command);
    state.SetBytesProcessed(state.iterations() * kObjectSize);
}

// One read of the whole object: a fresh client and chain (so the connection and handshake count, as
// they do for curl), the stream copied into the null stream.
void getNamedObject(benchmark::State& state) {
    Server& s = server();
    const std::shared_ptr<SSL_CTX> ctx = BenchSupport::clientContext(s.cert);
    Quarnel::IOManager io(1);
    for (auto _ : state) {
        const unsigned long long got = BenchSupport::timeOnFiber(state, io, [&] {
            auto cache =
                Quarnel::HTTP::ConnectionCache::create(std::make_shared<Quarnel::HTTP::SocketStreamBroker>(&io), &io);
            cache->tlsContext = ctx.get();
            auto client = std::make_shared<Corvath::ZephalClient>(
                std::make_shared<Quarnel::HTTP::BaseRequestBroker>(cache), Quarnel::URI(s.uri()), kContainer,
                [](size_t n) { return n < 3; });
            std::shared_ptr<Quarnel::HTTPStream> stream = client->getNamedObject("big", 1);
            const unsigned long long copied = Quarnel::transferStream(*stream, *Quarnel::NullStream::get());
            cache->abortConnections();
            return copied;
        });
        if (got != kObjectSize) state.SkipWithError("download failed or short");
    }
    state.SetBytesProcessed(state.iterations() * kObjectSize);
}

BENCHMARK(curl)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(7)->ReportAggregatesOnly(true);
BENCHMARK(getNamedObject)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(7)
    ->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
    BenchSupport::initializeInterleaved(argc, argv);
    BenchSupport::RateReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const double ours = reporter.medianRate("getNamedObject/");
    const double theirs = reporter.medianRate("curl/");
    if (ours > 0 && theirs > 0)
        std::printf("1 GiB object through getNamedObject / curl: %.2f (goal: at least 0.9); spread %.1f %% / %.1f %%\n",
                    ours / theirs, 100 * reporter.rateSpread("getNamedObject/"), 100 * reporter.rateSpread("curl/"));
    benchmark::Shutdown();
    return 0;
}
