/*
 * Wraps OpenSSL cipher contexts as key schedules: Blowfish-ECB for both directions and AES-256-CBC
 * for one, each with padding off, so callers pass whole blocks. set builds the new contexts first
 * and swaps them in only when all were accepted, giving each a fresh id. Every cipher call goes
 * through threadCopy, which hands the calling thread its own copy of the keyed context, cached
 * under that id, so cipher calls only ever read a schedule's own contexts. AES works sector by
 * sector, starting each sector's CBC chain from an IV made of the sector's number.
 */
#include "corvath/key_schedule.h"

#include <openssl/err.h>

#include <algorithm>
#include <atomic>
#include <stdexcept>

#include "quarnel/exception.h"
#include "quarnel/openssl_exception.h"

namespace Corvath {

namespace {

// Every call works on a copy of the schedule. The copies are kept per thread, for the few schedules a
// thread used last, since a copy costs about as much as deciphering a sector; a schedule is told by an id
// that is never reused, so a cached copy cannot outlive its key unnoticed.
class ContextCache {
public:
    ContextCache() = default;
    ContextCache(const ContextCache&) = delete;
    ContextCache& operator=(const ContextCache&) = delete;
    ~ContextCache() {
        for (Entry& entry : m_entries)
            EVP_CIPHER_CTX_free(entry.context);
    }

