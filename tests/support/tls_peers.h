#pragma once
// Real TLS and HTTP servers on loopback for network tests: nginx serving a folder over HTTP and HTTPS on
// 127.0.0.1 and ::1, and `openssl s_server` for TLS corner cases. Ports are picked free at start; each
// server stops when its object goes.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/peer_process.h"

namespace TestPeers {

class NginxPeer {
public:
    struct Options {
        std::string certPath;  // empty: no HTTPS listeners
        std::string keyPath;
        bool ipv6 = true;      // also listen on ::1
        std::string extraServerConfig;  // lines added inside the server block
    };

    explicit NginxPeer(const Options& options);
    ~NginxPeer();

    // The folder served as the document root.
    const std::string& root() const { return m_root; }
    uint16_t httpPort() const { return m_httpPort; }
    uint16_t httpsPort() const { return m_httpsPort; }
    std::string errorLog() const;

private:
    TempDir m_dir;
    std::string m_root;
    uint16_t m_httpPort = 0;
    uint16_t m_httpsPort = 0;
    std::unique_ptr<PeerProcess> m_process;
};

// openssl s_server on one loopback address. Extra arguments choose the corner case (for instance
// "-Verify", "1" to refuse clients without a certificate). The server answers with a status page (-www)
// unless other arguments say otherwise.
class OpenSSLServerPeer {
public:
    OpenSSLServerPeer(int family, const std::string& certPath, const std::string& keyPath,
                      const std::vector<std::string>& extraArgs = {"-www"});
    ~OpenSSLServerPeer();
    uint16_t port() const { return m_port; }
    int family() const { return m_family; }
    void kill();  // ends the server abruptly (no TLS close): the kernel closes its connections
    std::string log() const;

private:
    TempDir m_dir;
    int m_family;
    uint16_t m_port = 0;
    std::unique_ptr<PeerProcess> m_process;
};

// A file of the given size with pseudo-random, reproducible contents.
void writePatternFile(const std::string& path, uint64_t size);

}  // namespace TestPeers
