#pragma once
// Runs every call to the account web service for the application. Each call is a job on the adapter's own
// one-thread I/O manager, never on the caller's thread; results and failures come back only as signals,
// emitted on the adapter's thread. Jobs run one after another, so two calls of one adapter never overlap.
//
// Credentials: a user signed on with a token and no password is sent as a bearer (on at most five tries of
// a request); anyone else with Basic credentials for the stored partner. Either goes only to the account
// service over https. Failed connections are retried after 0, 1, 2 and 3 seconds (fiber sleeps), then the
// request fails. Logger: "restore:vossicadapter".

#include <boost/signals2/signal.hpp>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "corvath/vossic.h"
#include "kivrel/restore/models/VossicAdapter.h"
#include "quarnel/http/broker.h"
#include "quarnel/http/connection_cache.h"
#include "quarnel/iomanager.h"
#include "quarnel/uri.h"

class SocketClient;

namespace Ulvo {

class AccountAdapter : public VossicAdapter {
public:
    typedef std::list<std::shared_ptr<PartnerModel>> PartnerList;
    typedef std::list<std::shared_ptr<RestoreModel>> RestoreList;
    typedef std::map<std::string, std::pair<std::string, std::string>> KeyMap;

    boost::signals2::signal<void()> partnerListFailed;
    boost::signals2::signal<void()> partnerListConnectionFailed;
    boost::signals2::signal<void()> escrowedKeysFailed;
    boost::signals2::signal<void()> ckeyFailed;
    boost::signals2::signal<void()> restoreListFailed;
    boost::signals2::signal<void()> restoreCountsUpdated;
    boost::signals2::signal<void(const PartnerList&)> partnersLoaded;
    boost::signals2::signal<void(const RestoreList&)> restoresLoaded;
    boost::signals2::signal<void(const KeyMap&)> escrowedKeysLoaded;
    // At most the entry "ckey"; empty when there is no usable customer key.
    boost::signals2::signal<void(const KeyMap&)> ckeyLoaded;
    boost::signals2::signal<void(unsigned long, std::string)> restoreStatusUpdated;
    // (restoreStatusFailed and encryptionTypeLoaded are the models' interface's.)

    // The service URL is string 112, or the registry's "bhost"; the TLS context is a fresh one trusting
    // the language module's "X509" certificates. Its thread starts at once.
    AccountAdapter();
    ~AccountAdapter() override;
    AccountAdapter(const AccountAdapter&) = delete;
    AccountAdapter& operator=(const AccountAdapter&) = delete;

    void loadPartners(const std::shared_ptr<UserModel>& user);
    void setUser(const std::shared_ptr<UserModel>& user) override;
    void setPartner(const std::shared_ptr<PartnerModel>& partner) override;
    void loadRestores(const std::shared_ptr<UserModel>& user, const std::shared_ptr<PartnerModel>& partner);
    void updateRestoreStatus(int32_t restoreId, const std::string& status) override;
    void updateRestoreCounts(const std::shared_ptr<RestoreModel>& restore) override;
    void loadEncryptionType(const std::shared_ptr<RestoreModel>& restore) override;
    void loadCKey(const std::shared_ptr<UserModel>& user, const std::shared_ptr<PartnerModel>& partner,
                  const std::shared_ptr<RestoreModel>& restore);
    void getEscrowedKeys(const std::shared_ptr<UserModel>& user,
                         const std::shared_ptr<PartnerModel>& partner);
    void logTransfer(const std::shared_ptr<UserModel>& user,
                     const std::shared_ptr<RestoreModel>& restore) override;

    const Quarnel::URI& serviceUri() const { return m_baseUri; }
    bool onOwnThread() const override;

    // The retry rule of the broker stack: whether the failure in flight (the count-th, from 1) is tried
    // again, after a fiber sleep of count - 1 seconds. Connections refused, timed out or unreachable are not.
    bool shouldRetry(size_t count);

private:
    // What a job works with, taken when it is scheduled so a later entry point cannot change it under it.
    struct Context {
        std::shared_ptr<UserModel> user;
        std::shared_ptr<PartnerModel> partner;
        std::shared_ptr<RestoreModel> restore;
    };

    Context context() const;
    void schedule(std::function<void()> job);
    Corvath::Vossic::BrokerPtr makeBroker(const Context& context) const;

    void doLoadPartners(Context context);
    void doLoadRestores(Context context);
    void doUpdateRestoreStatus(Context context, int32_t restoreId, std::string status);
    void doUpdateRestoreCounts(Context context, std::shared_ptr<RestoreModel> restore);
    void doLoadEncryptionType(Context context, std::shared_ptr<RestoreModel> restore);
    void doLoadCKey(Context context);
    void doGetEscrowedKeys(Context context);
    void doLogTransfer(Context context, int32_t state);

    // Held weakly: a restore model holds its adapter, so stored strong references would keep the model,
    // its partner and its user (and the adapter's thread) alive for ever. A job holds what it works with.
    mutable std::mutex m_storedLock;
    std::weak_ptr<UserModel> m_user;
    std::weak_ptr<PartnerModel> m_partner;
    std::weak_ptr<RestoreModel> m_restore;

    Quarnel::URI m_baseUri;
    std::string m_clientVersion;
    std::string m_codename;
    SocketClient* m_tlsContext = nullptr;
    std::unique_ptr<Quarnel::IOManager> m_ioManager;
    Quarnel::HTTP::ConnectionCache::ptr m_connectionCache;
    Quarnel::HTTP::RequestBroker::ptr m_broker;
};

}  // namespace Ulvo
