#include "kivrel/restore/models/UserModel.h"

#include <future>
#include <locale>

#include "corvath/key_manager.h"
#include "corvath/url_fetch.h"
#include "kivrel/restore/lib/AccountAdapterSettings.h"
#include "kivrel/restore/lib/RegistryStore.h"
#include "kivrel/restore/lib/ResourcesHelper.h"
#include "kivrel/restore/lib/SocketClient.h"
#include "kivrel/restore/models/MediaRestoreModel.h"
#include "kivrel/restore/models/PartnerModel.h"
#include "quarnel/http/broker_factory.h"
#include "quarnel/iomanager.h"
#include "quarnel/log.h"
#include "quarnel/sleep.h"
#include "quarnel/string.h"

namespace Ulvo {

static Quarnel::Logger::ptr g_log = Quarnel::Logger::lookup("restore:usermodel");

static std::wstring lowerCased(const std::wstring& text) {
    const std::locale locale;
    std::wstring lower(text);
    for (wchar_t& c : lower) c = std::tolower(c, locale);
    return lower;
}

UserModel::UserModel(int32_t status, const std::optional<SsoInfo>& launch) : ssoStatus(status) {
    if (launch && status == SSO_NONE) fetchSsoToken(*launch);
    QUARNEL_LOG_TRACE(g_log) << this << " created";
}

UserModel::~UserModel() {
    QUARNEL_LOG_TRACE(g_log) << this << " destroyed";
}

void UserModel::fetchSsoToken(const SsoInfo& launch) {
    rid = launch.rid;
    home = launch.home;

    // A private context, shut down when the fetch is over; the process-wide one stays untouched.
    std::unique_ptr<SocketClient> tls(SocketClient::get(true, L"X509"));
    std::map<std::string, std::string> reply;
    std::exception_ptr failure;
    {
        Quarnel::IOManager ioManager(1);
        Quarnel::HTTP::RequestBrokerOptions options;
        options.ioManager = &ioManager;
        options.followRedirects = false;
        options.tlsContext = tls->context();
        options.connectTimeout = 300000000ull;
        options.tlsReadTimeout = 30000000ull;
        options.tlsWriteTimeout = 30000000ull;
        options.httpReadTimeout = 900000000ull;
        options.httpWriteTimeout = 900000000ull;
        options.idleTimeout = 1000000ull;
        options.verifyPeerCertificate = RegistryStore::verifyPeerCertificate();
        options.verifyHostName = RegistryStore::verifyHostname();
        options.userAgent.push_back(Quarnel::HTTP::Product{ResourcesHelper::getClientTag(), clientVersion()});
        // At most three retries, after 0, 1 and 2 seconds.
        options.retryCallback = [&ioManager](size_t retry) {
            if (retry > 3) return false;
            Quarnel::sleep(ioManager, (retry - 1) * 1000000ull);
            return true;
        };
        auto chain = Quarnel::HTTP::createRequestBroker(options);
        // The launch file names where the token is; it is fetched only over https from the account service.
        Corvath::UrlFetcher fetch = Corvath::serviceUrlFetcher(chain.first, {accountServiceUri()});
        const std::string url = Quarnel::toUtf8(launch.auth);

        std::promise<void> done;
        ioManager.schedule([&] {
            try {
                reply = Corvath::KeyManager::getSSOTokenFromUrl(fetch, url);
            } catch (...) {
                failure = std::current_exception();
            }
            done.set_value();
        });
        done.get_future().wait();
        fetch = nullptr;
        chain = {};
        ioManager.stop();
    }
    tls->shutdown(false);

    if (failure) {
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& e) {
            QUARNEL_LOG_ERROR(g_log) << "single sign-on failed: " << e.what();
        } catch (...) {
        }
        ssoStatus = SSO_REQUEST_FAILED;
        return;
    }
    if (reply.count("VantryError")) {
        ssoStatus = SSO_OTHER_PRODUCT;
        return;
    }
    auto email = reply.find("ulvo_user_email");
    auto token = reply.find("oauth_token");
    if (email != reply.end()) username = Quarnel::toUtf16(email->second);
    if (token != reply.end()) oauthToken = Quarnel::toUtf16(token->second);
    if (email != reply.end() && token != reply.end())
        ssoTokenObtained = true;
    else
        ssoStatus = SSO_INCOMPLETE_REPLY;
}

