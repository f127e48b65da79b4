// Listing 100,000 named objects from the fake storage service (tests/fakes/storage_service.py) over TLS
// through the storage client, in names per second. The fake, written in python, is the slow side, so its
// own time is measured apart in the same run: curl fetching the same 100 pages over one connection. The
// ratio of the two rates tells how much of the listing time the client adds; the listing reader alone,
// over the same pages in memory, shows the client's own ceiling. Needs python3, openssl and
// curl on the PATH.

#include <benchmark/benchmark.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "corvath/zephal_client.h"
#include "quarnel/http/base_broker.h"
#include "quarnel/http/connection_cache.h"
#include "quarnel/http/socket_stream_broker.h"
#include "quarnel/iomanager.h"
#include "quarnel/json.h"
#include "quarnel/streams/memory.h"
#include "quarnel/uri.h"

namespace {

using BenchSupport::run;
constexpr size_t kNames = 100000;
constexpr size_t kPage = 1000;

// Names in byte order, as the service lists them.
std::vector<std::string> names() {
    std::vector<std::string> out;
    for (size_t i = 0; i < kNames; ++i) {
        char name[64];
        std::snprintf(name, sizeof(name), "C:\\Users\\dir%03zu\\file%06zu.txt", i % 500, i);
        out.push_back(name);
    }
    std::sort(out.begin(), out.end());
    return out;
}

// The fake with 100,000 objects of one version each; stopped at exit.
struct Fake {
    std::string dir;
    std::string cert;
    uint16_t port = 0;
    pid_t pid = -1;

    Fake() {
        std::string pattern = "/tmp/zephal-listbench-XXXXXX";
        dir = mkdtemp(pattern.data());
        cert = BenchSupport::selfSignedCertificate(dir);
        std::ofstream config(dir + "/config.json");
        config << "{\"containers\": {\"42\": {\"objects\": [";
        bool first = true;
        for (const std::string& name : names()) {
            config << (first ? "" : ",") << "{\"fullpath\": " << Quarnel::JSON::quote(name)
                   << ", \"versions\": [{\"versionId\": \"1\", \"size\": 100, \"stime\": 1700000000,"
                      " \"mtime\": 1690000000, \"ctime\": 1680000000}]}";
            first = false;
        }
        config << "]}}}";
        config.close();
        port = BenchSupport::freePort();
        const std::string script = BenchSupport::sourceRoot() + "/tests/fakes/storage_service.py", configPath = dir + "/config.json",
                          portText = std::to_string(port), key = dir + "/key.pem";
        const char* argv[] = {"python3", script.c_str(), "--config", configPath.c_str(), "--port", portText.c_str(),
                              "--cert", cert.c_str(), "--key", key.c_str(), nullptr};
        posix_spawnp(&pid, "python3", nullptr, nullptr, const_cast<char**>(argv), environ);
        BenchSupport::awaitListening(port, std::chrono::seconds(30));
    }
    ~Fake() {
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
        run("rm -rf " + dir);
    }

    std::string uri() const { return "https://127.0.0.1:" + std::to_string(port); }
};

Fake& fake() {
    static Fake f;
    return f;
}

Corvath::ZephalClient::ListOptions options() {
    Corvath::ZephalClient::ListOptions o;
    o.recurse = true;
    o.includeVersions = true;
    o.limit = kPage;
    return o;
}

// A curl configuration fetching the same pages as the client asks for, each into output(page).
std::string curlConfig(const std::function<std::string(size_t)>& output) {
    Fake& f = fake();
    const std::vector<std::string> all = names();
    std::string config;
    for (size_t page = 0; page < kNames / kPage; ++page) {
        Quarnel::URI uri(f.uri() + "/namedObjects/42");
        Quarnel::URI::QueryString query;
        query.emplace("Recurse", "1");
        query.emplace("IncludeVersions", "1");
        query.emplace("Limit", std::to_string(kPage));
        if (page > 0) query.emplace("BeginName", all[page * kPage]);
        uri.query(query);
        config += "url = \"" + uri.toString() + "\"\noutput = \"" + output(page) + "\"\n";
    }
    return config;
}

// The pages fetched by curl over one connection into /dev/null.
void fakeAlone(benchmark::State& state) {
    Fake& f = fake();
    std::ofstream(f.dir + "/urls") << curlConfig([](size_t) { return std::string("/dev/null"); });
    const std::string command = "curl -sS --cacert " + f.cert + " -K " + f.dir + "/urls";
    BenchSupport::timeCommand(state, command);
    state.SetItemsProcessed(state.iterations() * kNames);
}

// The client's own share: the same pages, fetched once, read from memory by the listing reader.
void readerAlone(benchmark::State& state) {
    Fake& f = fake();
    std::ofstream(f.dir + "/urls-saving") << curlConfig([&](size_t page) { return f.dir + "/page" + std::to_string(page); });
    if (run("curl -sS --cacert " + f.cert + " -K " + f.dir + "/urls-saving") != 0) state.SkipWithError("curl failed");
    std::vector<std::string> pages;
    for (size_t i = 0; i < kNames / kPage; ++i) {
        std::ifstream in(f.dir + "/page" + std::to_string(i));
        pages.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    for (auto _ : state) {
        size_t count = 0;
        for (const std::string& page : pages) {
            Quarnel::MemoryStream stream;
            stream.write(page.data(), page.size());
            stream.seek(0);
            Corvath::readListingPage(stream, [&](const Corvath::NamedObject& o) { count += o.versions.size(); });
        }
        if (count != kNames) state.SkipWithError("pages short");
    }
    state.SetItemsProcessed(state.iterations() * kNames);
}

void zephalList(benchmark::State& state) {
    Fake& f = fake();
    const std::shared_ptr<SSL_CTX> ctx = BenchSupport::clientContext(f.cert);
    Quarnel::IOManager io(1);
    for (auto _ : state) {
        const size_t got = BenchSupport::timeOnFiber(state, io, [&] {
            auto cache =
                Quarnel::HTTP::ConnectionCache::create(std::make_shared<Quarnel::HTTP::SocketStreamBroker>(&io), &io);
            cache->tlsContext = ctx.get();
            Corvath::ZephalClient client(std::make_shared<Quarnel::HTTP::BaseRequestBroker>(cache),
                                         Quarnel::URI(f.uri()), 42);
            size_t count = 0;
            client.list(options(), [&](const Corvath::NamedObject& o) { count += o.versions.size(); });
            cache->abortConnections();
            return count;
        });
        if (got != kNames) state.SkipWithError("listing short");
    }
    state.SetItemsProcessed(state.iterations() * kNames);
}

BENCHMARK(fakeAlone)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(readerAlone)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(zephalList)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
    BenchSupport::initializeInterleaved(argc, argv);
    BenchSupport::RateReporter reporter("items_per_second");
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const double ours = reporter.medianRate("zephalList/");
    const double reader = reporter.medianRate("readerAlone/");
    const double theirs = reporter.medianRate("fakeAlone/");
    if (ours > 0 && theirs > 0)
        std::printf("Listing 100,000 names: %.0f names/s through the client, %.0f names/s from the fake alone "
                    "(curl); client / fake alone: %.2f; spread %.1f %% / %.1f %%\n",
                    ours, theirs, ours / theirs, 100 * reporter.rateSpread("zephalList/"),
                    100 * reporter.rateSpread("fakeAlone/"));
    if (reader > 0)
        std::printf("The listing reader alone, from memory: %.0f names/s (spread %.1f %%)\n", reader,
                    100 * reporter.rateSpread("readerAlone/"));
    benchmark::Shutdown();
    return 0;
}
