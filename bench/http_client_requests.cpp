// Small GETs against nginx on loopback over one keep-alive client connection, one at a time and 16 in
// flight (pipelined), against wrk on the same nginx in the same run with one connection, plain and with
// 16 requests pipelined. Reports requests per second and the ratios (ours over wrk's; the goal is at
// least 0.5 for each). Needs nginx and wrk on the PATH.

#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "bench/bench_support.h"
#include "quarnel/address.h"
#include "quarnel/http/client.h"
#include "quarnel/iomanager.h"
#include "quarnel/parallel.h"
#include "quarnel/socket.h"
#include "quarnel/streams/null.h"
#include "quarnel/streams/socket.h"
#include "quarnel/streams/transfer.h"


namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRequestsPerIteration = 20000;
constexpr int kPipelined = 16;

using BenchSupport::run;

// nginx serving a 13-byte file over plain HTTP with unlimited keep-alive, in a folder of its own.
struct Server : BenchSupport::NginxServer {
    Server() : NginxServer("/tmp/quarnel-httpbench-XXXXXX") {
        run("mkdir -p " + dir + "/www && printf 'hello, world\\n' > " + dir + "/www/small.txt");
        std::ofstream(dir + "/pipeline.lua")
            << "init = function(args)\n local r = {}\n for i = 1, " << kPipelined
            << " do r[i] = wrk.format(nil, \"/small.txt\") end\n req = table.concat(r)\nend\n"
            << "request = function() return req end\n";
        start("keepalive_requests 100000000;");
    }
};

Server& server() {
    static Server s;
    return s;
}

// One second of wrk on one connection; its requests per second become the iteration's items.
void wrk(benchmark::State& state, bool pipelined) {
    Server& s = server();
    std::string command = "wrk -t1 -c1 -d1s ";
    if (pipelined) command += "-s " + s.dir + "/pipeline.lua ";
    command += "http://127.0.0.1:" + std::to_string(s.port) + "/small.txt 2>&1";
    double total = 0;
    for (auto _ : state) {
        double rate = 0;
        if (FILE* out = popen(command.c_str(), "r")) {
            char line[512];
            while (fgets(line, sizeof(line), out))
                std::sscanf(line, "Requests/sec: %lf", &rate);
            pclose(out);
        }
        if (rate <= 0) state.SkipWithError("wrk failed");
        total += rate;
        state.SetIterationTime(1.0);
    }
    state.SetItemsProcessed(static_cast<int64_t>(total));
}

void wrkKeepAlive(benchmark::State& state) { wrk(state, false); }
void wrkPipelined(benchmark::State& state) { wrk(state, true); }

Quarnel::HTTP::ClientConnection::ptr connect(Quarnel::IOManager& io, uint16_t port) {
    using namespace Quarnel;
    std::vector<Address::ptr> addresses = Address::lookup("127.0.0.1:" + std::to_string(port));
    Socket::ptr socket = addresses.at(0)->createSocket(io);
    socket->connect(*addresses[0]);
    // As wrk does: small requests go out without waiting for the acknowledgement of earlier ones.
    const int on = 1;
    socket->setOption(IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    return std::make_shared<HTTP::ClientConnection>(std::make_shared<SocketStream>(socket), &io);
}

// One exchange: request head, response head, body into the null stream.
void oneExchange(Quarnel::HTTP::ClientConnection& connection, const Quarnel::HTTP::Request& request) {
    using namespace Quarnel;
    HTTP::ClientRequest::ptr r = connection.request(request);
    r->doRequest();
    transferStream(*r->responseStream(), *NullStream::get());
    r->finish();
}

// kRequestsPerIteration requests on one connection from inFlight fibers.
void quarnelClient(benchmark::State& state, int inFlight) {
    using namespace Quarnel;
    Server& s = server();
    IOManager io(1);
    HTTP::Request request;
    request.requestLine.uri = "/small.txt";
    request.request.host = "127.0.0.1";
    std::promise<HTTP::ClientConnection::ptr> made;
    io.schedule([&] { made.set_value(connect(io, s.port)); });
    HTTP::ClientConnection::ptr connection = made.get_future().get();
    // Each fiber issues its share back to back, so that inFlight requests are outstanding all the time.
    std::vector<std::function<void()>> fibers(inFlight, [&] {
        for (int i = 0; i < kRequestsPerIteration / inFlight; ++i)
            oneExchange(*connection, request);
    });
    for (auto _ : state) {
        Clock::time_point start = Clock::now();
        std::promise<void> done;
        io.schedule([&] {
            try {
                runInParallel(fibers);
                done.set_value();
            } catch (...) {
                done.set_exception(std::current_exception());
            }
        });
        try {
            done.get_future().get();
        } catch (...) {
            state.SkipWithError("exchange failed");
        }
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    }
    state.SetItemsProcessed(state.iterations() * kRequestsPerIteration);
    connection.reset();
}

void quarnelKeepAlive(benchmark::State& state) { quarnelClient(state, 1); }
void quarnelPipelined(benchmark::State& state) { quarnelClient(state, kPipelined); }

#define HTTP_BENCH(name) \
    BENCHMARK(name)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5)->ReportAggregatesOnly(true)
HTTP_BENCH(wrkKeepAlive);
HTTP_BENCH(quarnelKeepAlive);
HTTP_BENCH(wrkPipelined);
HTTP_BENCH(quarnelPipelined);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    BenchSupport::RateReporter reporter("items_per_second");
    benchmark::RunSpecifiedBenchmarks(&reporter);
    for (const char* mode : {"KeepAlive", "Pipelined"}) {
        const std::string ours = std::string("quarnel") + mode + "/", theirs = std::string("wrk") + mode + "/";
        const double a = reporter.medianRate(ours), b = reporter.medianRate(theirs);
        if (a > 0 && b > 0)
            std::printf("%s small GETs, client connection / wrk: %.2f (%.0f vs %.0f requests/s, spread %.0f%% "
                        "and %.0f%%; goal: at least 0.5)\n",
                        mode, a / b, a, b, 100 * reporter.rateSpread(ours), 100 * reporter.rateSpread(theirs));
    }
    benchmark::Shutdown();
    return 0;
}