void UserModel::cancel() {
    QUARNEL_LOG_TRACE(g_log) << this << " cancel";
    cancelRequested();
}

void UserModel::authenticate(const std::wstring& name, const std::wstring& newPassword) {
    QUARNEL_LOG_TRACE(g_log) << this << " authentication attempt";
    username = lowerCased(name);
    password = newPassword;
    authenticateRequested(shared_from_this());
}

void UserModel::authenticateWithToken(const std::wstring& token) {
    QUARNEL_LOG_TRACE(g_log) << this << " authentication attempt";
    oauthToken = token;
    authenticateRequested(shared_from_this());
}

void UserModel::authenticationFailed(AuthenticationError error) {
    QUARNEL_LOG_DEBUG(g_log) << this << " authentication failed";
    authenticationError(error);
}

void UserModel::setPassphraseKey(const std::wstring& passphrase) {
    std::string digest, wide, cutWide, bytes;
    Corvath::KeyManager::compressUserKey(Quarnel::toUtf8(passphrase), &digest, &wide, &cutWide, &bytes, true);
    addUserKey(0, cutWide);
    addUserKey(1, wide);
    addUserKey(3, digest);
    addUserKey(2, bytes);
    applyKeysToSelectedRestore();
}

void UserModel::addUserKey(int32_t kind, const std::string& material) {
    UserKeyHash key{kind, material};
    {
        std::lock_guard<std::mutex> lock(m_keysLock);
        m_userKeys.push_back(key);
    }
    keyAdded(shared_from_this(), key);
}

std::vector<UserKeyHash> UserModel::getUserKeys() const {
    std::lock_guard<std::mutex> lock(m_keysLock);
    return m_userKeys;
}

void UserModel::clearUserKeys() {
    std::lock_guard<std::mutex> lock(m_keysLock);
    m_userKeys.clear();
}

void UserModel::applyKeysToSelectedRestore() {
    std::shared_ptr<PartnerModel> partner = getSelectedPartner();
    std::shared_ptr<RestoreModel> restore = partner ? partner->getSelectedRestoreModel() : nullptr;
    // The copy is taken before the call: a local restore empties the list as it takes the keys.
    if (restore) restore->setUserKeys(getUserKeys());
}

bool UserModel::setPackageKey(const std::string& keyText) {
    std::shared_ptr<PartnerModel> partner = getSelectedPartner();
    auto restore =
        std::dynamic_pointer_cast<MediaRestoreModel>(partner ? partner->getSelectedRestoreModel() : nullptr);
    return restore && restore->setEncryptionKey(keyText);
}

std::shared_ptr<PartnerModel> UserModel::createPartner(int32_t partnerId, const std::wstring& partnerName) {
    return std::make_shared<PartnerModel>(weak_from_this(), partnerId, partnerName);
}

void UserModel::setSelectedPartner(std::shared_ptr<PartnerModel> partner) {
    m_selectedPartner = std::move(partner);
    selectedPartnerChanged();
}

std::shared_ptr<PartnerModel> UserModel::getSelectedPartner() const {
    return m_selectedPartner;
}

void UserModel::setPartners(PartnerList partners) {
    QUARNEL_LOG_TRACE(g_log) << this << " partners set";
    {
        std::lock_guard<std::mutex> lock(m_partnersLock);
        m_partners = std::move(partners);
    }
    partnersChanged();
}

UserModel::PartnerList UserModel::getPartners() const {
    std::lock_guard<std::mutex> lock(m_partnersLock);
    return m_partners;
}

}  // namespace Ulvo
