#pragma once
// Key schedules of the two block ciphers of stored data, and the block routines over them.
//
// A schedule is an OpenSSL cipher context set up once with its key; it is never used directly: every
// call works on a copy of it that belongs to the calling thread, so one schedule serves any number of
// threads at once. Blowfish comes from
// OpenSSL's "legacy" provider, which must be loaded (Quarnel::loadOpenSSLProviders) before a schedule is
// set up. A schedule is read-only once set.

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace Corvath {

// Blowfish with a key of 1 to 56 bytes, in ECB mode, both directions.
class BlowfishSchedule {
public:
    BlowfishSchedule() = default;
    BlowfishSchedule(const BlowfishSchedule& other);
    BlowfishSchedule& operator=(const BlowfishSchedule&) = delete;
    ~BlowfishSchedule();

    // False (and nothing set) for a key that is empty, longer than 56 bytes or refused by OpenSSL.
    bool set(const std::string& key);
    bool isSet() const { return m_encrypt != nullptr; }

    // Enciphers or deciphers whole 8-byte blocks, each on its own; in and out may be the same memory.
    void blocks(bool encrypt, const void* in, void* out, size_t length) const;

private:
    EVP_CIPHER_CTX* m_encrypt = nullptr;
    EVP_CIPHER_CTX* m_decrypt = nullptr;
    uint64_t m_encryptId = 0;  // tell the threads' copies apart
    uint64_t m_decryptId = 0;
};

// AES-256 in CBC mode for one direction, restarted at every 4,096-byte sector with the sector's IV: eight
// zero bytes, then the sector number as a big-endian 64-bit integer.
class AESSchedule {
public:
    AESSchedule() = default;
    AESSchedule(const AESSchedule& other);
    AESSchedule& operator=(const AESSchedule&) = delete;
    ~AESSchedule();

    // Takes the first 32 bytes of the key; false (and nothing set) for a shorter key or a refusal.
    bool set(bool encrypt, const std::string& key);
    bool isSet() const { return m_context != nullptr; }
    bool encrypting() const { return m_encrypting; }

    // Whole 16-byte blocks from a sector boundary on; the last sector may be shorter than 4,096 bytes.
    void sectors(const void* in, void* out, size_t length, uint64_t firstSector) const;

private:
    EVP_CIPHER_CTX* m_context = nullptr;
    uint64_t m_id = 0;
    bool m_encrypting = false;
};

constexpr size_t kSectorSize = 4096;

// The two block routines of the ciphertext layout; lengths are whole blocks (8 and 16 bytes).
void blowfishBlocks(bool encrypt, const void* in, void* out, size_t length, const BlowfishSchedule& schedule);
// The schedule's direction must be the one asked for.
void aesSectors(bool encrypt, const void* in, void* out, size_t length, const AESSchedule& schedule,
                uint64_t firstSector);

}  // namespace Corvath
