/*
 * Derives the per-key signature as an HMAC-SHA-512 of the key name. The secret comes from the
 * registry store when it has one. Otherwise it is a random secret made once per process, so
 * signatures made with it match only within the same run.
 */
#include "kivrel/restore/lib/KeySignature.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <optional>

#include "kivrel/restore/lib/RegistryStore.h"
#include "quarnel/log.h"

namespace Ulvo {

static Quarnel::Logger::ptr g_log = Quarnel::Logger::lookup("restore:keysignature");

// When the store can neither give nor keep a secret, one of this run: its parts resume in this run only.
static const std::string& runSecret() {
    // The lambda runs once, on the first call, because a function-local static is initialized only
    // once. Every later fallback call in the process gets the same bytes.
    static const std::string secret = [] {
        std::string bytes(32, '\0');
        if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), int(bytes.size())) != 1)
            QUARNEL_LOG_ERROR(g_log) << "no random bytes for the part signatures";
        return bytes;
    }();
    return secret;
}

std::string keySignature(const std::string& keyName) {
    // An empty name means no key, so the store is not consulted.
    if (keyName.empty()) return std::string();
    // The store is asked on every call, so the warning below repeats for each signature made
    // without a stored secret.
    std::optional<std::string> secret = RegistryStore::partSignatureSecret();
    if (!secret) {
        QUARNEL_LOG_WARN(g_log) << "no stored secret for the part signatures; kept parts resume in this run only";
        secret = runSecret();
    }
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // A failed HMAC yields the empty string, the same result as for no key.
    if (!HMAC(EVP_sha512(), secret->data(), int(secret->size()), reinterpret_cast<const unsigned char*>(keyName.data()),
              keyName.size(), mac, &length))
        return std::string();
    // Returns raw binary, not hex: 64 bytes for SHA-512.
    return std::string(reinterpret_cast<const char*>(mac), length);
}

}  // namespace Ulvo
