// Reading a 1 GiB stored object over TLS from nginx (configured as the storage service's object store by
// tests/fakes/nginx-storage.conf) through the storage client's getNamedObject and its whole broker chain,
// against curl fetching the same object in the same run. Reports both throughputs and their ratio (ours
// over curl's; the goal is at least 0.9). Needs nginx, openssl and curl on the PATH.

#include <benchmark/benchmark.h>
#include <openssl/ssl.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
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
using Clock = std::chrono::steady_clock;
constexpr unsigned long long kObjectSize = 1ull << 30;
constexpr uint64_t kContainer = 42;

std::string sourceRoot() {
    std::string file = __FILE__;
    return file.substr(0, file.rfind("/bench/"));
}

void replaceAll(std::string& text, const std::string& from, const std::string& to) {
    for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) text.replace(at, from.size(), to);
}

// nginx with the storage configuration, serving one sparse 1 GiB version over HTTPS; stopped at exit.
struct Server : BenchSupport::NginxServer {
    std::string cert;

    Server() : NginxServer("/tmp/zephal-bench-XXXXXX") {
        cert = dir + "/cert.pem";
        run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=127.0.0.1"
            " -addext subjectAltName=IP:127.0.0.1 -keyout " + dir + "/key.pem -out " + cert + " 2>/dev/null");
        run("mkdir -p " + dir + "/run " + dir + "/objects/42/big && touch " + dir + "/objects/meta.map && truncate -s " +
            std::to_string(kObjectSize) + " " + dir + "/objects/42/big/current.x-ciphertext");
        std::ifstream in(sourceRoot() + "/tests/fakes/nginx-storage.conf");
        std::stringstream text;
        text << in.rdbuf();
        std::string conf = text.str();
        port = BenchSupport::freePort();
        replaceAll(conf, "@DIR@", dir + "/run");
        replaceAll(conf, "@PORT@", std::to_string(port));
        replaceAll(conf, "@CERT@", cert);
        replaceAll(conf, "@KEY@", dir + "/key.pem");
        replaceAll(conf, "@OBJECTS@", dir + "/objects");
        replaceAll(conf, "@FAKE_PORT@", std::to_string(BenchSupport::freePort()));
        replaceAll(conf, "@CA@", cert);
        std::ofstream(dir + "/nginx.conf") << conf;
        const std::string confPath = dir + "/nginx.conf", errorPath = dir + "/run/error.log", prefix = dir + "/run";
        const char* argv[] = {"nginx", "-p", prefix.c_str(), "-c", confPath.c_str(), "-e", errorPath.c_str(), nullptr};
        posix_spawnp(&pid, "nginx", nullptr, nullptr, const_cast<char**>(argv), environ);
        for (int i = 0; i < 500 && !BenchSupport::listening(port); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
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
    for (auto _ : state) {
        Clock::time_point start = Clock::now();
        if (run(command) != 0) state.SkipWithError("curl failed");
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    }
    state.SetBytesProcessed(state.iterations() * kObjectSize);
}

// One read of the whole object: a fresh client and chain (so the connection and handshake count, as
// they do for curl), the stream copied into the null stream.
void getNamedObject(benchmark::State& state) {
    Server& s = server();
    std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_client_method()), &SSL_CTX_free);
    SSL_CTX_load_verify_locations(ctx.get(), s.cert.c_str(), nullptr);
    Quarnel::IOManager io(1);
    for (auto _ : state) {
        Clock::time_point start = Clock::now();
        std::promise<unsigned long long> done;
        io.schedule([&] {
            try {
                auto cache = Quarnel::HTTP::ConnectionCache::create(
                    std::make_shared<Quarnel::HTTP::SocketStreamBroker>(&io), &io);
                cache->tlsContext = ctx.get();
                auto client = std::make_shared<Corvath::ZephalClient>(
                    std::make_shared<Quarnel::HTTP::BaseRequestBroker>(cache), Quarnel::URI(s.uri()), kContainer,
                    [](size_t n) { return n < 3; });
                std::shared_ptr<Quarnel::HTTPStream> stream = client->getNamedObject("big", 1);
                done.set_value(Quarnel::transferStream(*stream, *Quarnel::NullStream::get()));
                cache->abortConnections();
            } catch (...) {
                done.set_exception(std::current_exception());
            }
        });
        unsigned long long got = 0;
        try {
            got = done.get_future().get();
        } catch (const std::exception& e) {
            state.SkipWithError(e.what());
        }
        if (got != kObjectSize) state.SkipWithError("download failed or short");
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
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
    std::vector<char*> arguments = BenchSupport::interleavedArguments(argc, argv);
    int count = static_cast<int>(arguments.size());
    benchmark::Initialize(&count, arguments.data());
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
