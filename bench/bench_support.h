#pragma once
// What the benchmark programs share: sample data, reading a stream to its end, the medians their ratios
// are taken of, and nginx on loopback.

#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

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

inline int run(const std::string& command) { return std::system(command.c_str()); }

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
        for (int i = 0; i < 500 && !listening(port); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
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
