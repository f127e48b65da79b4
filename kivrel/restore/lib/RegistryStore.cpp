#include "kivrel/restore/lib/RegistryStore.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <openssl/rand.h>

#include <boost/algorithm/string/predicate.hpp>

#include <mutex>
#include <vector>

#include "kivrel/restore/lib/ResourcesHelper.h"
#include "kivrel/restore/models/PartnerModel.h"
#include "kivrel/restore/models/RestoreModel.h"
#include "kivrel/restore/models/UserModel.h"
#include "platform/dpapi.h"
#include "platform/local_memory.h"
#include "quarnel/log.h"
#include "quarnel/string.h"
#include "quarnel/uri.h"

namespace Ulvo {

namespace {

// Logs sealing and unsealing failures, apart from the store's own log.
Quarnel::Logger::ptr g_cryptoLog = Quarnel::Logger::lookup("restore:windowscrypto");
Quarnel::Logger::ptr g_log = Quarnel::Logger::lookup("restore:registrystore");

constexpr REGSAM kAccess = KEY_READ | KEY_WRITE;
// Values this store writes are far smaller; a larger one is not one of them.
constexpr DWORD kMaxValueSize = 1u << 20;
// The part signature secret must be exactly this many bytes; a stored value of another size is
// replaced.
constexpr size_t kPartSignatureSecretSize = 32;

// Closes a key handle when it goes.
class Key {
public:
    // Owns one open key handle and closes it on destruction; copying is deleted so that a handle
    // is never closed twice.
    explicit Key(HKEY key) : m_key(key) {}
    ~Key() {
        if (m_key)
            RegCloseKey(m_key);
    }
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
    HKEY get() const { return m_key; }
    explicit operator bool() const { return m_key != nullptr; }

private:
    HKEY m_key;
};

std::wstring number(int64_t value) { return std::to_wstring(value); }

// Opens the child, or creates it when missing. The caller owns the returned handle, and a null
// parent or a failure gives null.
HKEY openOrCreate(HKEY parent, const std::wstring& name) {
    if (!parent)
        return nullptr;
    HKEY key = nullptr;
    if (RegOpenKeyExW(parent, name.c_str(), 0, kAccess, &key) == ERROR_SUCCESS)
        return key;
    if (RegCreateKeyW(parent, name.c_str(), &key) == ERROR_SUCCESS)
        return key;
    return nullptr;
}

// The whole binary value, or none when it is missing or not readable.
std::optional<std::string> readBinary(HKEY key, const wchar_t* name) {
    // The first call only learns type and size, so that the buffer can be allocated before the
    // second call reads the data.
    DWORD type = 0, size = 0;
    if (RegQueryValueExW(key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS || type != REG_BINARY ||
        size > kMaxValueSize)
        return std::nullopt;
    std::string data(size, '\0');
    if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &size) != ERROR_SUCCESS)
        return std::nullopt;
    // The second call reports the bytes it actually wrote, which can be fewer if the value shrank
    // in between.
    data.resize(size);
    return data;
}

// A REG_DWORD value; false for any other type, which is never read into the four bytes (a string's data
// is handed out as wide characters, more bytes than its size in the registry).
bool readDword(HKEY key, const wchar_t* name, DWORD& value) {
    DWORD type = 0, size = 0;
    if (RegQueryValueExW(key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS || type != REG_DWORD ||
        size != sizeof value)
        return false;
    return RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) == ERROR_SUCCESS &&
           type == REG_DWORD;
}

bool writeBinary(HKEY key, const wchar_t* name, const std::string& data) {
    return RegSetValueExW(key, name, 0, REG_BINARY, reinterpret_cast<const BYTE*>(data.data()),
                          static_cast<DWORD>(data.size())) == ERROR_SUCCESS;
}

// The material is sealed before anything is written; if sealing fails, the entry is left without
// "type" and "val".
void writeKey(HKEY key, const Corvath::KeyManager::UserKeyList::value_type& userKey) {
    const std::string sealed = RegistryStore::protectValue(userKey.second);
    if (sealed.empty())
        return;
    const DWORD kind = static_cast<DWORD>(userKey.first);
    RegSetValueExW(key, L"type", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&kind), sizeof kind);
    writeBinary(key, L"val", sealed);
}

