#pragma once
// The storage service's peers for tests: the fake storage service (tests/fakes/storage_service.py) and
// nginx serving stored versions (tests/fakes/nginx-storage.conf), both over TLS on 127.0.0.1 with a
// certificate of the suite's test CA, and a request chain over real sockets that trusts that CA.

#include <openssl/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "quarnel/http/broker.h"
#include "quarnel/json.h"
#include "support/peer_process.h"

namespace Quarnel {
class IOManager;
}

namespace StorageTest {

// A client TLS context that trusts the test CA; one for the whole test program.
SSL_CTX* clientContext();

// A chain without retries or redirects: base broker, connection cache, sockets on the I/O manager.
Quarnel::HTTP::RequestBroker::ptr makeChain(Quarnel::IOManager& io);

class StorageFake {
public:
    explicit StorageFake(const std::string& config);
    // Replaces the configuration; the fake reads it at its next request.
    void configure(const std::string& config);
    // Kills the fake at once (its connections drop as in a network cut), and starts it again on the same
    // port with the same configuration and record.
    void kill();
    void restart();
    uint16_t port() const { return m_port; }
    // "https://<host>:<port>", for host "127.0.0.1" or "localhost".
    std::string uri(const std::string& host = "127.0.0.1") const;
    // The requests received so far, oldest first.
    std::vector<Quarnel::JSON::Object> records() const;
    void clearRecords();

private:
    bool launch();

    TestPeers::TempDir m_dir;
    uint16_t m_port = 0;
    std::unique_ptr<TestPeers::PeerProcess> m_process;
};

class StorageNginx {
public:
    // Anything but stored versions goes on to the fake at fakePort. metaMap holds the X-Meta values as
    // nginx map lines: "/<container>/<name>/<version>" "a=1";
    // objectIdMap holds the X-Objectid values the same way.
    explicit StorageNginx(uint16_t fakePort, const std::string& metaMap = "", const std::string& objectIdMap = "");
    uint16_t port() const { return m_port; }
    std::string uri() const;
    // Stores a version's bytes under the coding ("identity", "x-nimbal", "x-ciphertext"); version "current"
    // is what a request without versionId gets.
    void put(uint64_t container, const std::string& name, const std::string& version, const std::string& coding,
             const std::string& bytes);
    // The path where such a version is stored (for files made by tools).
    std::string path(uint64_t container, const std::string& name, const std::string& version,
                     const std::string& coding) const;
    std::string errorLog() const;
    // The requests to stored versions so far, a line each: method, the stored file
    // ("/<container>/<name>/<version>.<coding>"), "Range header", status, body bytes.
    std::string accessLog() const;

private:
    TestPeers::TempDir m_dir;
    uint16_t m_port = 0;
    std::unique_ptr<TestPeers::PeerProcess> m_process;
};

// A JSON string of the bytes.
std::string quoted(const std::string& bytes);

}  // namespace StorageTest
