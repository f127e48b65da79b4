/*
 * Builds and drives the storage workers for one restore, and decides when a failed storage request
 * is retried. init gives each worker its own broker stack, connection cache, authenticating broker
 * and storage client; all of them share one TLS context and the retryAfterFailure predicate, and
 * the array is published under m_lock. stop raises m_stopped, clears every worker's running flag
 * and aborts its connections, which ends transfers and also cuts retry pauses short. runningWorker
 * hands out a worker record that keeps the whole array alive. setEncryptionKeys derives the
 * decryption keys and the patch key from the user's key list.
 */
#include "kivrel/restore/lib/ZephalClientAdapter.h"

#include <algorithm>

#include "corvath/builtin_keys.h"
#include "kivrel/restore/lib/RegistryStore.h"
#include "kivrel/restore/lib/ResourcesHelper.h"
#include "kivrel/restore/lib/ServiceConnections.h"
#include "kivrel/restore/lib/SocketClient.h"
#include "kivrel/restore/models/RestoreModel.h"
#include "platform/resource.h"
#include "quarnel/http/auth_broker.h"
#include "quarnel/http/bearer.h"
#include "quarnel/config.h"
#include "quarnel/iomanager.h"
#include "quarnel/log.h"
#include "quarnel/sleep.h"
#include "quarnel/string.h"
#include "quarnel/uri.h"

namespace Ulvo {

namespace {

Quarnel::Logger::ptr g_log = Quarnel::Logger::lookup("restore:zephalclientadapter");

constexpr UINT kStorageUrlString = 110;
constexpr UINT kClientVersionString = 119;
// Compared with the failure count: the predicate refuses once five attempts have failed.
constexpr size_t kRetryLimit = 5;
// Microseconds, the unit of g_retryPause and of the steps handed to Quarnel::sleep.
constexpr unsigned long long kOneSecond = 1000000;
const auto g_retryPause = Quarnel::Config::lookup<unsigned long long>(
    "restore.retrypause", 5 * kOneSecond, "Microseconds of pause before a storage request's first retry");

std::wstring loadResourceString(UINT id) {
    wchar_t buffer[256] = {};
    const int length = LoadStringW(ResourcesHelper::getModule(), id, buffer, 256);
    // LoadStringW returns the copied length, which is 0 for an absent string, so a missing
    // resource yields an empty string; longer strings are cut to fit the 256-character buffer.
    return std::wstring(buffer, length > 0 ? length : 0);
}

// Basic only once: a rejected password fails at once instead of locking the account.
Quarnel::HTTP::CredentialsCallback basicCredentials(std::string email, std::string password) {
    return [email = std::move(email), password = std::move(password)](
               const Quarnel::URI&, std::shared_ptr<Quarnel::HTTP::ClientRequest>, std::string& scheme, std::string&,
               std::string& user, std::string& pass, size_t attempts) {
        if (attempts != 0) return false;
        scheme = "Basic";
        user = email;
        pass = password;
        return true;
    };
}

Quarnel::HTTP::OAuth2::TokenCallback bearerToken(std::string token) {
    return [token = std::move(token)](const Quarnel::URI&, std::shared_ptr<Quarnel::HTTP::ClientRequest>,
                                      std::string& out, size_t attempts) {
        // Unlike Basic, the token is offered again on later attempts, on attempts 0 through 4, and
        // after that the request gives up.
        if (attempts >= 5) return false;
        out += token;
        return true;
    };
}

}  // namespace

ZephalClientAdapter::ZephalClientAdapter(SSL_CTX* tlsContext) : m_tlsContext(tlsContext) {}

// Stops first, so transfers in flight have their connections aborted before the worker array is
// dropped; the array itself lives on while a runningWorker record still holds it.
ZephalClientAdapter::~ZephalClientAdapter() {
    stop();
    std::lock_guard<std::mutex> lock(m_lock);
    m_workers.reset();
    m_keys.clear();
}

bool ZephalClientAdapter::init(const StorageSignOn& user, const std::shared_ptr<PartnerModel>&,
                               const std::shared_ptr<RestoreModel>& restore, Quarnel::IOManager* ioManager,
                               int32_t workerCount) {
    std::lock_guard<std::mutex> lock(m_lock);
    // Workers are built once: a second init, or one asking for no workers, changes nothing and
    // still reports success.
    if (m_workers || workerCount <= 0) return true;

    const std::string clientVersion = Quarnel::toUtf8(loadResourceString(kClientVersionString));
    const Quarnel::URI baseUri(Quarnel::toUtf8(RegistryStore::storageHost(loadResourceString(kStorageUrlString))));
    SSL_CTX* tls = m_tlsContext ? m_tlsContext : SocketClient::get(false, L"X509")->context();
    // Every broker stack and client calls back into this adapter for retries, which is how they
    // reach m_stopped and the pause length.
    auto retry = [this](size_t count) { return retryAfterFailure(count); };

    // Built whole before it is published, so that a failure leaves no half-made worker behind.
    std::shared_ptr<ZephalClientObjects[]> workers(new ZephalClientObjects[workerCount]);
    for (int32_t i = 0; i < workerCount; ++i) {
        ZephalClientObjects& worker = workers[i];
        auto stack = createServiceBrokers(ioManager, clientVersion, retry, tls);
        worker.connectionCache = stack.second;
        // A bearer token is used only when single sign-on produced one and no password was given;
        // any password makes the worker use Basic.
        if (user.ssoTokenObtained && user.password.empty())
            worker.broker = std::make_shared<Quarnel::HTTP::OAuth2::RequestBroker>(stack.first,
                                                                                 bearerToken(user.oauthToken));
        else
            worker.broker = std::make_shared<Quarnel::HTTP::AuthRequestBroker>(
                stack.first, basicCredentials(user.email, user.password));
        // The machine id is widened through uint32, so a negative id such as -1 becomes 4294967295
        // rather than a 64-bit all-ones value.
        worker.client = std::make_shared<Corvath::ZephalClient>(
            worker.broker, baseUri, static_cast<uint64_t>(static_cast<uint32_t>(restore->getMachineId())), retry);
    }
    m_ioManager = ioManager;
    m_workerCount = workerCount;
    // Published under m_lock together with the count, so runningWorker and stop never see one
    // without the other.
    m_workers = workers;
    // A stop that came first wins: the workers then never run.
    const bool running = !m_stopped.load();
    for (int32_t i = 0; i < workerCount; ++i) workers[i].running.store(running);
    return true;
}

void ZephalClientAdapter::setEncryptionKeys(int32_t encryptionType, const Corvath::KeyManager::UserKeyList& keys) {
    Corvath::KeyManager::EncryptionKeys made;
    try {
        Corvath::KeyManager::makeEncryptionKeys(encryptionType, keys, made);
    } catch (const std::exception& e) {
        // Files that need a key then fail with the missing-key code; the restore goes on with the others.
        QUARNEL_LOG_ERROR(g_log) << "No decryption keys for encryption type " << encryptionType << ": "
                                 << e.what();
    }
    // Assigned even when derivation threw, so earlier keys are replaced by whatever made holds
    // rather than kept.
    m_keys = std::move(made);
    const Corvath::KeyManager::UserKeyList raw = Corvath::KeyManager::filterKeys(keys, 3);
    m_patchKey.clear();
    // The first key that filterKeys keeps becomes the patch key. Without one, the built-in generic
    // key is appended to the cleared string, and when that key is also missing the patch key stays
    // empty.
    if (!raw.empty()) {
        m_patchKey = raw.front().second;
    } else {
        try {
            Corvath::KeyManager::appendGenericKey(m_patchKey);
        } catch (const Corvath::MissingBuiltinKeyException&) {
            QUARNEL_LOG_ERROR(g_log) << "No key for patches";
        }
    }
}

void ZephalClientAdapter::stop() {
    // Raised before taking the lock, so a retry pause polling it, or an init that already holds
    // the lock, sees the stop without waiting.
    m_stopped.store(true);
    std::lock_guard<std::mutex> lock(m_lock);
    if (!m_workers) return;
    for (int32_t i = 0; i < m_workerCount; ++i) {
        m_workers[i].running.store(false);
        // Aborting the cached connections makes transfers already in flight fail at once instead
        // of running to the end.
        if (m_workers[i].connectionCache) m_workers[i].connectionCache->abortConnections();
    }
}

void ZephalClientAdapter::stopThen(std::function<void()> then) {
    stop();
    if (then) then();
}

std::shared_ptr<ZephalClientObjects[]> ZephalClientAdapter::getClientObjects() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_workers;
}