// A flag is off only when it is a REG_DWORD equal to 0. A missing product key, a missing value or
// a value of another type all leave it on.
bool readFlag(const wchar_t* name) {
    Key product(RegistryStore::openProductKey());
    if (!product)
        return true;
    DWORD value = 1;
    return !readDword(product.get(), name, value) || value != 0;
}

// Brackets around an IPv6 literal are removed first. Any 127.x.x.x address, ::1, or the name
// "localhost" in any letter case counts as loopback.
bool isLoopback(std::string host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    in_addr v4;
    in6_addr v6;
    if (::inet_pton(AF_INET, host.c_str(), &v4) == 1)
        return (ntohl(v4.s_addr) >> 24) == 127;
    if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1)
        return IN6_IS_ADDR_LOOPBACK(&v6);
    return boost::iequals(host, "localhost");
}

// With a scheme, as the service clients take it; plain http only to this machine.
std::wstring completeUrl(const std::wstring& url, const char* valueName) {
    if (boost::istarts_with(url, L"https://"))
        return url;
    if (!boost::istarts_with(url, L"http://"))
        return L"https://" + url;
    try {
        const Quarnel::URI parsed(Quarnel::toUtf8(url));
        if (parsed.authority.hostDefined && isLoopback(parsed.authority.host()))
            return url;
    } catch (const std::exception&) {
        // Not a URL that can be checked: it gets https as any other.
    }
    QUARNEL_LOG_WARN(g_log) << "\"" << valueName << "\" names plain http for a host other than this machine; "
                               << "using https";
    return L"https://" + url.substr(7);
}

// Only a REG_SZ value replaces the default; a missing value, another type or a failed read keeps
// defaultUrl. Either way the result goes through completeUrl.
std::wstring hostOverride(const wchar_t* name, const char* narrowName, const std::wstring& defaultUrl) {
    std::wstring result = defaultUrl;
    Key product(RegistryStore::openProductKey());
    if (!product)
        return completeUrl(result, narrowName);
    // A string's size counts UTF-16 bytes: room for 2047 wide characters and the terminator.
    wchar_t text[2048] = {};
    // The zero-filled buffer keeps its last character free, so a value of exactly 2047 characters
    // is still terminated.
    DWORD type = 0, size = 2 * (2048 - 1);
    if (RegQueryValueExW(product.get(), name, nullptr, &type, reinterpret_cast<BYTE*>(text), &size) ==
            ERROR_SUCCESS &&
        type == REG_SZ)
        result = text;
    return completeUrl(result, narrowName);
}

}  // namespace

// The caller owns the returned handle. An empty name from the resources gives null, and so every
// method that depends on this key does nothing.
HKEY RegistryStore::openProductKey() {
    const std::wstring name = ResourcesHelper::loadRegistryKeyName();
    if (name.empty())
        return nullptr;
    const std::wstring path = L"SOFTWARE\\" + name;
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, kAccess, &key) == ERROR_SUCCESS)
        return key;
    // The user's hive is private to the user as a whole (a 0600 file in a 0700 folder), which is what the
    // key's own access list would say.
    if (RegCreateKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, kAccess, nullptr,
                        &key, nullptr) == ERROR_SUCCESS)
        return key;
    return nullptr;
}

// The product handle closes when this returns; the returned child handle stays valid and the
// caller must close it.
HKEY RegistryStore::openRestoreKey(int32_t restoreId) {
    Key product(openProductKey());
    return openOrCreate(product.get(), number(restoreId));
}

HKEY RegistryStore::openKeysKey(int32_t restoreId) {
    Key restore(openRestoreKey(restoreId));
    return openOrCreate(restore.get(), L"keys");
}

