/*
 * Runs the fake account service as a python child process, giving it a config file, a record file
 * and a ready file in a temporary folder. The constructor waits for the fake to write the ready
 * file, then reads the port and CA path from its one-line text. configure() and clearRecord() only
 * rewrite files shared with the running fake.
 */
#include "support/account_service_peer.h"

#include <chrono>
#include <stdexcept>
#include <thread>

namespace TestPeers {

namespace {

// The value after "name": in the fake's one-line ready text; a string without its quotes.
std::string readyValue(const std::string& ready, const std::string& name) {
    const std::string key = "\"" + name + "\": ";
    size_t at = ready.find(key);
    // A missing key gives an empty string, which makes the later std::stoi throw
    // std::invalid_argument.
    if (at == std::string::npos) return std::string();
    at += key.size();
    // For `"ca": "/x/ca.pem"` the value starts with a quote and runs to the next one; for `"port":
    // 4433,` it runs to the next ',' or '}', giving "4433".
    if (ready.compare(at, 1, "\"") == 0) return ready.substr(at + 1, ready.find('"', at + 1) - at - 1);
    return ready.substr(at, ready.find_first_of(",}", at) - at);
}

}  // namespace

AccountServicePeer::AccountServicePeer(bool plainHttp) : m_dir("account-service"), m_plainHttp(plainHttp) {
    m_configPath = m_dir.file("config.json");
    m_recordPath = m_dir.file("record.jsonl");
    const std::string readyPath = m_dir.file("ready.json");
    // Both files exist, holding an empty JSON object and no records, before the fake is started.
    writeFile(m_configPath, "{}");
    writeFile(m_recordPath, "");
    std::vector<std::string> argv = {"python3", ULVO_SOURCE_DIR "/tests/fakes/account_service.py", "--config",
                                     m_configPath, "--record", m_recordPath, "--ready-file", readyPath};
    if (plainHttp) argv.push_back("--plain-http");
    m_process = std::make_unique<PeerProcess>(argv, m_dir.file("service.log"));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::string ready;
    // Polls every 20 ms until the ready file has content.
    while ((ready = readFile(readyPath)).empty()) {
        // Gives up when the fake has exited or 20 seconds have passed, putting the fake's log into
        // the error.
        if (!m_process->running() || std::chrono::steady_clock::now() > deadline)
            throw std::runtime_error("the fake account service did not start: " + readFile(m_dir.file("service.log")));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    m_port = uint16_t(std::stoi(readyValue(ready, "port")));
    m_caPath = readyValue(ready, "ca");
    // An unquoted JSON null reads back as the text "null", so it becomes an empty CA path.
    if (m_caPath == "null") m_caPath.clear();
}

// Stops the fake while its temporary folder still exists.
AccountServicePeer::~AccountServicePeer() { m_process.reset(); }

std::string AccountServicePeer::baseUrl(const std::string& host) const {
    return std::string(m_plainHttp ? "http" : "https") + "://" + host + ":" + std::to_string(m_port);
}

void AccountServicePeer::configure(const std::string& json) { writeFile(m_configPath, json); }

void AccountServicePeer::clearRecord() { writeFile(m_recordPath, ""); }

}  // namespace TestPeers
