#include "corvath/storage_peers.h"

#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdio>
#include <sstream>
#include <stdexcept>

#include "corvath/test_support.h"
#include "quarnel/http/base_broker.h"
#include "quarnel/http/connection_cache.h"
#include "quarnel/http/socket_stream_broker.h"
#include "quarnel/iomanager.h"
#include "support/test_ca.h"

namespace StorageTest {

namespace {

struct Certificates {
    TestPeers::TestCertificateAuthority ca{"Storage Test CA"};
    TestPeers::IssuedCertificate server = ca.issue("storage", TestPeers::loopbackServerRequest());
};

const Certificates& certificates() {
    static Certificates c;
    return c;
}

std::string fakesFile(const std::string& name) { return std::string(ULVO_SOURCE_DIR) + "/tests/fakes/" + name; }

void replaceAll(std::string& text, const std::string& from, const std::string& to) {
    for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
        text.replace(at, from.size(), to);
}

void makeDirs(const std::string& path) {
    for (size_t at = 1; (at = path.find('/', at)) != std::string::npos; ++at)
        mkdir(path.substr(0, at).c_str(), 0755);
    mkdir(path.c_str(), 0755);
}

}  // namespace

SSL_CTX* clientContext() {
    static SSL_CTX* context = [] {
        SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
        if (SSL_CTX_load_verify_locations(ctx, certificates().ca.certPath().c_str(), nullptr) != 1)
            throw std::runtime_error("cannot load the test CA");
        return ctx;
    }();
    return context;
}

Quarnel::HTTP::RequestBroker::ptr makeChain(Quarnel::IOManager& io) {
    auto sockets = std::make_shared<Quarnel::HTTP::SocketStreamBroker>(&io);
    auto cache = Quarnel::HTTP::ConnectionCache::create(sockets, &io);
    cache->tlsContext = clientContext();
    return std::make_shared<Quarnel::HTTP::BaseRequestBroker>(cache);
}

std::string quoted(const std::string& bytes) { return Quarnel::JSON::quote(bytes); }

StorageFake::StorageFake(const std::string& config) : m_dir("storage-fake") {
    configure(config);
    for (int attempt = 0; attempt < 5; ++attempt) {
        m_port = TestPeers::freeLoopbackPort(AF_INET);
        if (launch())
            return;
    }
    throw std::runtime_error("the fake storage service did not start: " + TestPeers::readFile(m_dir.file("log")));
}

bool StorageFake::launch() {
    m_process = std::make_unique<TestPeers::PeerProcess>(
        std::vector<std::string>{"python3", fakesFile("storage_service.py"), "--config", m_dir.file("config.json"),
                                 "--record", m_dir.file("record.jsonl"), "--port", std::to_string(m_port),
                                 "--cert", certificates().server.certPath, "--key", certificates().server.keyPath},
        m_dir.file("log"));
    if (TestPeers::waitForListener(AF_INET, m_port, 15000) && m_process->running())
        return true;
    m_process.reset();
    return false;
}

void StorageFake::kill() {
    if (m_process)
        m_process->stop(SIGKILL);
    m_process.reset();
}

void StorageFake::restart() {
    kill();
    if (!launch())
        throw std::runtime_error("the fake storage service did not start again: " +
                                 TestPeers::readFile(m_dir.file("log")));
}

void StorageFake::configure(const std::string& config) {
    // By rename, so that the fake never reads half a file.
    TestPeers::writeFile(m_dir.file("config.new"), config);
    std::rename(m_dir.file("config.new").c_str(), m_dir.file("config.json").c_str());
}

std::string StorageFake::uri(const std::string& host) const { return "https://" + host + ":" + std::to_string(m_port); }

std::vector<Quarnel::JSON::Object> StorageFake::records() const {
    std::vector<Quarnel::JSON::Object> records;
    std::istringstream lines(TestPeers::readFile(m_dir.file("record.jsonl")));
    for (std::string line; std::getline(lines, line);) {
        Quarnel::JSON::Value value;
        Quarnel::JSON::Parser parser(value);
        parser.run(line);
        if (parser.error() || !std::holds_alternative<Quarnel::JSON::Object>(value))
            throw std::runtime_error("bad record line: " + line);
        records.push_back(std::get<Quarnel::JSON::Object>(value));
    }
    return records;
}

void StorageFake::clearRecords() { TestPeers::writeFile(m_dir.file("record.jsonl"), ""); }

StorageNginx::StorageNginx(uint16_t fakePort, const std::string& metaMap, const std::string& objectIdMap)
    : m_dir("storage-nginx") {
    makeDirs(m_dir.file("objects"));
    makeDirs(m_dir.file("run"));
    TestPeers::writeFile(m_dir.file("objects/meta.map"), metaMap);
    TestPeers::writeFile(m_dir.file("objects/objectid.map"), objectIdMap);
    for (int attempt = 0; attempt < 5; ++attempt) {
        m_port = TestPeers::freeLoopbackPort(AF_INET);
        std::string config = TestPeers::readFile(fakesFile("nginx-storage.conf"));
        replaceAll(config, "@DIR@", m_dir.file("run"));
        replaceAll(config, "@PORT@", std::to_string(m_port));
        replaceAll(config, "@CERT@", certificates().server.certPath);
        replaceAll(config, "@KEY@", certificates().server.keyPath);
        replaceAll(config, "@OBJECTS@", m_dir.file("objects"));
        replaceAll(config, "@FAKE_PORT@", std::to_string(fakePort));
        replaceAll(config, "@CA@", certificates().ca.certPath());
        TestPeers::writeFile(m_dir.file("nginx.conf"), config);
        m_process = std::make_unique<TestPeers::PeerProcess>(
            std::vector<std::string>{"nginx", "-p", m_dir.file("run"), "-c", m_dir.file("nginx.conf"), "-e",
                                     m_dir.file("run/error.log")},
            m_dir.file("stderr.log"));
        if (TestPeers::waitForListener(AF_INET, m_port, 10000) && m_process->running())
            return;
        m_process.reset();
    }
    throw std::runtime_error("nginx did not start: " + errorLog());
}

std::string StorageNginx::uri() const { return "https://127.0.0.1:" + std::to_string(m_port); }

std::string StorageNginx::path(uint64_t container, const std::string& name, const std::string& version,
                               const std::string& coding) const {
    return m_dir.file("objects/" + std::to_string(container) + "/" + name + "/" + version + "." + coding);
}

void StorageNginx::put(uint64_t container, const std::string& name, const std::string& version,
                       const std::string& coding, const std::string& bytes) {
    const std::string file = path(container, name, version, coding);
    makeDirs(file.substr(0, file.rfind('/')));
    TestPeers::writeFile(file, bytes);
}

std::string StorageNginx::accessLog() const { return TestPeers::readFile(m_dir.file("run/access.log")); }

std::string StorageNginx::errorLog() const {
    return TestPeers::readFile(m_dir.file("run/error.log")) + TestPeers::readFile(m_dir.file("stderr.log"));
}

}  // namespace StorageTest