// Deletes children one at a time, always at index 0. A child that cannot be deleted directly is
// emptied by recursion first, and the key itself goes when no children are left. It is false when
// the key cannot be opened or a child cannot be removed.
bool RegistryStore::deleteKeyTree(HKEY parent, const std::wstring& name) {
    HKEY opened = nullptr;
    if (RegOpenKeyExW(parent, name.c_str(), 0, KEY_READ, &opened) != ERROR_SUCCESS)
        return false;
    Key key(opened);
    for (;;) {
        wchar_t child[260];
        if (RegEnumKeyW(key.get(), 0, child, 260) != ERROR_SUCCESS)
            return RegDeleteKeyW(parent, name.c_str()) == ERROR_SUCCESS;
        if (RegDeleteKeyW(key.get(), child) != ERROR_SUCCESS && !deleteKeyTree(key.get(), child))
            return false;
    }
}

void RegistryStore::deleteRestoreKey(int32_t restoreId) {
    Key product(openProductKey());
    if (product)
        RegDeleteTreeW(product.get(), number(restoreId).c_str());
}

// Deletes only when the restore reaches a user through its partner.
void RegistryStore::deleteRestoreKey(const std::shared_ptr<RestoreModel>& restore) {
    if (!restore)
        return;
    const std::shared_ptr<PartnerModel> partner = restore->getPartner().lock();
    if (partner && partner->getUser().lock())
        deleteRestoreKey(restore->getRestoreId());
}

static std::shared_ptr<UserModel> userOf(const std::shared_ptr<RestoreModel>& restore) {
    if (!restore)
        return nullptr;
    const std::shared_ptr<PartnerModel> partner = restore->getPartner().lock();
    return partner ? partner->getUser().lock() : nullptr;
}

void RegistryStore::saveCredential(const std::shared_ptr<RestoreModel>& restore) {
    const std::shared_ptr<UserModel> user = userOf(restore);
    if (!user)
        return;
    // A token is kept only for a sign-in by token with no password; otherwise the password is
    // kept, even an empty one.
    if (user->ssoTokenObtained && user->password.empty())
        saveCredential(restore->getRestoreId(), Credential{Credential::TOKEN, Quarnel::toUtf8(user->oauthToken)});
    else
        saveCredential(restore->getRestoreId(), Credential{Credential::PASSWORD, Quarnel::toUtf8(user->password)});
}

void RegistryStore::loadCredential(const std::shared_ptr<RestoreModel>& restore) {
    const std::shared_ptr<UserModel> user = userOf(restore);
    if (!user)
        return;
    // A failed load leaves the user as it was.
    const std::optional<Credential> credential = loadCredential(restore->getRestoreId());
    if (!credential)
        return;
    if (credential->kind == Credential::PASSWORD) {
        user->authenticate(user->username, Quarnel::toUtf16(credential->text));
    } else {
        user->ssoTokenObtained = true;
        user->authenticateWithToken(Quarnel::toUtf16(credential->text));
    }
}

void RegistryStore::addKey(const std::shared_ptr<RestoreModel>& restore, const UserKeyHash& key) {
    if (userOf(restore))
        addKey(restore->getRestoreId(), {key.kind, key.material});
}

void RegistryStore::saveKeys(const std::shared_ptr<RestoreModel>& restore) {
    const std::shared_ptr<UserModel> user = userOf(restore);
    if (!user)
        return;
    Corvath::KeyManager::UserKeyList keys;
    for (const UserKeyHash& key : user->getUserKeys())
        keys.emplace_back(key.kind, key.material);
    saveKeys(restore->getRestoreId(), keys);
}

void RegistryStore::loadKeys(const std::shared_ptr<RestoreModel>& restore) {
    const std::shared_ptr<UserModel> user = userOf(restore);
    if (!user)
        return;
    for (const auto& [kind, material] : loadKeys(restore->getRestoreId()))
        user->addUserKey(kind, material);
}