    // The thread's copy of the schedule, valid until the thread's next call of this.
    EVP_CIPHER_CTX* copyOf(uint64_t id, const EVP_CIPHER_CTX* schedule) {
        // Ids start at 1, so an empty slot's id of 0 never matches.
        for (Entry& entry : m_entries)
            if (entry.id == id)
                return entry.context;
        // Round robin: with m_next at 5 the copy goes to slot 1, so a fifth schedule evicts the
        // first one loaded, however recently that one was used.
        Entry& entry = m_entries[m_next++ % kEntries];
        // Cleared first, so a copy that throws leaves a slot that no id matches rather than a
        // half-made copy under the old id.
        entry.id = 0;
        if (!entry.context)
            entry.context = EVP_CIPHER_CTX_new();
        if (!entry.context || !EVP_CIPHER_CTX_copy(entry.context, schedule))
            QUARNEL_THROW(Quarnel::OpenSSLException());
        entry.id = id;
        return entry.context;
    }

private:
    static constexpr size_t kEntries = 4;
    struct Entry {
        uint64_t id = 0;
        EVP_CIPHER_CTX* context = nullptr;
    };
    Entry m_entries[kEntries];
    size_t m_next = 0;
};

EVP_CIPHER_CTX* threadCopy(uint64_t id, const EVP_CIPHER_CTX* schedule) {
    thread_local ContextCache cache;
    return cache.copyOf(id, schedule);
}

uint64_t newScheduleId() {
    // Pre-increment from 0: the first id is 1, and each call gets a new one.
    static std::atomic<uint64_t> last{0};
    return ++last;
}

EVP_CIPHER_CTX* duplicate(const EVP_CIPHER_CTX* context) {
    if (!context)
        return nullptr;
    EVP_CIPHER_CTX* copy = EVP_CIPHER_CTX_new();
    if (!copy || !EVP_CIPHER_CTX_copy(copy, context)) {
        EVP_CIPHER_CTX_free(copy);
        QUARNEL_THROW(Quarnel::OpenSSLException());
    }
    return copy;
}

// A context keyed for one direction, without padding; null when OpenSSL refuses the key.
EVP_CIPHER_CTX* keyed(const EVP_CIPHER* cipher, bool encrypt, const std::string& key, bool setKeyLength) {
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    if (!context)
        QUARNEL_THROW(Quarnel::OpenSSLException());
    const auto* bytes = reinterpret_cast<const unsigned char*>(key.data());
    // The cipher first, then the key length (Blowfish keys vary; the AES key is already cut to
    // 32), then the key.
    bool ok = EVP_CipherInit_ex2(context, cipher, nullptr, nullptr, encrypt, nullptr) &&
              (!setKeyLength || EVP_CIPHER_CTX_set_key_length(context, static_cast<int>(key.size()))) &&
              EVP_CipherInit_ex2(context, nullptr, bytes, nullptr, encrypt, nullptr) &&
              EVP_CIPHER_CTX_set_padding(context, 0);
    if (!ok) {
        EVP_CIPHER_CTX_free(context);
        ERR_clear_error();
        return nullptr;
    }
    return context;
}

void update(EVP_CIPHER_CTX* context, const unsigned char* in, unsigned char* out, size_t length) {
    // OpenSSL takes int lengths; sectors and chunks are far below that, but a caller's run need not be.
    const size_t kMaxPiece = size_t(1) << 30;
    while (length) {
        size_t piece = std::min(length, kMaxPiece);
        int written = 0;
        if (!EVP_CipherUpdate(context, out, &written, in, static_cast<int>(piece)))
            QUARNEL_THROW(Quarnel::OpenSSLException());
        in += piece;
        out += piece;
        length -= piece;
    }
}

}  // namespace

// Fresh ids keep the copy's cached thread copies apart from the original's.
BlowfishSchedule::BlowfishSchedule(const BlowfishSchedule& other)
    : m_encrypt(duplicate(other.m_encrypt)),
      m_decrypt(duplicate(other.m_decrypt)),
      m_encryptId(newScheduleId()),
      m_decryptId(newScheduleId()) {}

BlowfishSchedule::~BlowfishSchedule() {
    EVP_CIPHER_CTX_free(m_encrypt);
    EVP_CIPHER_CTX_free(m_decrypt);
}

bool BlowfishSchedule::set(const std::string& key) {
    if (key.empty() || key.size() > 56)
        return false;
    // Both directions are built before the old ones are freed, so a refused key leaves the
    // previous key in place.
    EVP_CIPHER_CTX* encrypt = keyed(EVP_bf_ecb(), true, key, true);
    EVP_CIPHER_CTX* decrypt = encrypt ? keyed(EVP_bf_ecb(), false, key, true) : nullptr;
    if (!decrypt) {
        EVP_CIPHER_CTX_free(encrypt);
        return false;
    }
    EVP_CIPHER_CTX_free(m_encrypt);
    EVP_CIPHER_CTX_free(m_decrypt);
    m_encrypt = encrypt;
    m_decrypt = decrypt;
    // New ids, so no thread goes on using a cached copy of the old key.
    m_encryptId = newScheduleId();
    m_decryptId = newScheduleId();
    return true;
}

void BlowfishSchedule::blocks(bool encrypt, const void* in, void* out, size_t length) const {
    QUARNEL_ASSERT(isSet() && length % 8 == 0);
    EVP_CIPHER_CTX* context = encrypt ? threadCopy(m_encryptId, m_encrypt) : threadCopy(m_decryptId, m_decrypt);
    update(context, static_cast<const unsigned char*>(in), static_cast<unsigned char*>(out), length);
}

AESSchedule::AESSchedule(const AESSchedule& other)
    : m_context(duplicate(other.m_context)), m_id(newScheduleId()), m_encrypting(other.m_encrypting) {}

AESSchedule::~AESSchedule() { EVP_CIPHER_CTX_free(m_context); }

bool AESSchedule::set(bool encrypt, const std::string& key) {
    if (key.size() < 32)
        return false;
    // Only the first 32 bytes of a longer key are used.
    EVP_CIPHER_CTX* context = keyed(EVP_aes_256_cbc(), encrypt, key.substr(0, 32), false);
    if (!context)
        return false;
    EVP_CIPHER_CTX_free(m_context);
    m_context = context;
    m_id = newScheduleId();
    m_encrypting = encrypt;
    return true;
}

void AESSchedule::sectors(const void* in, void* out, size_t length, uint64_t sector) const {
    QUARNEL_ASSERT(isSet() && length % 16 == 0);
    EVP_CIPHER_CTX* context = threadCopy(m_id, m_context);
    auto* from = static_cast<const unsigned char*>(in);
    auto* to = static_cast<unsigned char*>(out);
    while (length) {
        size_t piece = std::min(length, kSectorSize);
        // The sector number goes as 8 big-endian bytes into the IV's second half: sector 258 gives
        // byte 14 = 1 and byte 15 = 2, all others zero. Any sector can thus be deciphered alone.
        unsigned char iv[16] = {};
        for (int i = 0; i < 8; ++i)
            iv[15 - i] = static_cast<unsigned char>(sector >> (8 * i));
        // A null cipher and key with -1 keep the context's cipher, key and direction and reset
        // only the IV.
        if (!EVP_CipherInit_ex2(context, nullptr, nullptr, iv, -1, nullptr))
            QUARNEL_THROW(Quarnel::OpenSSLException());
        update(context, from, to, piece);
        from += piece;
        to += piece;
        length -= piece;
        ++sector;
    }
}

void blowfishBlocks(bool encrypt, const void* in, void* out, size_t length, const BlowfishSchedule& schedule) {
    schedule.blocks(encrypt, in, out, length);
}

void aesSectors(bool encrypt, const void* in, void* out, size_t length, const AESSchedule& schedule,
                uint64_t firstSector) {
    // The direction is fixed when the schedule is set; the flag must agree with it.
    QUARNEL_ASSERT(encrypt == schedule.encrypting());
    schedule.sectors(in, out, length, firstSector);
}

}  // namespace Corvath
