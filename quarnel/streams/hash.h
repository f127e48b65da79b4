#pragma once
// Filter streams that let bytes pass unchanged and feed every byte that really passed (read or accepted by
// the parent), in order, into a digest. Taking the digest does not end it: hashing may go on.

#include <openssl/evp.h>

#include <memory>
#include <string>

#include "quarnel/streams/filter.h"
#include "quarnel/streams/sha0.h"

namespace Quarnel {

class HashStream : public FilterStream {
public:
    // The stream owns its parent.
    explicit HashStream(Stream::ptr parent) : FilterStream(std::move(parent), true) {}

    bool supportsSeek() override { return false; }
    bool supportsTell() override { return false; }
    bool supportsTruncate() override { return false; }
    bool supportsUnread() override { return false; }
    long long seek(long long offset, Anchor anchor = BEGIN) override { return Stream::seek(offset, anchor); }
    void truncate(long long size) override { Stream::truncate(size); }
    void unread(const Buffer &buffer, size_t len = ~size_t(0)) override { Stream::unread(buffer, len); }

    size_t read(void *buffer, size_t len) override;
    size_t read(Buffer &buffer, size_t len) override;
    size_t write(const void *buffer, size_t len) override;
    size_t write(const Buffer &buffer, size_t len) override;

    // Writes the hashSize() bytes of the digest of everything so far into result.
    virtual void hash(void *result, size_t len) = 0;
    std::string hash();
    virtual size_t hashSize() = 0;
    // A copy of the running state.
    virtual Buffer state() = 0;
    virtual void reset() = 0;
    virtual void updateHash(const void *data, size_t len) = 0;
};

// The reflected CRC-32 of IEEE 802.3 (as zlib computes it); the digest is the value's 4 bytes, most
// significant first.
class CRC32Stream : public HashStream {
public:
    explicit CRC32Stream(Stream::ptr parent) : HashStream(std::move(parent)) {}

    // The CRC-32 of everything so far.
    uint32_t value() const { return m_register ^ 0xFFFFFFFFu; }

    using HashStream::hash;
    void hash(void *result, size_t len) override;
    size_t hashSize() override { return 4; }
    Buffer state() override { return Buffer(); }
    void reset() override { m_register = 0xFFFFFFFFu; }
    void updateHash(const void *data, size_t len) override;

private:
    uint32_t m_register = 0xFFFFFFFFu;
};

// Digest streams by algorithm number; 1 is SHA-0, the digest of storage object identifiers.
template <int Algorithm>
class _HashStream;

template <>
class _HashStream<1> : public HashStream {
public:
    explicit _HashStream(Stream::ptr parent);

    using HashStream::hash;
    void hash(void *result, size_t len) override;
    size_t hashSize() override { return SHA0_DIGEST_LENGTH; }
    // The 96 bytes of the running context.
    Buffer state() override;
    void reset() override;
    void updateHash(const void *data, size_t len) override;

private:
    Sha0Context m_context;
};

// A digest of OpenSSL's (MD5, SHA-1, SHA-512 and the like).
class EVPHashStream : public HashStream {
public:
    EVPHashStream(Stream::ptr parent, const EVP_MD *digest);

    using HashStream::hash;
    void hash(void *result, size_t len) override;
    size_t hashSize() override;
    // OpenSSL keeps its running state opaque: empty.
    Buffer state() override { return Buffer(); }
    void reset() override;
    void updateHash(const void *data, size_t len) override;

private:
    struct ContextDeleter {
        void operator()(EVP_MD_CTX *ctx) const { EVP_MD_CTX_free(ctx); }
    };
    const EVP_MD *m_digest;
    std::unique_ptr<EVP_MD_CTX, ContextDeleter> m_context;
};

class MD5Stream : public EVPHashStream {
public:
    explicit MD5Stream(Stream::ptr parent) : EVPHashStream(std::move(parent), EVP_md5()) {}
};

class SHA1Stream : public EVPHashStream {
public:
    explicit SHA1Stream(Stream::ptr parent) : EVPHashStream(std::move(parent), EVP_sha1()) {}
};

class SHA512Stream : public EVPHashStream {
public:
    explicit SHA512Stream(Stream::ptr parent) : EVPHashStream(std::move(parent), EVP_sha512()) {}
};

}  // namespace Quarnel
