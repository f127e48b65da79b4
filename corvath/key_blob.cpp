// Key blobs and customer keys.

#include <openssl/err.h>
#include <openssl/evp.h>

#include <atomic>
#include <climits>
#include <vector>

#include "corvath/builtin_keys.h"
#include "corvath/capped_read.h"
#include "corvath/key_manager.h"
#include "quarnel/log.h"
#include "quarnel/openssl_exception.h"
#include "quarnel/streams/file.h"
#include "quarnel/string.h"

namespace Corvath {

namespace {

Quarnel::Logger::ptr g_log = Quarnel::Logger::lookup("corvath:keymanager");

// The header is an 8-byte IV, one Blowfish block, followed by the 20-byte SHA-1 digest of the key.
constexpr size_t kIvSize = 8;
constexpr size_t kDigestSize = 20;
constexpr size_t kHeaderSize = kIvSize + kDigestSize;
// The 28 header bytes plus 16 bytes, two Blowfish blocks, of ciphertext.
constexpr size_t kMinimumBlobSize = 44;

const char kHttpsScheme[] = "https://";

// The bytes that Blowfish-CBC deciphering under the key produced (update and final step); false when
// OpenSSL refused the set-up or the update.
bool decipherBlob(const std::string& key, const unsigned char* iv, const unsigned char* in, size_t length,
                  std::string& plain) {
    // Keeps the length plus the 8 spare bytes within int, the length type OpenSSL takes.
    if (length > static_cast<size_t>(INT_MAX) - 8)
        return false;
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    if (!context)
        return false;
    // One block of room beyond the input for what the update step may write.
    std::vector<unsigned char> out(length + 8);
    int updated = 0, finished = 0;
    bool ok = EVP_DecryptInit_ex(context, EVP_bf_cbc(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                                 iv) &&
              EVP_DecryptUpdate(context, out.data(), &updated, in, static_cast<int>(length));
    // A padding failure in the final step only leaves fewer bytes; the digest decides.
    if (ok && !EVP_DecryptFinal_ex(context, out.data() + updated, &finished))
        finished = 0;
    EVP_CIPHER_CTX_free(context);
    ERR_clear_error();
    if (ok)
        plain.assign(reinterpret_cast<const char*>(out.data()), static_cast<size_t>(updated + finished));
    // The buffer is wiped whether or not deciphering worked, since it may hold key bytes.
    OPENSSL_cleanse(out.data(), out.size());
    return ok;
}

void warnNoBlobKeysOnce() {
    // exchange lets only the first caller, on any thread, log the warning.
    static std::atomic<bool> warned{false};
    if (!warned.exchange(true))
        QUARNEL_LOG_WARN(g_log) << "No built-in blob keys are configured; key blobs cannot be opened";
}

// A key blob is a key of at most a few hundred bytes behind 28 bytes of IV and digest.
constexpr size_t kMostBlobSize = 65536;

}  // namespace

size_t pkcsPaddingLength(const void* bytes, size_t length, size_t block) {
    // Example: block 8 ending in 03 03 03 gives 3; a last byte of 0 or above 8, a differing byte
    // among the padding, or fewer than 8 bytes gives 0.
    if (length < block || block == 0)
        return 0;
    const auto* data = static_cast<const unsigned char*>(bytes);
    size_t padding = data[length - 1];
    if (padding == 0 || padding > block)
        return 0;
    for (size_t i = length - padding; i < length - 1; ++i)
        if (data[i] != padding)
            return 0;
    return padding;
}

KeyManager::KeyBlob KeyManager::decryptKeyBlob(const void* bytes, size_t length) {
    KeyBlob blob;
    if (!bytes || length < kMinimumBlobSize)
        return blob;
    const auto* data = static_cast<const unsigned char*>(bytes);
    blob.m_iv = std::string(reinterpret_cast<const char*>(data), kIvSize);
    blob.m_digest = std::string(reinterpret_cast<const char*>(data + kIvSize), kDigestSize);
    // Until a key decrypts the blob, size is the ciphertext length: a 60-byte blob gives 32.
    blob.m_size = length - kHeaderSize;
    std::shared_ptr<const BuiltinKeys::Values> builtin = BuiltinKeys::get();
    if (builtin->blobKeys.empty())
        warnNoBlobKeysOnce();
    // Keys are tried in order; the first whose plaintext matches the stored SHA-1 digest wins.
    // Example: 32 ciphertext bytes give 24 from the update step and up to 8 from the final one, so
    // with bad padding only the 24 are hashed.
    for (const std::string& key : builtin->blobKeys) {
        std::string plain;
        if (!decipherBlob(key, data, data + kHeaderSize, length - kHeaderSize, plain))
            break;
        if (Quarnel::sha1Digest(plain) == *blob.m_digest) {
            blob.m_size = plain.size();
            blob.m_key = std::move(plain);
            blob.m_decrypted = true;
            break;
        }
        // A wrong key's plaintext is wiped before the next try.
        OPENSSL_cleanse(plain.data(), plain.size());
    }
    return blob;
}

KeyManager::KeyBlob KeyManager::loadCustomerKey(const UrlFetcher& fetch, const std::string& location) {
    // The location comes from the service: only a web address that the fetch protects with TLS is used,
    // never plain http and never a path on this machine.
    if (location.compare(0, sizeof kHttpsScheme - 1, kHttpsScheme) != 0) {
        QUARNEL_LOG_ERROR(g_log) << "Could not load customer key from url: only https addresses are accepted";
        return KeyBlob();
    }
    std::string content;
    try {
        UrlResponse response = fetch(location);
        // Any status other than 200 gives an undecrypted blob without logging.
        if (response.status != 200)
            return KeyBlob();
        // Without a body the content stays empty, which decryptKeyBlob turns into an undecrypted
        // blob since it is under 44 bytes.
        if (response.body)
            content = readCapped(*response.body, kMostBlobSize);
    } catch (const Quarnel::Exception&) {
        QUARNEL_LOG_ERROR(g_log) << "Could not load customer key from url";
        return KeyBlob();
    } catch (const Quarnel::OpenSSLException&) {
        QUARNEL_LOG_ERROR(g_log) << "Could not load customer key from url";
        return KeyBlob();
    }
    return decryptKeyBlob(content.data(), content.size());
}

KeyManager::KeyBlob KeyManager::loadCustomerKeyFile(const std::string& path) {
    std::string content;
    try {
        Quarnel::FileStream file(path, Quarnel::FileStream::READ, Quarnel::FileStream::OPEN_EXISTING);
        content = readCapped(file, kMostBlobSize);
    } catch (const Quarnel::Exception&) {
        QUARNEL_LOG_ERROR(g_log) << "Could not load customer key from file";
        return KeyBlob();
    }
    // A file shorter than 44 bytes is not an error here: it gives an undecrypted blob.
    return decryptKeyBlob(content.data(), content.size());
}

}  // namespace Corvath
