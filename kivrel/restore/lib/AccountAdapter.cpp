/*
 * Connects callers to the account service. Each public entry point stores the user, partner or
 * restore it is given as a weak reference under m_storedLock, takes a Context snapshot and
 * schedules a job on the adapter's own IOManager. Each job builds a credentialed broker from that
 * snapshot, makes its service call through the shared retry broker, and reports through a success
 * or failure method such as partnersLoaded or partnerListFailed. The retry broker calls back into
 * shouldRetry to pace and limit repeated tries. Teardown must stop the IOManager before the
 * brokers and TLS context are released, because queued jobs still use them.
 */
#include "kivrel/restore/lib/AccountAdapter.h"

#include <cstdio>
#include <stdexcept>

#include "corvath/url_fetch.h"
#include "kivrel/restore/lib/AccountAdapterSettings.h"
#include "kivrel/restore/lib/OxbraeErrors.h"
#include "kivrel/restore/lib/ServiceConnections.h"
#include "kivrel/restore/lib/SocketClient.h"
#include "kivrel/restore/lib/SystemDescription.h"
#include "kivrel/restore/lib/TransferLog.h"
#include "kivrel/restore/models/PartnerModel.h"
#include "kivrel/restore/models/RestoreModel.h"
#include "kivrel/restore/models/UserModel.h"
#include "quarnel/log.h"
#include "quarnel/sleep.h"
#include "quarnel/string.h"

