/*
 * Each read or write goes to the parent first, and only the count the parent reports is hashed, so
 * a short transfer hashes just what moved, in order. Three digests plug in through updateHash and
 * hash: CRC-32 from zlib, SHA-0 from the sha0 functions, and any OpenSSL EVP digest. hash
 * finalises a copy of the state, which is why hashing can continue afterwards.
 */
#include "quarnel/streams/hash.h"

#include <zlib.h>

#include <algorithm>
#include <stdexcept>

#include "quarnel/exception.h"

namespace Quarnel {

size_t HashStream::read(void *buffer, size_t len) {
    size_t n = parent()->read(buffer, len);
    updateHash(buffer, n);
    return n;
}

// Reads into a fresh Buffer so that the n arrived bytes are hashed before any other content of the
// caller's buffer can mix in, then copies them over.
size_t HashStream::read(Buffer &buffer, size_t len) {
    Buffer arrived;
    size_t n = parent()->read(arrived, len);
    arrived.visit([this](const void *data, size_t size) { updateHash(data, size); }, n);
    buffer.copyIn(arrived, n);
    return n;
}

size_t HashStream::write(const void *buffer, size_t len) {
    size_t n = parent()->write(buffer, len);
    updateHash(buffer, n);
    return n;
}

size_t HashStream::write(const Buffer &buffer, size_t len) {
    size_t n = parent()->write(buffer, len);
    // Hashes the first n bytes of the caller's buffer, the ones the parent reported as written.
    buffer.visit([this](const void *data, size_t size) { updateHash(data, size); }, n);
    return n;
}

std::string HashStream::hash() {
    // Sized by hashSize, so the string holds exactly one full digest.
    std::string result(hashSize(), '\0');
    hash(result.data(), result.size());
    return result;
}

void CRC32Stream::hash(void *result, size_t len) {
    uint32_t crc = value();
    // Most significant byte first: 0xCBF43926 gives CB F4 39 26; a len below 4 keeps only the
    // leading bytes.
    unsigned char bytes[4] = {static_cast<unsigned char>(crc >> 24), static_cast<unsigned char>(crc >> 16),
                              static_cast<unsigned char>(crc >> 8), static_cast<unsigned char>(crc)};
    std::copy_n(bytes, std::min<size_t>(len, 4), static_cast<unsigned char *>(result));
}

void CRC32Stream::updateHash(const void *data, size_t len) {
    // zlib's crc32 works on the finished value, the register's complement.
    m_register = static_cast<uint32_t>(crc32_z(value(), static_cast<const Bytef *>(data), len)) ^ 0xFFFFFFFFu;
}

_HashStream<1>::_HashStream(Stream::ptr parent) : HashStream(std::move(parent)) { sha0Init(m_context); }

void _HashStream<1>::hash(void *result, size_t len) {
    // Finalises a copy, so m_context keeps accepting data after the digest is taken.
    Sha0Context copy = m_context;
    unsigned char digest[SHA0_DIGEST_LENGTH];
    sha0Final(copy, digest);
    std::copy_n(digest, std::min(len, sizeof(digest)), static_cast<unsigned char *>(result));
}

// The raw bytes of the context structure.
Buffer _HashStream<1>::state() { return Buffer(&m_context, sizeof(m_context)); }

void _HashStream<1>::reset() { sha0Init(m_context); }

void _HashStream<1>::updateHash(const void *data, size_t len) { sha0Update(m_context, data, len); }

EVPHashStream::EVPHashStream(Stream::ptr parent, const EVP_MD *digest)
    : HashStream(std::move(parent)), m_digest(digest), m_context(EVP_MD_CTX_new()) {
    // EVP_MD_CTX_new fails only for lack of memory, hence bad_alloc.
    if (!m_context)
        QUARNEL_THROW(std::bad_alloc());
    reset();
}

void EVPHashStream::hash(void *result, size_t len) {
    std::unique_ptr<EVP_MD_CTX, ContextDeleter> copy(EVP_MD_CTX_new());
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    // Any failure while copying or finalising throws; the digest size comes from
    // EVP_DigestFinal_ex.
    if (!copy || !EVP_MD_CTX_copy_ex(copy.get(), m_context.get()) || !EVP_DigestFinal_ex(copy.get(), digest, &size))
        QUARNEL_THROW(std::runtime_error("digest failed"));
    std::copy_n(digest, std::min<size_t>(len, size), static_cast<unsigned char *>(result));
}

size_t EVPHashStream::hashSize() { return static_cast<size_t>(EVP_MD_get_size(m_digest)); }

void EVPHashStream::reset() {
    if (!EVP_DigestInit_ex(m_context.get(), m_digest, nullptr))
        QUARNEL_THROW(std::runtime_error("digest initialisation failed"));
}

void EVPHashStream::updateHash(const void *data, size_t len) {
    // An empty update skips OpenSSL entirely.
    if (len && !EVP_DigestUpdate(m_context.get(), data, len))
        QUARNEL_THROW(std::runtime_error("digest update failed"));
}

}  // namespace Quarnel
