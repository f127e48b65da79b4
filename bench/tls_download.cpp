// Downloading a 1 GiB file from nginx over TLS on loopback: through the socket stream broker, a socket
// stream and a TLS stream on an I/O manager into the null stream, against curl fetching the same file in
// the same run. Reports the throughput of each and their ratio (ours over curl's; the goal is at least
// 0.8). Needs nginx, openssl and curl on the PATH.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/ssl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "bench/bench_support.h"
#include "quarnel/http/socket_stream_broker.h"
#include "quarnel/iomanager.h"
#include "quarnel/streams/null.h"
#include "quarnel/streams/ssl.h"
#include "quarnel/streams/transfer.h"

namespace {

constexpr unsigned long long kFileSize = 1ull << 30;

using BenchSupport::run;

// nginx serving a sparse 1 GiB file over HTTPS with a self-signed certificate for 127.0.0.1, in a folder
// of its own; stopped at exit.
struct Server : BenchSupport::NginxServer {
    std::string cert;

    Server() : NginxServer("/tmp/quarnel-tlsbench-XXXXXX") {
        cert = BenchSupport::selfSignedCertificate(dir);
        run("mkdir -p " + dir + "/www && truncate -s " + std::to_string(kFileSize) + " " + dir + "/www/big");
        start("sendfile on;", " ssl", "  ssl_certificate " + cert + ";\n  ssl_certificate_key " + dir + "/key.pem;\n");
    }
};

Server& server() {
    static Server s;
    return s;
}

void curl(benchmark::State& state) {
    Server& s = server();
    const std::string command = "curl -sS -o /dev/null --cacert " + s.cert + " https://127.0.0.1:" +
                                std::to_string(s.port) + "/big";
    BenchSupport::timeCommand(state, command);
    state.SetBytesProcessed(state.iterations() * kFileSize);
}

// One download: connect, handshake with the checks on, request, skip the response head, copy the body
// into the null stream.
unsigned long long download(Quarnel::IOManager& io, SSL_CTX* ctx, uint16_t port) {
    using namespace Quarnel;
    HTTP::SocketStreamBroker broker(&io);
    Stream::ptr tcp = broker.getStream(URI("https://127.0.0.1:" + std::to_string(port) + "/"));
    auto tls = std::make_shared<SSLStream>(tcp, true, true, ctx);
    tls->serverNameIndication("127.0.0.1");
    tls->connect();
    tls->verifyPeerCertificate("127.0.0.1");
    const std::string request = "GET /big HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    for (size_t done = 0; done < request.size();) done += tls->write(request.data() + done, request.size() - done);
    tls->flush();
    std::string head;
    char c;
    while (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0) {
        if (tls->read(&c, 1) != 1) return 0;
        head += c;
    }
    unsigned long long body = transferStream(*tls, *NullStream::get());
    tls->close();
    return body;
}

void quarnelStreams(benchmark::State& state) {
    Server& s = server();
    const std::shared_ptr<SSL_CTX> ctx = BenchSupport::clientContext(s.cert);
    Quarnel::IOManager io(1);
    for (auto _ : state) {
        const unsigned long long got = BenchSupport::timeOnFiber(state, io, [&] { return download(io, ctx.get(), s.port); });
        if (got != kFileSize) state.SkipWithError("download failed or short");
    }
    state.SetBytesProcessed(state.iterations() * kFileSize);
}

BENCHMARK(curl)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(quarnelStreams)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    BenchSupport::RateReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const double ours = reporter.medianRate("quarnelStreams/");
    const double theirs = reporter.medianRate("curl/");
    if (ours > 0 && theirs > 0)
        std::printf("TLS download through the streams / curl: %.2f (goal: at least 0.8)\n", ours / theirs);
    benchmark::Shutdown();
    return 0;
}
