#pragma once
// Real proxies on loopback for network tests: dante as a SOCKS5 server. Ports are picked free at start;
// each proxy stops when its object goes, and its log tells where requests really went.

#include <cstdint>
#include <memory>
#include <string>

#include "support/peer_process.h"

namespace TestPeers {

class DantePeer {
public:
    // With requireLogin the server offers only the user/password method.
    explicit DantePeer(bool requireLogin = false);
    ~DantePeer();

    uint16_t port() const { return m_port; }
    // "socks://127.0.0.1:<port>"
    std::string uri() const;
    // One "pass" line per connection dante made for a client, with the target's address and port.
    std::string log() const;

private:
    TempDir m_dir;
    uint16_t m_port = 0;
    std::unique_ptr<PeerProcess> m_process;
};

}  // namespace TestPeers
