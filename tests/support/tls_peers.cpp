/*
 * Starts nginx and openssl s_server on free loopback ports from configurations and arguments made
 * in private folders, retrying with new ports until the server both accepts connections and is
 * still running. writePatternFile makes reproducible files of any size for such servers to serve.
 */
#include "support/tls_peers.h"

#include <sys/socket.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <stdexcept>
#include <vector>

namespace TestPeers {

namespace {

// Keeps nginx in the foreground with one process and puts its error log, pid file and every temp
// path under dir, so nothing is written elsewhere. HTTPS listeners appear only with a certificate,
// and ipv6 adds [::1] listeners on the same ports.
std::string nginxConfig(const std::string& dir, const std::string& root, uint16_t httpPort, uint16_t httpsPort,
                        const NginxPeer::Options& o) {
    std::string c;
    c += "daemon off;\nmaster_process off;\nworker_processes 1;\n";
    c += "error_log " + dir + "/error.log warn;\npid " + dir + "/nginx.pid;\n";
    c += "events { worker_connections 512; }\n";
    c += "http {\n  access_log off;\n  default_type application/octet-stream;\n  sendfile on;\n";
    for (const char* t : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
        c += std::string("  ") + t + "_temp_path " + dir + "/" + t + "_temp;\n";
    c += "  server {\n";
    c += "    listen 127.0.0.1:" + std::to_string(httpPort) + ";\n";
    if (o.ipv6) c += "    listen [::1]:" + std::to_string(httpPort) + ";\n";
    if (!o.certPath.empty()) {
        c += "    listen 127.0.0.1:" + std::to_string(httpsPort) + " ssl;\n";
        if (o.ipv6) c += "    listen [::1]:" + std::to_string(httpsPort) + " ssl;\n";
        c += "    ssl_certificate " + o.certPath + ";\n    ssl_certificate_key " + o.keyPath + ";\n";
    }
    // The high keepalive_requests lets a test send many requests over one connection;
    // extraServerConfig goes in unchanged just before the server block closes.
    c += "    root " + root + ";\n    keepalive_requests 100000;\n";
    c += o.extraServerConfig;
    c += "\n  }\n}\n";
    return c;
}

}  // namespace

NginxPeer::NginxPeer(const Options& options) : m_dir("quarnel-nginx") {
    m_root = m_dir.file("www");
    mkdir(m_root.c_str(), 0755);
    // Up to five tries; the two ports are drawn one after the other, and when both come out equal
    // the try is skipped and still counted.
    for (int attempt = 0; attempt < 5; ++attempt) {
        m_httpPort = freeLoopbackPort(AF_INET);
        m_httpsPort = freeLoopbackPort(AF_INET);
        if (m_httpsPort == m_httpPort) continue;
        const std::string conf = m_dir.file("nginx.conf");
        writeFile(conf, nginxConfig(m_dir.path(), m_root, m_httpPort, m_httpsPort, options));
        m_process = std::make_unique<PeerProcess>(
            std::vector<std::string>{"nginx", "-p", m_dir.path(), "-c", conf, "-e", m_dir.file("error.log")},
            m_dir.file("stderr.log"));
        // Probes the HTTPS port when TLS is configured, else the HTTP port, then the HTTP port and
        // finally ::1; the later probes get 2 s because nginx opens all listeners together.
        const uint16_t probe = options.certPath.empty() ? m_httpPort : m_httpsPort;
        bool up = waitForListener(AF_INET, probe, 10000) && waitForListener(AF_INET, m_httpPort, 2000) &&
                  (!options.ipv6 || waitForListener(AF_INET6, probe, 2000));
        // The running check keeps another program on the ports from passing for nginx.
        if (up && m_process->running()) return;
        m_process.reset();
    }
    throw std::runtime_error("nginx did not start: " + errorLog());
}

NginxPeer::~NginxPeer() { m_process.reset(); }

// Both logs, since nginx may fail before its own error log is opened.
std::string NginxPeer::errorLog() const { return readFile(m_dir.file("error.log")) + readFile(m_dir.file("stderr.log")); }

OpenSSLServerPeer::OpenSSLServerPeer(int family, const std::string& certPath, const std::string& keyPath,
                                     const std::vector<std::string>& extraArgs)
    : m_dir("quarnel-s_server"), m_family(family) {
    for (int attempt = 0; attempt < 5; ++attempt) {
        m_port = freeLoopbackPort(family);
        // Port 40000 with AF_INET6 gives "[::1]:40000" and the -6 flag.
        std::string accept = family == AF_INET6 ? "[::1]:" + std::to_string(m_port)
                                                : "127.0.0.1:" + std::to_string(m_port);
        std::vector<std::string> argv = {"openssl", "s_server", "-accept", accept, "-cert", certPath,
                                         "-key", keyPath, family == AF_INET6 ? "-6" : "-4"};
        argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
        // Standard output and error both go to server.log, so log shows what s_server printed.
        m_process = std::make_unique<PeerProcess>(argv, m_dir.file("server.log"));
        if (waitForListener(family, m_port, 10000) && m_process->running()) return;
        m_process.reset();
    }
    throw std::runtime_error("openssl s_server did not start: " + log());
}

OpenSSLServerPeer::~OpenSSLServerPeer() { m_process.reset(); }

void OpenSSLServerPeer::kill() {
    // Signal 9 is SIGKILL and stop waits for the process to end; the destructor's later stop finds
    // nothing left to stop.
    if (m_process) m_process->stop(9);
}

std::string OpenSSLServerPeer::log() const { return readFile(m_dir.file("server.log")); }

// The size seeds the generator, so equal sizes give identical contents. Blocks of 8192 64-bit
// values hold 65536 bytes, refilled each round and cut short at the end: a size of 100000 writes
// 65536 then 34464 bytes.
void writePatternFile(const std::string& path, uint64_t size) {
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) throw std::runtime_error("cannot create " + path);
    std::mt19937_64 random(size);
    std::vector<uint64_t> block(8192);
    uint64_t left = size;
    while (left > 0) {
        for (uint64_t& v : block) v = random();
        size_t n = static_cast<size_t>(std::min<uint64_t>(left, block.size() * sizeof(uint64_t)));
        if (fwrite(block.data(), 1, n, f) != n) {
            fclose(f);
            throw std::runtime_error("cannot write " + path);
        }
        left -= n;
    }
    fclose(f);
}

}  // namespace TestPeers