// The value is named "token" or "pass" by kind. Nothing is written when sealing fails or the
// restore key cannot be opened.
void RegistryStore::saveCredential(int32_t restoreId, const Credential& credential) {
    Key restore(openRestoreKey(restoreId));
    if (!restore)
        return;
    const std::string sealed = protectValue(credential.text);
    if (!sealed.empty())
        writeBinary(restore.get(), credential.kind == Credential::TOKEN ? L"token" : L"pass", sealed);
}

std::optional<RegistryStore::Credential> RegistryStore::loadCredential(int32_t restoreId) {
    Key restore(openRestoreKey(restoreId));
    if (!restore)
        return std::nullopt;
    Credential credential;
    // "pass" is tried first and "token" only when it is missing. When "pass" is found, kind stays
    // at the Credential default.
    std::optional<std::string> sealed = readBinary(restore.get(), L"pass");
    if (!sealed) {
        sealed = readBinary(restore.get(), L"token");
        credential.kind = Credential::TOKEN;
    }
    if (!sealed)
        return std::nullopt;
    std::optional<std::string> plain = unprotectValue(*sealed);
    if (!plain) {
        QUARNEL_LOG_ERROR(g_log) << "The stored " << (credential.kind == Credential::TOKEN ? "token" : "password")
                                 << " of restore " << restoreId << " cannot be opened; it is skipped";
        return std::nullopt;
    }
    // Cuts the text at the first NUL, so trailing terminators that were sealed with it are
    // dropped.
    credential.text = plain->substr(0, plain->find('\0'));
    return credential;
}

void RegistryStore::addKey(int32_t restoreId, const Corvath::KeyManager::UserKeyList::value_type& key) {
    Key keys(openKeysKey(restoreId));
    if (!keys)
        return;
    DWORD count = 0;
    if (RegQueryInfoKeyW(keys.get(), nullptr, nullptr, nullptr, &count, nullptr, nullptr, nullptr, nullptr,
                         nullptr, nullptr, nullptr) != ERROR_SUCCESS)
        return;
    HKEY created = nullptr;
    // Names the new entry by the current number of subkeys: entries "0", "1" and "2" give "3".
    if (RegCreateKeyW(keys.get(), number(count).c_str(), &created) != ERROR_SUCCESS)
        return;
    Key entry(created);
    writeKey(entry.get(), key);
}

void RegistryStore::saveKeys(int32_t restoreId, const Corvath::KeyManager::UserKeyList& userKeys) {
    Key keys(openKeysKey(restoreId));
    if (!keys)
        return;
    // Writes entries "0" to "n-1" over whatever they held; any entries numbered n or higher are
    // left as they are.
    for (size_t i = 0; i < userKeys.size(); ++i) {
        Key entry(openOrCreate(keys.get(), number(int64_t(i))));
        if (entry)
            writeKey(entry.get(), userKeys[i]);
    }
}

Corvath::KeyManager::UserKeyList RegistryStore::loadKeys(int32_t restoreId) {
    Corvath::KeyManager::UserKeyList result;
    Key keys(openKeysKey(restoreId));
    if (!keys)
        return result;
    DWORD count = 0;
    if (RegQueryInfoKeyW(keys.get(), nullptr, nullptr, nullptr, &count, nullptr, nullptr, nullptr, nullptr,
                         nullptr, nullptr, nullptr) != ERROR_SUCCESS)
        return result;
    // An entry that cannot be enumerated, opened or unsealed is skipped, so the result may hold
    // fewer keys than the count.
    for (DWORD i = 0; i < count; ++i) {
        wchar_t name[260];
        if (RegEnumKeyW(keys.get(), i, name, 260) != ERROR_SUCCESS)
            continue;
        HKEY opened = nullptr;
        if (RegOpenKeyExW(keys.get(), name, 0, kAccess, &opened) != ERROR_SUCCESS)
            continue;
        Key entry(opened);
        DWORD kind = 0;
        const bool hasKind = readDword(entry.get(), L"type", kind);
        const std::optional<std::string> sealed = readBinary(entry.get(), L"val");
        std::optional<std::string> material = sealed ? unprotectValue(*sealed) : std::nullopt;
        if (!hasKind || !material) {
            QUARNEL_LOG_ERROR(g_log) << "User key " << Quarnel::toUtf8(name) << " of restore " << restoreId
                                     << " cannot be read or opened; it is skipped";
            continue;
        }
        // Only the low byte of the stored type is kept as the key's kind.
        result.emplace_back(static_cast<int>(kind & 0xFF), std::move(*material));
    }
    return result;
}

