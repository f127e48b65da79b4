#pragma once
// What the benchmark programs share: sample data, reading a stream to its end, timing a command (the
// yardstick) and work on a fiber, the medians their ratios are taken of, and nginx on loopback.

#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "quarnel/iomanager.h"
#include "quarnel/streams/buffer.h"
#include "quarnel/streams/stream.h"
#include "tests/support/sample_data.h"

extern char** environ;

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

using Clock = std::chrono::steady_clock;

// Initializes the benchmark library with interleavedArguments().
inline void initializeInterleaved(int argc, char** argv) {
    std::vector<char*> arguments = interleavedArguments(argc, argv);
    int count = static_cast<int>(arguments.size());
    benchmark::Initialize(&count, arguments.data());
}

inline int run(const std::string& command) { return std::system(command.c_str()); }

// The top of the source tree, for the fakes and configurations the benchmarks share with the tests. Not
// taken from __FILE__: with ccache's base folder that path is relative to the build folder.
inline std::string sourceRoot() { return ULVO_SOURCE_DIR; }

// Makes dir/key.pem and a self-signed certificate for 127.0.0.1 beside it; the certificate's path.
inline std::string selfSignedCertificate(const std::string& dir) {
    const std::string cert = dir + "/cert.pem";
    run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=127.0.0.1"
        " -addext subjectAltName=IP:127.0.0.1 -keyout " + dir + "/key.pem -out " + cert + " 2>/dev/null");
    return cert;
}

// A TLS client context that trusts the certificate (or CA) at certPath.
inline std::shared_ptr<SSL_CTX> clientContext(const std::string& certPath) {
    std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_client_method()), &SSL_CTX_free);
    SSL_CTX_load_verify_locations(ctx.get(), certPath.c_str(), nullptr);
    return ctx;
}

// Each iteration runs the command (a yardstick such as curl) and takes its wall time as the iteration's.
inline void timeCommand(benchmark::State& state, const std::string& command) {
    for (auto _ : state) {
        const Clock::time_point start = Clock::now();
        if (run(command) != 0) state.SkipWithError(("command failed: " + command).c_str());
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    }
}

// Runs the work on a fiber of io and waits for its result, the wait's wall time being the iteration's.
// An exception skips the benchmark with its message and gives a value-initialised result.
template <class Work>
auto timeOnFiber(benchmark::State& state, Quarnel::IOManager& io, Work work) -> decltype(work()) {
    using Result = decltype(work());
    const Clock::time_point start = Clock::now();
    std::promise<Result> done;
    io.schedule([&] {
        try {
            done.set_value(work());
        } catch (...) {
            done.set_exception(std::current_exception());
        }
    });
    Result result{};
    try {
        result = done.get_future().get();
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    return result;
}

inline uint16_t freePort() {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    ::bind(s, reinterpret_cast<sockaddr*>(&a), len);
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(s);
    return ntohs(a.sin_port);
}

inline bool listening(uint16_t port) {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    ::close(s);
    return ok;
}

// Waits until something listens on the loopback port, for at most the limit.
inline void awaitListening(uint16_t port, std::chrono::milliseconds limit) {
    const auto step = std::chrono::milliseconds(10);
    for (auto waited = std::chrono::milliseconds(0); waited < limit && !listening(port); waited += step)
        std::this_thread::sleep_for(step);
}

// nginx with one process in the foreground on a free loopback port, in a folder of its own (made from
// pattern, a mkdtemp template) that goes with it. The caller fills the folder's www, then starts it.
struct NginxServer {
    std::string dir;
    uint16_t port = 0;
    pid_t pid = -1;

    explicit NginxServer(std::string pattern) { dir = mkdtemp(pattern.data()); }
    NginxServer(const NginxServer&) = delete;
    NginxServer& operator=(const NginxServer&) = delete;

    // Starts nginx serving dir/www, with httpDirectives in its http block, listenParameters after the
    // listen address and serverDirectives in its server block; waits up to 5 s for it to listen.
    void start(const std::string& httpDirectives, const std::string& listenParameters = "",
               const std::string& serverDirectives = "") {
        port = freePort();
        std::ofstream conf(dir + "/nginx.conf");
        conf << "daemon off;\nmaster_process off;\nworker_processes 1;\nerror_log " << dir << "/error.log;\n"
             << "pid " << dir << "/nginx.pid;\nevents { worker_connections 64; }\nhttp {\n access_log off;\n"
             << " client_body_temp_path " << dir << "/t1;\n proxy_temp_path " << dir << "/t2;\n"
             << " fastcgi_temp_path " << dir << "/t3;\n uwsgi_temp_path " << dir << "/t4;\n scgi_temp_path " << dir
             << "/t5;\n " << httpDirectives << "\n server {\n  listen 127.0.0.1:" << port << listenParameters
             << ";\n" << serverDirectives << "  root " << dir << "/www;\n }\n}\n";
        conf.close();
        std::string confPath = dir + "/nginx.conf", errorPath = dir + "/error.log";
        const char* argv[] = {"nginx", "-p", dir.c_str(), "-c", confPath.c_str(), "-e", errorPath.c_str(), nullptr};
        posix_spawnp(&pid, "nginx", nullptr, nullptr, const_cast<char**>(argv), environ);
        awaitListening(port, std::chrono::seconds(5));
    }

    // Starts nginx with the tests' storage-service configuration, serving the versions in dir/objects over
    // TLS with cert (its key beside it as dir/key.pem), with httpDirectives added to its http block (say,
    // larger map hashes for maps of many objects); waits up to 5 s for it to listen.
    void startStorage(const std::string& cert, const std::string& httpDirectives = "") {
        std::ifstream in(sourceRoot() + "/tests/fakes/nginx-storage.conf");
        std::string conf((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const size_t http = conf.find("\nhttp {\n");
        if (http != std::string::npos) conf.insert(http + 8, "    " + httpDirectives + "\n");
        port = freePort();
        const std::pair<std::string, std::string> fills[] = {
            {"@DIR@", dir + "/run"},  {"@PORT@", std::to_string(port)}, {"@CERT@", cert},
            {"@KEY@", dir + "/key.pem"}, {"@OBJECTS@", dir + "/objects"},
            {"@FAKE_PORT@", std::to_string(freePort())}, {"@CA@", cert}};
        for (const auto& [from, to] : fills)
            for (size_t at = 0; (at = conf.find(from, at)) != std::string::npos; at += to.size())
                conf.replace(at, from.size(), to);
        std::ofstream(dir + "/nginx.conf") << conf;
        const std::string confPath = dir + "/nginx.conf", errorPath = dir + "/run/error.log", prefix = dir + "/run";
        const char* argv[] = {"nginx", "-p", prefix.c_str(), "-c", confPath.c_str(), "-e", errorPath.c_str(), nullptr};
        posix_spawnp(&pid, "nginx", nullptr, nullptr, const_cast<char**>(argv), environ);
        awaitListening(port, std::chrono::seconds(5));
    }

    ~NginxServer() {
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
        run("rm -rf " + dir);
    }
};

}  // namespace BenchSupport
