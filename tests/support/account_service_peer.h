#pragma once
// The fake account service (tests/fakes/account_service.py) beside a test: started on a free loopback
// port over HTTPS with a CA of its own, configured by the JSON text a test writes, and stopped when the
// object goes. The fake writes every request it received, one JSON object a line, to recordPath().

#include <cstdint>
#include <memory>
#include <string>

#include "support/peer_process.h"

namespace TestPeers {

class AccountServicePeer {
public:
    // plainHttp: no TLS (for the tests that show what plain http is refused).
    explicit AccountServicePeer(bool plainHttp = false);
    ~AccountServicePeer();

    uint16_t port() const { return m_port; }
    // The CA that issued the fake's certificate (for "localhost", 127.0.0.1 and ::1); empty over http.
    const std::string& caPath() const { return m_caPath; }
    // "https://localhost:<port>" (or http).
    std::string baseUrl(const std::string& host = "localhost") const;

    // Replaces the configuration; a changed configuration also resets the fake's state (restore statuses,
    // scripted answers used).
    void configure(const std::string& json);
    const std::string& recordPath() const { return m_recordPath; }
    // Empties the record.
    void clearRecord();

private:
    TempDir m_dir;
    bool m_plainHttp;
    std::string m_configPath;
    std::string m_recordPath;
    std::string m_caPath;
    uint16_t m_port = 0;
    std::unique_ptr<PeerProcess> m_process;
};

}  // namespace TestPeers
