#pragma once
// The client library's key handling: turns the user's key material (passphrases, key files, key blobs,
// customer and escrowed keys) into the ordered list of key schedules that every decrypting component
// works from, finds the key that decrypts a file, and reads single-sign-on replies and launch data.
//
// Every operation is a static member working on its arguments only; all of them may run on any thread or
// fiber at once. Key material, keys, digests and blobs are byte strings. Logger: "corvath:keymanager".

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "corvath/key_schedule.h"
#include "corvath/url_fetch.h"
#include "quarnel/exception.h"

namespace Corvath {

// A key text that is empty (after the optional line-feed removal), or empty key data.
struct KeyEmptyException : virtual Quarnel::Exception {};
// An account encryption type other than 0, 1 and 17.
struct UnknownEncryptionTypeException : virtual Quarnel::Exception {};
// JSON text that is empty, malformed or not complete.
struct JSONParseException : virtual Quarnel::Exception {};
// The single-sign-on reply came with a status other than 200.
struct KvdAcquisitionException : virtual Quarnel::Exception {};

// The length of valid PKCS#7 padding at the end of the bytes (1 to block), or 0 when there is none.
size_t pkcsPaddingLength(const void* bytes, size_t length, size_t block);

// What the caller of the key trial knows of a file's plaintext. A key whose padding looks right is taken
// only when it agrees with every check given here.
struct PlaintextCheck {
    uint64_t size = ~0ull;  // all ones: unknown
    std::string sha1;       // the 20-byte digest; empty: unknown
};

class KeyManager {
public:
    enum EncryptionKeyType : int32_t { AES = 0, BLOWFISH = 1 };

    // One entry of the key list. Copies share the schedules, which live as long as any copy.
    struct EncryptionKey {
        EncryptionKeyType type = AES;
        std::shared_ptr<const BlowfishSchedule> blowfish;  // Blowfish entries only
        std::shared_ptr<const AESSchedule> aesDecrypt;     // AES entries only
        std::shared_ptr<const AESSchedule> aesEncrypt;     // AES entries only
        // The 64-byte key name, or "ULVO_GENERIC_KEY" for the generic key.
        std::string name;
    };
    using EncryptionKeys = std::vector<EncryptionKey>;

    // The user's keys as (kind, key material): kind 3 bytes used unchanged, 1 a text form, 0 a text form
    // cut before its first 0x1A, 2 the 8-bit form of a key text.
    using UserKeyList = std::vector<std::pair<int, std::string>>;

    // What opening a key blob gave.
    class KeyBlob {
    public:
        KeyBlob() = default;

        const std::optional<std::string>& iv() const { return m_iv; }
        const std::optional<std::string>& digest() const { return m_digest; }
        // The decrypted key, or an empty string when the blob did not decrypt.
        std::string key() const { return m_key.value_or(std::string()); }
        // The length of the encrypted part, or of the key once decrypted.
        uint64_t size() const { return m_size; }
        bool decrypted() const { return m_decrypted; }

    private:
        friend class KeyManager;
        std::optional<std::string> m_iv;
        std::optional<std::string> m_digest;
        std::optional<std::string> m_key;
        uint64_t m_size = 0;
        bool m_decrypted = false;
    };

    using PlaintextCheck = Corvath::PlaintextCheck;

    // --- The key list ---

    // Appends the key list for an account encryption type (0: the generic key alone; 1: Blowfish keys of
    // the user's keys; 17: AES, then Blowfish keys), the generic key last. When the generic key was not
    // supplied, types 1 and 17 leave it out; MissingBuiltinKeyException (nothing appended) only where it is
    // needed: type 0, or no user key gave an entry. UnknownEncryptionTypeException for another type.
    static void makeEncryptionKeys(int type, const UserKeyList& userKeys, EncryptionKeys& out);
    // Sets up the requested schedule (one per call) from up to 56 bytes of material; AES needs 32. The
    // encrypt flag chooses the AES schedule's direction. False when nothing was set up.
    static bool setupKey(bool encrypt, BlowfishSchedule* blowfish, AESSchedule* aes, std::string material);
    // SHA-512 of SHA-512 of the type's decimal text followed by the whole material: 64 raw bytes.
    static std::string keyName(int type, const std::string& material);
    static void setupGenericKey(BlowfishSchedule* schedule);
    static void appendGenericKey(std::string& bytes);
    // The pairs of one kind, in their order.
    static UserKeyList filterKeys(UserKeyList list, int kind);

    // --- Key texts and key files ---

    // Assigns each wanted form of a key text (null: not wanted): the digest form (the first 56 bytes of
    // SHA-512(SHA-512(text))), the wide form (UTF-16LE, folded to 56 bytes), the wide form cut before its
    // first byte 0x1A, and the byte form (folded to 56 bytes). Throws KeyEmptyException for a text that is
    // empty after removing line feeds (when asked to), Quarnel::InvalidUnicodeException when a wide form
    // is wanted of text that is not UTF-8.
    static void compressUserKey(const std::string& text, std::string* digest, std::string* wide,
                                std::string* cutWide, std::string* bytes, bool removeLineFeeds);
    // Every key candidate of key data: a key blob, a "ULVOKEY3" key file, or a key text.
    static UserKeyList parseKeyData(const std::string& data);
    // parseKeyData of readKeyFile. The path is one the user chose.
    static UserKeyList loadKeyFile(const std::string& path);
    // The first 4,096 bytes of an existing file.
    static std::string readKeyFile(const std::string& path);

    // --- Key blobs, customer keys and the key trial ---

    // Opens a key blob (IV, SHA-1 of the key, the key encrypted with Blowfish-CBC) with the built-in blob
    // keys in order. Never throws for bad input.
    static KeyBlob decryptKeyBlob(const void* bytes, size_t length);
    // Fetches and opens the customer key blob at a location the account service named. Only an https
    // address is accepted; anything else, and every failure, gives an undecrypted blob.
    static KeyBlob loadCustomerKey(const UrlFetcher& fetch, const std::string& location);
    // Opens a customer key blob from a file the user chose; failures give an undecrypted blob.
    static KeyBlob loadCustomerKeyFile(const std::string& path);
    // The key trial: finds the first key under which the file's last sector ends in valid padding (and
    // that passes the caller's checks), and replaces the file with its plaintext under that key. With
    // reEncrypt the file holds what deciphering with keys[current] gave, which is undone first. The
    // plaintext is written to a new file beside the original, which is replaced only when everything
    // succeeded: a failure, or no key at all (-1), leaves the original as it was. Returns the key's index.
    static int reDecryptFile(const std::string& path, int current, EncryptionKeys keys, bool reEncrypt,
                             const PlaintextCheck& check = PlaintextCheck());

    // --- Single-sign-on replies and launch data ---

    // A complete JSON object's members, name to the printed text of the value without its quotes;
    // members with an empty name or a null value are left out. Throws JSONParseException for empty,
    // malformed or incomplete text and std::bad_variant_access when the root is not an object.
    static std::map<std::string, std::string> parseJSONData(const std::string& text);
    // parseJSONData of a launch file, with "auth" decoded from Base64 broken into lines.
    static std::map<std::string, std::string> parseAuthData(const std::string& text);
    // Fetches and reads the single-sign-on reply; an error-code reply gives {"VantryError": "ZOAU0001"}.
    static std::map<std::string, std::string> getSSOTokenFromUrl(const UrlFetcher& fetch, const std::string& url);
};

}  // namespace Corvath
