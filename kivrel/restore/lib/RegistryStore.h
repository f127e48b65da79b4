#pragma once
// The program's persistent settings and, per stored restore, the credential and user keys needed to resume
// it after a restart, all under HKEY_CURRENT_USER\SOFTWARE\<string 186>:
//   "ssl.verifyhostname", "ssl.verifypeercertificate"  REG_DWORD; only 0 turns the check off
//   "thost", "bhost"                                   REG_SZ; the storage and account service base URLs
//   <restore id>\"pass" or "token"                     REG_BINARY; the protected UTF-8 password or token
//   <restore id>\keys\<n>\"type", "val"                REG_DWORD kind, REG_BINARY protected key material
//   "partsig"                                          REG_BINARY; the protected secret of part-key signatures
// Credentials and key material are sealed with CryptProtectData for the current user and never written in
// plain. A sealed value that cannot be opened (another user's, a lost key file, damage) is skipped with a
// log line, so that the user is asked again; it never reads as an empty password or key.
//
// Stateless: every operation opens the keys it needs and closes them. Any thread may call them; the
// registry serialises access. Key handles returned are the caller's to close (RegCloseKey).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "corvath/key_manager.h"
#include "platform/registry.h"

namespace Ulvo {

class RestoreModel;
class UserModel;
struct UserKeyHash;

class RegistryStore {
public:
    struct Credential {
        enum Kind { PASSWORD, TOKEN };
        Kind kind = PASSWORD;
        std::string text;  // UTF-8
    };

    // The program key, created when missing; null when it cannot be, or when the language module that
    // names it is not loaded (never the bare SOFTWARE key).
    static HKEY openProductKey();
    // The restore's key and its "keys" key, opened or created; null on failure.
    static HKEY openRestoreKey(int32_t restoreId);
    static HKEY openKeysKey(int32_t restoreId);
    // Deletes the sub-key with everything below it.
    static bool deleteKeyTree(HKEY parent, const std::wstring& name);
    static void deleteRestoreKey(int32_t restoreId);
    // For a restore whose partner and user are still there; nothing otherwise.
    static void deleteRestoreKey(const std::shared_ptr<RestoreModel>& restore);

    // Writes "pass" or "token" as the credential's kind says; the other value, when stored, stays.
    static void saveCredential(int32_t restoreId, const Credential& credential);
    // "pass" when stored, else "token"; none when neither is stored or the stored one cannot be opened.
    static std::optional<Credential> loadCredential(int32_t restoreId);

    // The same for a restore's user (nothing when the restore's partner or user is gone): the user's token
    // when it signed on with one and has no password, else the password; loading hands the credential to
    // the user (authenticate with its current name, or authenticateWithToken) and the keys to addUserKey.
    static void saveCredential(const std::shared_ptr<RestoreModel>& restore);
    static void loadCredential(const std::shared_ptr<RestoreModel>& restore);
    static void addKey(const std::shared_ptr<RestoreModel>& restore, const UserKeyHash& key);
    static void saveKeys(const std::shared_ptr<RestoreModel>& restore);
    static void loadKeys(const std::shared_ptr<RestoreModel>& restore);

    // Appends one key as the entry numbered by the count of existing entries.
    static void addKey(int32_t restoreId, const Corvath::KeyManager::UserKeyList::value_type& key);
    // Writes the keys as entries 0, 1, 2, ...; entries with higher numbers stay as they are.
    static void saveKeys(int32_t restoreId, const Corvath::KeyManager::UserKeyList& keys);
    // Every entry in enumeration order; an entry that cannot be read or opened is left out.
    static Corvath::KeyManager::UserKeyList loadKeys(int32_t restoreId);

    // True unless the switch is a REG_DWORD 0.
    static bool verifyHostname();
    static bool verifyPeerCertificate();

    // "thost" / "bhost" when set as REG_SZ, else the default; completed with "https://" when it names no
    // scheme. Plain http is kept only for a loopback host; any other becomes https (logged).
    static std::wstring storageHost(const std::wstring& defaultUrl);
    static std::wstring accountHost(const std::wstring& defaultUrl);

    // The user's secret behind the signatures of kept parts' keys ("partsig", 32 random bytes, sealed),
    // made and stored at first use; none when the store can neither give nor keep one.
    static std::optional<std::string> partSignatureSecret();

    // Sealing for the current user; empty on failure (logged on "restore:windowscrypto").
    static std::string protectValue(const std::string& plain);
    static std::optional<std::string> unprotectValue(const std::string& sealed);
};

}  // namespace Ulvo
