#pragma once
// The application's access to the storage service for one restore: the user's decryption keys, a fixed
// number of workers (each an authenticated broker stack and a storage client of its own), the retry policy
// of storage requests and the stop switch that ends the restore's downloads. The restore agent makes one
// per online restore with one worker per download channel and runs restoreSingleFile through it; the
// restore expander makes one with a single worker and lists through worker 0's client.
//
// Threads: init, stop and destruction may run on different threads and are serialised by one mutex; a
// stop always takes effect, also one that comes before init (the workers are then built stopped). The key
// list and the patch key are written only by setEncryptionKeys, before the first download; restoreSingleFile
// reads them, and the atomic `running` flags and current key index, from fibers of any thread.
// Logger: "restore:zephalclientadapter". No key, password or token is ever logged.

#include <openssl/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "corvath/key_manager.h"
#include "corvath/zephal_client.h"
#include "kivrel/restore/controllers/RestoreFile.h"
#include "kivrel/restore/lib/OxbraeErrors.h"
#include "quarnel/http/broker.h"
#include "quarnel/http/connection_cache.h"

namespace Quarnel {
class IOManager;
}

namespace Ulvo {

class PartnerModel;
class RestoreModel;

// Whom the storage requests authenticate as: a bearer token when single sign-on gave one and there is no
// password, else Basic with the e-mail and password.
struct StorageSignOn {
    std::string email;
    std::string password;
    std::string oauthToken;
    bool ssoTokenObtained = false;
};

// One worker. Calls of restoreSingleFile with the same worker index share it.
struct ZephalClientObjects {
    Quarnel::HTTP::RequestBroker::ptr broker;  // the authenticating broker over the storage stack
    Quarnel::HTTP::ConnectionCache::ptr connectionCache;
    Corvath::ZephalClient::ptr client;
    std::atomic<bool> running{false};  // true from init until stop
};

class ZephalClientAdapterIF {
public:
    typedef std::function<void(RestoreFile)> DoneCallback;

    virtual ~ZephalClientAdapterIF() = default;

    // Builds the workers once; returns true. The partner is not used.
    virtual bool init(const StorageSignOn& user, const std::shared_ptr<PartnerModel>& partner,
                      const std::shared_ptr<RestoreModel>& restore, Quarnel::IOManager* ioManager,
                      int32_t workerCount) = 0;
    // The account's encryption type (0, 1 or 17) and the user's keys as (kind, key bytes).
    virtual void setEncryptionKeys(int32_t encryptionType, const Corvath::KeyManager::UserKeyList& keys) = 0;
    // Downloads one file into its destination (its localPath, which the model's localPathFor confined) and
    // returns its final lastError, which onDone (when set) also receives. Runs on a fiber; self keeps the
    // adapter alive for the call. Never throws.
    virtual OxbraeErrorCode restoreSingleFile(RestoreFile file, std::shared_ptr<RestoreModel> model,
                                              int32_t workerIndex, std::shared_ptr<ZephalClientAdapterIF> self,
                                              DoneCallback onDone) = 0;
    // Makes every worker stop: running transfers fail at once and end as ADAPTER_STOPPED.
    virtual void stop() = 0;
    // stop, then the callback (which must be set).
    virtual void stopThen(std::function<void()> then) = 0;
};

class ZephalClientAdapter : public ZephalClientAdapterIF {
public:
    // The TLS context of the workers' connections (not owned; it must outlive the adapter); null takes the
    // process-wide holder's.
    explicit ZephalClientAdapter(SSL_CTX* tlsContext = nullptr);
    ~ZephalClientAdapter() override;
    ZephalClientAdapter(const ZephalClientAdapter&) = delete;
    ZephalClientAdapter& operator=(const ZephalClientAdapter&) = delete;

    bool init(const StorageSignOn& user, const std::shared_ptr<PartnerModel>& partner,
              const std::shared_ptr<RestoreModel>& restore, Quarnel::IOManager* ioManager,
              int32_t workerCount) override;
    void setEncryptionKeys(int32_t encryptionType, const Corvath::KeyManager::UserKeyList& keys) override;
    OxbraeErrorCode restoreSingleFile(RestoreFile file, std::shared_ptr<RestoreModel> model, int32_t workerIndex,
                                      std::shared_ptr<ZephalClientAdapterIF> self, DoneCallback onDone) override;
    void stop() override;
    void stopThen(std::function<void()> then) override;

    // The worker records (null before init); the expander lists through worker 0's client.
    std::shared_ptr<ZephalClientObjects[]> getClientObjects() const;
    int32_t getWorkerCount() const;

    // The retry predicate of every broker stack and client the adapter builds, asked with the number of
    // failed attempts so far while the failure is in flight: send, receive and no-connection failures are
    // never retried; otherwise up to four retries after pauses of 5, 10, 15 and 20 seconds, which suspend
    // only the calling fiber and end early (without a retry) when the adapter stops.
    bool retryAfterFailure(size_t count);

    int32_t getCurrentKeyIndex() const { return m_currentKeyIndex.load(); }

private:
    // The worker's record while it runs; null when the index is out of range or the worker stopped.
    std::shared_ptr<ZephalClientObjects> runningWorker(int32_t workerIndex) const;

    SSL_CTX* const m_tlsContext;
    Corvath::KeyManager::EncryptionKeys m_keys;
    std::string m_patchKey;
    std::atomic<int32_t> m_currentKeyIndex{0};
    int32_t m_workerCount = 0;
    std::shared_ptr<ZephalClientObjects[]> m_workers;
    Quarnel::IOManager* m_ioManager = nullptr;
    std::atomic<bool> m_stopped{false};
    mutable std::mutex m_lock;  // init, stop, destruction and the worker array
};

}  // namespace Ulvo