namespace Ulvo {

static Quarnel::Logger::ptr g_log = Quarnel::Logger::lookup("restore:vossicadapter");

// Every try of a request: the first and at most four retries.
static constexpr size_t kMostTries = 5;

// A stored password takes precedence over a token: a user counts as token-based only when the
// token was obtained and the password is empty.
static bool usesToken(const UserModel& user) {
    return user.ssoTokenObtained && user.password.empty();
}

// A job whose caller stored no user, partner or restore fails like a refused call.
template <class T>
static T& required(const std::shared_ptr<T>& stored) {
    if (!stored) throw std::logic_error("account-service call without its user, partner or restore");
    return *stored;
}

AccountAdapter::AccountAdapter()
    : m_baseUri(accountServiceUri()),
      m_clientVersion(clientVersion()),
      m_codename(clientCodename()),
      m_tlsContext(SocketClient::get(true, L"X509")),
      m_ioManager(std::make_unique<Quarnel::IOManager>(1)) {
    // The retry callback captures this, so the brokers must not outlive the adapter. The pair
    // holds the shared retry broker, which every per-job broker wraps, and its connection cache.
    auto brokers = createServiceBrokers(
        m_ioManager.get(), m_clientVersion, [this](size_t count) { return shouldRetry(count); },
        m_tlsContext->context());
    m_broker = brokers.first;
    m_connectionCache = brokers.second;
}

AccountAdapter::~AccountAdapter() {
    // Runs the jobs already scheduled, then joins the thread; nothing touches the adapter after this. The
    // context goes only then: those jobs still connect with it.
    m_ioManager->stop();
    // Brokers go before the IOManager they were built on, and the TLS context is shut down only
    // after all three are gone.
    m_broker.reset();
    m_connectionCache.reset();
    m_ioManager.reset();
    m_tlsContext->shutdown(false);
    delete m_tlsContext;
}

bool AccountAdapter::shouldRetry(size_t count) {
    // The retry broker passes only failures worth retrying (connections that failed, were cut or closed
    // under a request); this bounds how often and how fast.
    if (count < kMostTries) {
        // The wait grows with each try: count 1 waits 0, count 2 waits 1000000 and count 4 waits
        // 3000000. From count 5 on it logs and stops, so a request is tried at most five times.
        Quarnel::sleep(*m_ioManager, (count - 1) * 1000000ull);
        return true;
    }
    QUARNEL_LOG_ERROR(g_log) << "Connection failed. Too many retries.";
    return false;
}

AccountAdapter::Context AccountAdapter::context() const {
    std::lock_guard<std::mutex> lock(m_storedLock);
    // Weak references become strong ones here, so a job keeps its objects alive while it runs. An
    // object its owner has already released comes back null, and required() then throws inside the
    // job.
    return Context{m_user.lock(), m_partner.lock(), m_restore.lock()};
}

bool AccountAdapter::onOwnThread() const {
    // True only while running as a job scheduled on this adapter's own IOManager.
    return Quarnel::Scheduler::current() == m_ioManager.get();
}

void AccountAdapter::schedule(std::function<void()> job) {
    m_ioManager->schedule(std::move(job));
}

Corvath::Vossic::BrokerPtr AccountAdapter::makeBroker(const Context& context) const {
    const Corvath::Vossic::CredentialScope scope(m_baseUri);
    // Without a user, the job calls the service through the bare retry broker with no credentials.
    // Otherwise token users get a token broker, and everyone else gets a name and password broker
    // scoped to the partner's id, or -1 when no partner is stored.
    if (!context.user) return m_broker;
    if (usesToken(*context.user))
        return Corvath::Vossic::createTokenBroker(m_broker, scope, Quarnel::toUtf8(context.user->oauthToken));
    const int partnerId = context.partner ? context.partner->partnerId : -1;
    return Corvath::Vossic::createRequestBroker(m_broker, scope, partnerId,
                                                Quarnel::toUtf8(context.user->username),
                                                Quarnel::toUtf8(context.user->password));
}

// --- Entry points: store, schedule, return ---

void AccountAdapter::loadPartners(const std::shared_ptr<UserModel>& user) {
    setUser(user);
    // The snapshot is taken on the caller's thread, so a later setUser or setPartner does not
    // change a job that is already queued.
    schedule([this, c = context()] { doLoadPartners(c); });
}

void AccountAdapter::setUser(const std::shared_ptr<UserModel>& user) {
    std::lock_guard<std::mutex> lock(m_storedLock);
    m_user = user;
}

void AccountAdapter::setPartner(const std::shared_ptr<PartnerModel>& partner) {
    std::lock_guard<std::mutex> lock(m_storedLock);
    m_partner = partner;
}

void AccountAdapter::loadRestores(const std::shared_ptr<UserModel>& user,
                                  const std::shared_ptr<PartnerModel>& partner) {
    {
        // User and partner are written under one lock, so context() never sees a new user paired
        // with the old partner.
        std::lock_guard<std::mutex> lock(m_storedLock);
        m_user = user;
        m_partner = partner;
    }
    schedule([this, c = context()] { doLoadRestores(c); });
}

void AccountAdapter::updateRestoreStatus(int32_t restoreId, const std::string& status) {
    // Does not store anything: the job uses whatever user, partner and restore the last loading
    // call left behind.
    schedule([this, c = context(), restoreId, status] { doUpdateRestoreStatus(c, restoreId, status); });
}

void AccountAdapter::updateRestoreCounts(const std::shared_ptr<RestoreModel>& restore) {
    schedule([this, c = context(), restore] { doUpdateRestoreCounts(c, restore); });
}

void AccountAdapter::loadEncryptionType(const std::shared_ptr<RestoreModel>& restore) {
    schedule([this, c = context(), restore] { doLoadEncryptionType(c, restore); });
}

void AccountAdapter::loadCKey(const std::shared_ptr<UserModel>& user,
                              const std::shared_ptr<PartnerModel>& partner,
                              const std::shared_ptr<RestoreModel>& restore) {
    {
        std::lock_guard<std::mutex> lock(m_storedLock);
        m_user = user;
        m_partner = partner;
        m_restore = restore;
    }
    schedule([this, c = context()] { doLoadCKey(c); });
}

void AccountAdapter::getEscrowedKeys(const std::shared_ptr<UserModel>& user,
                                     const std::shared_ptr<PartnerModel>& partner) {
    {
        std::lock_guard<std::mutex> lock(m_storedLock);
        m_user = user;
        m_partner = partner;
    }
    schedule([this, c = context()] { doGetEscrowedKeys(c); });
}

void AccountAdapter::logTransfer(const std::shared_ptr<UserModel>& user,
                                 const std::shared_ptr<RestoreModel>& restore) {
    {
        std::lock_guard<std::mutex> lock(m_storedLock);
        m_user = user;
        m_restore = restore;
    }
    // The state is read now, on the caller's thread, so the report describes the restore as it was
    // when logged. A null restore gives PENDING, and its job then returns without sending
    // anything.
    const int32_t state = restore ? restore->getState() : int32_t(PENDING);
    schedule([this, c = context(), state] { doLogTransfer(c, state); });
}

// --- Jobs, on the adapter's thread ---

void AccountAdapter::doLoadPartners(Context context) {
    PartnerList partners;
    try {
        UserModel& user = required(context.user);
        if (usesToken(user)) {
            // A token names no account list: one stand-in partner for the home account or the restore's.
            partners.push_back(user.createPartner(user.home ? -1 : 12345, L"Unused"));
        } else {
            // Ids equal to -1 keep that value. Every other id passes through uint32_t, so only its
            // low 32 bits survive as int32_t.
            for (const Corvath::Vossic::PartnerDefinition& definition : Corvath::Vossic::getPartnerList(
                     m_broker, m_baseUri, Quarnel::toUtf8(user.username), Quarnel::toUtf8(user.password)))
                partners.push_back(user.createPartner(
                    definition.root_admin_id == -1 ? -1 : int32_t(uint32_t(definition.root_admin_id)),
                    Quarnel::toUtf16(definition.partner_name)));
        }
    } catch (const Corvath::Vossic::VossicException&) {
        // A missing user throws logic_error, which reaches the catch-all below and also ends in
        // partnerListFailed.
        QUARNEL_LOG_ERROR(g_log) << "Error Authenticating: " << int32_t(mapCurrentException());
        partnerListFailed();
        return;
    } catch (const Quarnel::Exception&) {
        const OxbraeErrorCode code = mapCurrentException();
        QUARNEL_LOG_ERROR(g_log) << "Error Authenticating: " << int32_t(code);
        // Credentials the service turned away are a refused sign-in, not a failed connection.
        if (code == OxbraeErrorCode::AUTHENTICATION_ERROR || code == OxbraeErrorCode::TOO_MANY_AUTH_FAILURES)
            partnerListFailed();
        else
            partnerListConnectionFailed();
        return;
    } catch (...) {
        QUARNEL_LOG_ERROR(g_log) << "Error Authenticating: " << int32_t(mapCurrentException());
        partnerListFailed();
        return;
    }
    partnersLoaded(partners);
}

void AccountAdapter::doLoadRestores(Context context) {
    RestoreList restores;
    try {
        // Token sessions see only the restore they were launched for. The rid passes through
        // uint32_t before the compare, so rid -2 matches restore_id 4294967294.
        const bool onlyLaunched = context.user && context.user->ssoTokenObtained;
        const uint64_t launched = uint32_t(context.user ? context.user->rid : -1);
        for (const Corvath::Vossic::RestoreDefinition& definition :
             Corvath::Vossic::getRestoreList(makeBroker(context), m_baseUri, "ready")) {
            if (onlyLaunched && uint64_t(definition.restore_id) != launched) continue;
            // The partner is needed only once a restore passes the filter. An empty list with no
            // partner still ends in restoresLoaded, while a missing partner with at least one
            // match ends in restoreListFailed.
            restores.push_back(required(context.partner)
                                   .createRestoreModel(int32_t(definition.restore_id),
                                                       Quarnel::toUtf16(definition.restore_name),
                                                       Quarnel::toUtf16(definition.restore_creation_time),
                                                       Quarnel::toUtf16(definition.machine_alias),
                                                       int32_t(definition.machine_id),
                                                       Quarnel::toUtf16(definition.machine_hash),
                                                       Quarnel::toUtf16(definition.restore_json_definition),
                                                       true));
        }
    } catch (...) {
        QUARNEL_LOG_ERROR(g_log) << "Error getting list of restores: " << int32_t(mapCurrentException());
        restoreListFailed();
        return;
    }
    restoresLoaded(restores);
}

void AccountAdapter::doUpdateRestoreStatus(Context context, int32_t restoreId, std::string status) {
    char id[16];
    // Formats the id as unsigned decimal: -1 becomes "4294967295". Ten digits and the terminator
    // fit in 16 bytes. Both callbacks get the same unsigned value.
    std::snprintf(id, sizeof id, "%u", uint32_t(restoreId));
    try {
        Corvath::Vossic::updateRestoreStatus(makeBroker(context), m_baseUri, id, status);
    } catch (...) {
        const OxbraeErrorCode code = mapCurrentException();
        QUARNEL_LOG_ERROR(g_log) << "Error setting restore status to " << status << " : " << int32_t(code);
        restoreStatusFailed(uint32_t(restoreId), status, code);
        return;
    }
    restoreStatusUpdated(uint32_t(restoreId), status);
}

void AccountAdapter::doUpdateRestoreCounts(Context context, std::shared_ptr<RestoreModel> restore) {
    if (!restore) return;
    // The shared context must still be up: the counts are not sent once the program is shutting down.
    SocketClient* shared = SocketClient::get(false, L"X509");
    // When the shared context cannot be acquired, the service call is skipped, yet
    // restoreCountsUpdated still fires. Release happens only after a successful acquire, on both
    // the success and the error path.
    const bool acquired = shared->acquire();
    try {
        if (acquired)
            Corvath::Vossic::updateRestoreCounts(makeBroker(context), m_baseUri, restore->getRestoreId(),
                                                 restore->getTotalFileCount(),
                                                 restore->getProcessedCount() - restore->getFailedCount());
    } catch (...) {
        if (acquired) shared->release();
        QUARNEL_LOG_WARN(g_log) << "Error updating restore counts: " << int32_t(mapCurrentException());
        return;
    }
    restoreCountsUpdated();
    if (acquired) shared->release();
}

void AccountAdapter::doLoadEncryptionType(Context context, std::shared_ptr<RestoreModel> restore) {
    Corvath::Vossic::MachineInfo info;
    try {
        // A null restore throws from required and takes the failure path like a refused call.
        Corvath::Vossic::machineGetInfo(makeBroker(context), m_baseUri,
                                        Quarnel::toUtf8(required(restore).getMachineHash()), "", "", "", "",
                                        "", "", info);
    } catch (...) {
        QUARNEL_LOG_ERROR(g_log) << "Error getting encryption type: " << int32_t(mapCurrentException());
        // On failure the caller gets two calls: the not-set encryption value with the second
        // argument true, and then restoreListFailed.
        encryptionTypeLoaded(Corvath::Vossic::ENCRYPTION_NOT_SET, true);
        restoreListFailed();
        return;
    }
    QUARNEL_LOG_INFO(g_log) << "got a valid encryption type: " << int32_t(info.encryption);
    encryptionTypeLoaded(info.encryption, false);
}

void AccountAdapter::doLoadCKey(Context context) {
    KeyMap keys;
    std::string url;
    try {
        // If this lookup fails, url stays empty, so the fetch below is skipped and only one
        // failure is reported.
        url = Corvath::Vossic::getCKeyUrl(makeBroker(context), m_baseUri,
                                          Quarnel::toUtf8(required(context.restore).getMachineHash()));
    } catch (...) {
        QUARNEL_LOG_ERROR(g_log) << "Error Authenticating: " << int32_t(mapCurrentException());
        ckeyFailed();
    }
    if (!url.empty()) {
        try {
            // The key blob is fetched only over https from the account service's own host.
            Corvath::UrlFetcher fetch = Corvath::serviceUrlFetcher(makeBroker(context), {m_baseUri});
            Corvath::KeyManager::KeyBlob blob = Corvath::KeyManager::loadCustomerKey(fetch, url);
            // A blob whose key is empty is logged but not treated as a failure: ckeyLoaded then
            // receives an empty map without ckeyFailed.
            if (!blob.key().empty()) {
                QUARNEL_LOG_INFO(g_log) << "we retrieved a valid ckey to use for decryption";
                keys["ckey"] = std::make_pair(std::string("ckey"), blob.key());
            } else {
                QUARNEL_LOG_INFO(g_log) << "the ckey we retrieved was not valid";
            }
        } catch (...) {
            QUARNEL_LOG_ERROR(g_log) << "Error loading ckey: " << int32_t(mapCurrentException());
            ckeyFailed();
        }
    }
    // Runs on every path, so after ckeyFailed the caller still receives ckeyLoaded, with an empty
    // map.
    ckeyLoaded(keys);
}

void AccountAdapter::doGetEscrowedKeys(Context context) {
    KeyMap keys;
    try {
        keys =
            Corvath::Vossic::getEncryptionKeys(makeBroker(context), m_baseUri, m_codename, m_clientVersion);
        if (!keys.empty()) QUARNEL_LOG_INFO(g_log) << "Retrieved escrowed keys.";
    } catch (...) {
        // Makes sure escrowedKeysLoaded below, which runs even after a failure, receives an empty
        // map.
        keys.clear();
        QUARNEL_LOG_ERROR(g_log) << "Error Authenticating: " << int32_t(mapCurrentException());
        escrowedKeysFailed();
    }
    escrowedKeysLoaded(keys);
}

void AccountAdapter::doLogTransfer(Context context, int32_t state) {
    const std::shared_ptr<RestoreModel>& restore = context.restore;
    if (!restore) return;
    try {
        // addOsFacts fills this with details of the host, which are sent along with the transfer
        // log built from the restore and the state captured when it was scheduled.
        Corvath::Vossic::Statistics facts;
        addOsFacts(facts);
        Corvath::Vossic::logTransfers(makeBroker(context), m_baseUri,
                                      Quarnel::toUtf8(restore->getMachineHash()), m_codename, m_clientVersion,
                                      facts, buildTransferLog(*restore, state));
    } catch (...) {
        QUARNEL_LOG_ERROR(g_log) << "Error sending SLA data: " << int32_t(mapCurrentException());
        return;
    }
    // Marked only after the service accepted the log. A failure is only logged, leaving
    // slaReported unset and sending no notification.
    restore->slaReported = true;
    restore->slaReportedChanged(restore);
}

}  // namespace Ulvo
