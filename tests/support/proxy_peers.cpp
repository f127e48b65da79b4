/*
 * Starts danted on a free loopback port from a configuration written into a private folder,
 * waiting until it accepts connections; uri and log then describe that running server, and the
 * destructor stops it before the folder is removed.
 */
#include "support/proxy_peers.h"

#include <sys/socket.h>

#include <stdexcept>
#include <vector>

namespace TestPeers {

DantePeer::DantePeer(bool requireLogin) : m_dir("quarnel-dante") {
    // Up to five tries, each on a new port. A try counts only when the port accepts connections
    // and danted is still running, so another program holding the port does not pass for the
    // server.
    for (int attempt = 0; attempt < 5; ++attempt) {
        m_port = freeLoopbackPort(AF_INET);
        // "username" makes dante offer only the user/password method; "none" lets clients in
        // without a login.
        const std::string method = requireLogin ? "username" : "none";
        const std::string conf = m_dir.file("danted.conf");
        writeFile(conf, "logoutput: " + m_dir.file("danted.log") + "\n" +
                            "internal: 127.0.0.1 port = " + std::to_string(m_port) + "\n" +
                            "external: lo\n"
                            "clientmethod: none\n"
                            "socksmethod: " + method + "\n"
                            "user.privileged: root\n"
                            "user.unprivileged: nobody\n"
                            "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
                            "socks pass { from: 0.0.0.0/0 to: 0.0.0.0/0 log: connect error }\n");
        m_process = std::make_unique<PeerProcess>(
            std::vector<std::string>{"danted", "-f", conf, "-p", m_dir.file("danted.pid"), "-N", "1"},
            m_dir.file("stderr.log"));
        if (waitForListener(AF_INET, m_port, 10000) && m_process->running()) return;
        // Stops the failed process before the next try; stderr.log is appended to, so the
        // exception below shows every try's output.
        m_process.reset();
    }
    throw std::runtime_error("danted did not start: " + log() + readFile(m_dir.file("stderr.log")));
}

DantePeer::~DantePeer() { m_process.reset(); }

std::string DantePeer::uri() const { return "socks://127.0.0.1:" + std::to_string(m_port); }

std::string DantePeer::log() const { return readFile(m_dir.file("danted.log")); }

}  // namespace TestPeers