int32_t ZephalClientAdapter::getWorkerCount() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_workerCount;
}

std::shared_ptr<ZephalClientObjects> ZephalClientAdapter::runningWorker(int32_t workerIndex) const {
    std::lock_guard<std::mutex> lock(m_lock);
    if (!m_workers || workerIndex < 0 || workerIndex >= m_workerCount || !m_workers[workerIndex].running.load())
        return nullptr;
    // Aliasing constructor: the record shares ownership of the whole array, so it stays valid
    // after the destructor drops m_workers.
    return std::shared_ptr<ZephalClientObjects>(m_workers, &m_workers[workerIndex]);
}

bool ZephalClientAdapter::retryAfterFailure(size_t count) {
    // Replies the client turns into retries (500, 503) ask without an exception in flight.
    const OxbraeErrorCode code = std::current_exception() ? mapCurrentException() : OxbraeErrorCode::SUCCESS;
    // A certificate that does not verify now will not verify in 50 seconds either.
    if (code == OxbraeErrorCode::SEND_FAILED || code == OxbraeErrorCode::RECEIVE_FAILED ||
        code == OxbraeErrorCode::NO_INTERNET_CONNECTION || code == OxbraeErrorCode::INSECURE_CONNECTION ||
        m_stopped.load())
        return false;
    // Without an IO manager, init has not run and there is nothing to pause on; a count of 5 or
    // more is refused.
    if (count >= kRetryLimit || !m_ioManager) {
        QUARNEL_LOG_ERROR(g_log) << "Connection failed. Too many retries.";
        return false;
    }
    // In steps of at most a second, so that a stop ends the pause.
    for (unsigned long long left = count * g_retryPause->val(); left > 0;) {
        // With the default 5-second pause, count 2 waits 10,000,000 microseconds as ten one-second
        // sleeps, testing m_stopped after each one; count 0 gives no pause at all.
        const unsigned long long step = std::min(left, kOneSecond);
        Quarnel::sleep(*m_ioManager, step);
        left -= step;
        if (m_stopped.load()) return false;
    }
    return true;
}

}  // namespace Ulvo
