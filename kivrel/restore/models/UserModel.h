#pragma once
// The signed-in user: the credentials the account service is called with (e-mail and password, or a bearer
// token from a single-sign-on launch file), the outcome of that sign-on, the user's partners (accounts)
// with the one selected, and the user's decryption keys. A passive model: the selection controller drives
// the account-service adapter when the model announces a sign-in. The one exception is the launch file:
// a user made from a launch record fetches its token synchronously in the constructor.
//
// Owned by shared pointers (authenticate, authenticateWithToken, addUserKey and createPartner need one);
// partners hold only weak references back. The credential fields have no lock: the user-interface thread
// writes them before it starts the requests that read them. Logger: "restore:usermodel".

#include <boost/signals2/signal.hpp>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace Ulvo {

class PartnerModel;

// One user key: the form the key manager builds decryption keys from (0-3) and its material.
struct UserKeyHash {
    int32_t kind = 0;
    std::string material;

    bool operator==(const UserKeyHash& other) const {
        return kind == other.kind && material == other.material;
    }
};

enum AuthenticationError : int32_t {
    SERVICE_ERROR = 1,  // the account service refused the sign-in, or an unexpected failure
    REQUEST_ERROR = 2,  // the request failed (network, TLS, HTTP)
};

// How the single sign-on went. 1 and 2 are never used: the sign-in page gets these and the
// AuthenticationError values through one event.
enum SsoStatus : int32_t {
    SSO_NONE = 0,
    SSO_FILE_TOO_LARGE = 3,
    SSO_FILE_UNREADABLE = 4,
    SSO_OTHER_PRODUCT = 5,
    SSO_INCOMPLETE_REPLY = 6,
    SSO_REQUEST_FAILED = 7,
};

// What a launch file holds: the restore to open, whether the user acts for the home account, and the URL
// the token is fetched from.
struct SsoInfo {
    int32_t rid = -1;
    bool home = false;
    std::wstring auth;
};

class UserModel : public std::enable_shared_from_this<UserModel> {
public:
    typedef std::shared_ptr<UserModel> ptr;
    typedef std::list<std::shared_ptr<PartnerModel>> PartnerList;

    boost::signals2::signal<void()> partnersChanged;
    boost::signals2::signal<void()> selectedPartnerChanged;
    boost::signals2::signal<void()> cancelRequested;
    boost::signals2::signal<void(AuthenticationError)> authenticationError;
    boost::signals2::signal<void(ptr)> authenticateRequested;
    boost::signals2::signal<void(ptr, UserKeyHash)> keyAdded;

    // With a launch record and status SSO_NONE, fetches the token before returning: the launch record's
    // URL is fetched only over https from the account service's host. Failures become ssoStatus.
    explicit UserModel(int32_t ssoStatus = SSO_NONE, const std::optional<SsoInfo>& launch = std::nullopt);
    ~UserModel();
    UserModel(const UserModel&) = delete;
    UserModel& operator=(const UserModel&) = delete;

    void cancel();
    // Stores the name lower-cased and the password as typed; emits authenticateRequested.
    void authenticate(const std::wstring& name, const std::wstring& password);
    // Stores the token exactly as given (tokens are case-sensitive); emits authenticateRequested.
    void authenticateWithToken(const std::wstring& token);
    void authenticationFailed(AuthenticationError error);

    // Adds the four key forms of the passphrase (the restore agent reads them with getUserKeys) and hands
    // the keys to the selected restore.
    // Corvath::KeyEmptyException for an empty passphrase, nothing added.
    void setPassphraseKey(const std::wstring& passphrase);
    // Appends the key (no de-duplication), then emits keyAdded outside the lock.
    void addUserKey(int32_t kind, const std::string& material);
    std::vector<UserKeyHash> getUserKeys() const;
    // Empties the key list (the key dialog's replace choice; a local restore that took the keys into a key
    // set of its own).
    void clearUserKeys();
    // Hands a copy of the keys to the selected partner's selected restore; nothing when either is missing.
    void applyKeysToSelectedRestore();
    // Hands the key text of a shipped drive's packages to the selected restore, a device restore resumed
    // after a restart (its key is never stored). False when there is no such restore or the key does not
    // open its packages.
    bool setPackageKey(const std::string& keyText);

    // A partner tied to this user; not added to the partner list.
    std::shared_ptr<PartnerModel> createPartner(int32_t partnerId, const std::wstring& partnerName);
    void setSelectedPartner(std::shared_ptr<PartnerModel> partner);
    std::shared_ptr<PartnerModel> getSelectedPartner() const;
    void setPartners(PartnerList partners);
    PartnerList getPartners() const;

    // Read by the account-service adapter, the wizard and the settings store.
    bool ssoTokenObtained = false;
    std::wstring username;
    std::wstring password;
    std::wstring oauthToken;
    bool home = false;
    int32_t rid = -1;
    int32_t ssoStatus = SSO_NONE;

private:
    void fetchSsoToken(const SsoInfo& launch);

    std::shared_ptr<PartnerModel> m_selectedPartner;
    PartnerList m_partners;
    mutable std::mutex m_partnersLock;
    std::vector<UserKeyHash> m_userKeys;
    mutable std::mutex m_keysLock;
};

}  // namespace Ulvo