bool RegistryStore::verifyHostname() { return readFlag(L"ssl.verifyhostname"); }

bool RegistryStore::verifyPeerCertificate() { return readFlag(L"ssl.verifypeercertificate"); }

// The storage service URL from "thost", else the default, with a scheme added by completeUrl.
std::wstring RegistryStore::storageHost(const std::wstring& defaultUrl) {
    return hostOverride(L"thost", "thost", defaultUrl);
}

// The account service URL from "bhost", completed the same way.
std::wstring RegistryStore::accountHost(const std::wstring& defaultUrl) {
    return hostOverride(L"bhost", "bhost", defaultUrl);
}

std::optional<std::string> RegistryStore::partSignatureSecret() {
    // Two first uses at once would each make a secret, and one of them would sign with a lost one.
    static std::mutex making;
    std::lock_guard<std::mutex> guard(making);
    Key product(openProductKey());
    if (!product)
        return std::nullopt;
    // A stored secret is reused only when it unseals to exactly 32 bytes; otherwise a new one is
    // made and the stored value is overwritten.
    if (std::optional<std::string> sealed = readBinary(product.get(), L"partsig"))
        if (std::optional<std::string> secret = unprotectValue(*sealed))
            if (secret->size() == kPartSignatureSecretSize)
                return secret;
    std::string secret(kPartSignatureSecretSize, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(secret.data()), int(secret.size())) != 1)
        return std::nullopt;
    const std::string sealed = protectValue(secret);
    // A new secret is returned only once it has been sealed and stored, so each later call can
    // read back the same one.
    if (sealed.empty() || !writeBinary(product.get(), L"partsig", sealed))
        return std::nullopt;
    return secret;
}

std::string RegistryStore::protectValue(const std::string& plain) {
    // The API takes a non-const pointer, but the input is only read.
    DATA_BLOB in{static_cast<DWORD>(plain.size()), reinterpret_cast<BYTE*>(const_cast<char*>(plain.data()))};
    DATA_BLOB out{0, nullptr};
    // Sealed for this user alone, whatever scope the flags could name.
    if (!CryptProtectData(&in, L"", nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) {
        QUARNEL_LOG_ERROR(g_cryptoLog) << "Failed to encrypt value with crypto" << GetLastError();
        return std::string();
    }
    // The output is copied before LocalFree releases the buffer the API allocated; an empty string
    // means failure to every caller.
    std::string sealed(reinterpret_cast<const char*>(out.pbData), out.cbData);
    LocalFree(out.pbData);
    return sealed;
}

std::optional<std::string> RegistryStore::unprotectValue(const std::string& sealed) {
    DATA_BLOB in{static_cast<DWORD>(sealed.size()), reinterpret_cast<BYTE*>(const_cast<char*>(sealed.data()))};
    DATA_BLOB out{0, nullptr};
    // Fails for data sealed by another user or tampered with, and for data that is not sealed at
    // all; callers then skip the value.
    if (!CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) {
        QUARNEL_LOG_ERROR(g_cryptoLog) << "Failed to decrypt value with crypto: " << GetLastError();
        return std::nullopt;
    }
    std::string plain(reinterpret_cast<const char*>(out.pbData), out.cbData);
    LocalFree(out.pbData);
    return plain;
}

}  // namespace Ulvo
