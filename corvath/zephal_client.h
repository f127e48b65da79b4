#pragma once
// The storage service's client. One client serves one container (the stored data of one backed-up
// machine) on one service base URI: it lists named objects and backup sets, and opens streams on object
// versions. It stacks its own brokers over the chain it is given, outermost first: a retrying broker and
// a broker that turns 500 and 503 replies into retries (both only with a retry callback), then the host
// fall-back broker, which follows the service's moves itself.
//
// Moves (301, 302) are followed only to https URIs on the service's own host name (any port); a move
// anywhere else comes back to the caller as the 3xx exchange, so no request, and no credential of the
// chain, ever leaves the service. A 301 moves the host of every later request of the client; a failed
// connection to a moved host, or a reply with "Connection: close", returns to the base host.
//
// The brokers and the client's streams keep pointers into the client, so it outlives its chain and every
// stream it returns. A client is used by one thread at a time (fibers of that thread may share it).
// Loggers: "corvath:zephalclient", "corvath:zephalclient:patchheaders",
// "corvath:zephalclient:legacypatchheaders".

#include <atomic>
#include <boost/date_time/posix_time/ptime.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "corvath/named_object.h"
#include "corvath/storage_listing.h"
#include "quarnel/http/broker.h"
#include "quarnel/uri.h"

namespace Quarnel {
class HTTPStream;
class Stream;
}  // namespace Quarnel

namespace Corvath {

class ZephalClient {
public:
    typedef std::shared_ptr<ZephalClient> ptr;
    // Given the number of consecutive failures so far; true to try again (it may wait first).
    typedef std::function<bool(size_t)> RetryCallback;
    using BackupSet = Corvath::BackupSet;

    // Query options of list. All-ones numbers and empty strings are not sent; booleans always are.
    struct ListOptions {
        std::string prefix;
        bool recurse = false;
        std::string beginName;  // where the listing starts
        uint64_t limit = ~0ull;
        bool singlePage = false;  // stop after the first page
        bool includeVersions = false;
        uint64_t versionLimit = ~0ull;
        uint64_t lowerMonotonicLimit = ~0ull;
        uint64_t lowerGenerationId = ~0ull;
        bool reverseVersionOrder = false;
        bool includeDirectories = true;
        bool excludeDeletedFiles = false;
        bool excludeDeleteVersions = false;
        bool excludeHiddenPatches = false;
        bool includeObjectId = false;
        bool includeMetadata = false;
        std::string filterValidFiles;
        std::string modifiedSince;
        std::string modifiedBefore;
        std::set<std::string> fullPaths;  // one "FullPath" each
        std::set<std::string> metadataNames;  // not sent
    };

    struct BackupSetOptions {
        uint64_t limit = ~0ull;
        uint64_t versionLimit = ~0ull;
        bool includeVersions = false;
        bool reverseVersionOrder = false;
        std::string modifiedBefore;
    };

    // The base URI is reduced to scheme and authority without user-info.
    ZephalClient(Quarnel::HTTP::RequestBroker::ptr broker, const Quarnel::URI& uri, uint64_t containerId,
                 RetryCallback retryCallback = RetryCallback(), std::function<void()> hostCallback = {});
    ZephalClient(const ZephalClient&) = delete;
    ZephalClient& operator=(const ZephalClient&) = delete;

    // Lists page by page, calling back once per named object in document order; containerId all ones is
    // the client's own. Returns the Date of the first reply that has one (not-a-date-time when none has).
    // The page values of the last page go to the pointers given.
    boost::posix_time::ptime list(const ListOptions& options, const NamedObjectCallback& callback,
                                  uint64_t containerId = ~0ull, uint64_t* nextMonotonicOrdinal = nullptr,
                                  uint64_t* totalQuotaUsed = nullptr, uint64_t* totalFileCount = nullptr);
    // One listing page from the stream: no request, no paging.
    static void list(std::shared_ptr<Quarnel::Stream> stream, const NamedObjectCallback& callback,
                     const std::set<std::string>& metadataNames = {});
    void listBackupSets(const BackupSetOptions& options, const BackupSetCallback& callback, uint64_t unused = 0);
    void listBackupSet(uint64_t backupSetId, const BackupSetOptions& options, const NamedObjectCallback& callback);

    // A stream on one version (versionId -1: the current one) of the named object. mode 0 accepts
    // "identity", "x-nimbal" and "x-ciphertext", 1 only "x-ciphertext", 2 only "x-nimbal", any other
    // sends no Accept-Encoding. Nothing is sent before the stream is started or read.
    std::shared_ptr<Quarnel::HTTPStream> getNamedObject(const std::string& name, int mode, int64_t versionId = -1);
    // The pairs of the reply's "X-Meta" header (one HEAD when the stream has no reply yet); a malformed
    // value keeps the pairs completed before the fault.
    static std::map<std::string, std::string> getObjectMetadata(std::shared_ptr<Quarnel::HTTPStream> stream);

    const Quarnel::URI& baseUri() const { return m_baseUri; }
    const Quarnel::URI& currentHost() const { return m_currentHost; }
    uint64_t retryCount() const { return m_retryCount.load(); }
    const Quarnel::HTTP::RequestBroker::ptr& requestBroker() const { return m_requestBroker; }

private:
    Quarnel::HTTP::Request newRequest(const char* method) const;
    std::shared_ptr<Quarnel::HTTPStream> newStream(const Quarnel::HTTP::Request& request, bool retryReads);

    Quarnel::HTTP::RequestBroker::ptr m_requestBroker;
    Quarnel::HTTP::RequestBroker::ptr m_hostFallbackBroker;
    Quarnel::URI m_baseUri;
    Quarnel::URI m_currentHost;
    uint64_t m_containerId;
    RetryCallback m_retryCallback;
    // Consecutive failed attempts, shared by the brokers and every stream of the client.
    std::atomic<uint64_t> m_retryCount{0};
};

// Parses an "X-Meta" value: comma-separated key=value pairs, each a token or a quoted string, with
// linear white space around "=" and ",". A later pair with the same key wins; parsing stops quietly at
// the first byte out of place, keeping the pairs completed before it.
std::map<std::string, std::string> parseProperties(const std::string& text);

}  // namespace Corvath
