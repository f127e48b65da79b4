/*
 * Drives one EVP cipher context over a stream in one direction. Reads pull bytes from the parent
 * into m_work, process them into the caller's buffer or into m_ready, and add the final block once
 * a pass yields nothing. Writes process the caller's bytes into m_work and write them to the
 * parent, and close() adds the final block. m_ready also holds a generated IV waiting to go out,
 * or, on the write side, the IV bytes collected from the data. m_done marks the final block as
 * produced.
 */
#include "quarnel/streams/cipher.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <algorithm>
#include <stdexcept>

#include "quarnel/exception.h"

namespace Quarnel {

namespace {
// EVP counts in int: larger pieces go in several updates.
constexpr size_t MAX_UPDATE = 1 << 30;
}  // namespace

CryptoStream::CryptoStream(Stream::ptr parent, const EVP_CIPHER *cipher, const std::string &key,
                           const std::string &iv, Direction direction, Operation operation, bool own)
    : MutatingFilterStream(std::move(parent), own), m_iv(iv), m_direction(direction), m_operation(operation) {
    // A zero direction or operation is resolved here, so every later check sees READ or WRITE and
    // ENCRYPT or DECRYPT.
    if (m_direction == 0)
        m_direction = this->parent()->supportsWrite() ? WRITE : READ;
    if (m_operation == 0)
        m_operation = m_direction == WRITE ? ENCRYPT : DECRYPT;

    // Empties this thread's OpenSSL error queue, so it holds only what the calls below add.
    ERR_clear_error();
    m_ctx = EVP_CIPHER_CTX_new();
    if (!m_ctx)
        QUARNEL_THROW(OpenSSLException());
    // The context is freed by hand on any failure, because the destructor does not run for an
    // object whose constructor throws.
    try {
        const int encrypt = m_operation == ENCRYPT;
        // Three steps: pick the cipher and direction with no key, set the key length from the
        // key's size (it must be set before a key of non-default length is loaded), then load the
        // key, with -1 keeping the direction already chosen.
        if (!EVP_CipherInit_ex(m_ctx, cipher, nullptr, nullptr, nullptr, encrypt) ||
            !EVP_CIPHER_CTX_set_key_length(m_ctx, static_cast<int>(key.size())) ||
            !EVP_CipherInit_ex(m_ctx, nullptr, nullptr, reinterpret_cast<const unsigned char *>(key.data()),
                               nullptr, -1))
            QUARNEL_THROW(OpenSSLException());
        // A stream cipher reports a block size of 1. m_blockSize bounds the extra output that an
        // update or final call can add beyond its input.
        m_blockSize = static_cast<size_t>(EVP_CIPHER_CTX_get_block_size(m_ctx));
        const size_t ivLength = static_cast<size_t>(EVP_CIPHER_CTX_get_iv_length(m_ctx));
        if (!m_iv.empty()) {
            initIv();
        } else if (m_operation == ENCRYPT) {
            // When ivLength is 0 the generated IV is empty, so initIv does nothing and no bytes
            // are emitted ahead of the ciphertext.
            m_iv.resize(ivLength);
            if (ivLength && RAND_bytes(reinterpret_cast<unsigned char *>(m_iv.data()), int(ivLength)) != 1)
                QUARNEL_THROW(OpenSSLException());
            // The IV leaves the stream ahead of the ciphertext.
            m_ready.copyIn(m_iv);
            initIv();
        } else {
            m_ivPending = ivLength;
        }
    } catch (...) {
        EVP_CIPHER_CTX_free(m_ctx);
        throw;
    }
}

CryptoStream::~CryptoStream() { EVP_CIPHER_CTX_free(m_ctx); }

void CryptoStream::initIv() {
    if (m_iv.empty())
        return;
    if (m_iv.size() != static_cast<size_t>(EVP_CIPHER_CTX_get_iv_length(m_ctx)))
        QUARNEL_THROW(OpenSSLException("incorrect iv length"));
    if (!EVP_CipherInit_ex(m_ctx, nullptr, nullptr, nullptr, reinterpret_cast<const unsigned char *>(m_iv.data()),
                           -1))
        QUARNEL_THROW(OpenSSLException());
    // Cleared once loaded, so m_iv only ever holds an IV that the context has not yet received.
    m_iv.clear();
}

void CryptoStream::cipher(const Buffer &in, Buffer &out, size_t start, size_t end) {
    if (end == start)
        return;
    // Room for the whole range plus one block, since update output never exceeds the input plus a
    // block held over from earlier calls.
    iovec room = out.writeBuffer(end - start + m_blockSize, true);
    unsigned char *target = static_cast<unsigned char *>(room.iov_base);
    size_t produced = 0;
    size_t offset = 0;
    // readBuffers(end) covers bytes 0 to end, and from skips what lies before start. Example:
    // start 10 over spans of 8 and 8. The first span gives from 10, beyond its length, so it is
    // skipped; the second gives from 2.
    for (const iovec &span : in.readBuffers(end)) {
        size_t from = std::max(start, offset) - offset;
        offset += span.iov_len;
        for (size_t pos = from; pos < span.iov_len;) {
            size_t n = std::min<size_t>(span.iov_len - pos, MAX_UPDATE);
            int written = 0;
            if (!EVP_CipherUpdate(m_ctx, target + produced, &written,
                                  static_cast<const unsigned char *>(span.iov_base) + pos, static_cast<int>(n)))
                QUARNEL_THROW(OpenSSLException());
            produced += static_cast<size_t>(written);
            pos += n;
        }
    }
    out.produce(produced);
}

void CryptoStream::final(Buffer &out) {
    // At least one byte of room even if the block size is 0; the final call writes at most one
    // block.
    iovec room = out.writeBuffer(std::max<size_t>(m_blockSize, 1), true);
    int written = 0;
    ERR_clear_error();
    if (!EVP_CipherFinal_ex(m_ctx, static_cast<unsigned char *>(room.iov_base), &written))
        QUARNEL_THROW(OpenSSLException());
    out.produce(static_cast<size_t>(written));
}

void CryptoStream::writeOut(Buffer &buffer) {
    // A parent write may take fewer bytes than offered, so this loops until the buffer is empty.
    while (buffer.readAvailable())
        buffer.consume(parent()->write(buffer, buffer.readAvailable()));
}

size_t CryptoStream::read(Buffer &buffer, size_t len) {
    if (m_direction != READ)
        QUARNEL_THROW(OperationNotSupportedException());
    size_t delivered = 0;
    for (;;) {
        // Bytes already processed are delivered first. With len 0 nothing is delivered, and the
        // check below returns 0 at once.
        size_t n = std::min(len - delivered, m_ready.readAvailable());
        if (n) {
            // Into the caller's write space when it has room (the caller's own memory, for a raw read, which
            // then needs no further copy); else by sharing.
            iovec room = buffer.writeAvailable() ? buffer.writeBuffer(n, false) : iovec{0, nullptr};
            if (room.iov_len >= n) {
                m_ready.copyOut(room.iov_base, n);
                buffer.produce(n);
            } else {
                buffer.copyIn(m_ready, n);
            }
            m_ready.consume(n);
            delivered += n;
        }
        if (m_done || delivered == len)
            return delivered;
        // At least two blocks beyond the IV: a pass that then produces nothing means the data ended.
        size_t want = std::max(len - delivered, m_ivPending + 2 * m_blockSize);
        // Fills m_work up to want, or until the parent reports the end of its data with a zero
        // read.
        while (m_work.readAvailable() < want)
            if (parent()->read(m_work, want - m_work.readAvailable()) == 0)
                break;
        if (m_ivPending) {
            if (m_work.readAvailable() < m_ivPending)
                QUARNEL_THROW(OpenSSLException("missing iv"));
            m_iv = m_work.toString(m_ivPending);
            m_work.consume(m_ivPending);
            m_ivPending = 0;
            initIv();
        }
        // The ready buffer is empty here. What surely fits the rest of the request is processed straight
        // into the caller's buffer (into the caller's own memory, for a raw read); the rest waits.
        const size_t room = len - delivered;
        size_t direct = m_work.readAvailable();
        // direct is chosen so that its output, at most direct plus one block, fits the room.
        // Example: block 16, room 100, 200 bytes waiting. 216 exceeds 100, so direct becomes (100
        // - 16) / 16 * 16 = 80, and the other 120 bytes go to m_ready.
        if (direct + m_blockSize > room)
            direct = room > m_blockSize ? (room - m_blockSize) / m_blockSize * m_blockSize : 0;
        const size_t before = buffer.readAvailable();
        cipher(m_work, buffer, 0, direct);
        const size_t produced = buffer.readAvailable() - before;
        delivered += produced;
        cipher(m_work, m_ready, direct, m_work.readAvailable());
        // Both calls above have passed all of m_work's bytes to the context, so it is emptied.
        m_work.clear();
        // A pass with no output at all means the data has ended. The final block goes to m_ready,
        // and the next turn of the loop delivers it and returns.
        if (produced == 0 && m_ready.readAvailable() == 0) {
            final(m_ready);
            m_done = true;
        }
    }
}

size_t CryptoStream::write(const Buffer &buffer, size_t len) {
    if (m_direction != WRITE)
        QUARNEL_THROW(OperationNotSupportedException());
    if (m_done)
        QUARNEL_THROW(std::logic_error("write after close"));
    size_t start = 0;
    // A deciphering write side with no given IV collects the first m_ivPending bytes in m_ready,
    // across as many writes as it takes, before any byte is processed.
    if (m_ivPending) {
        start = std::min(len, m_ivPending);
        m_ready.copyIn(buffer, start);
        m_ivPending -= start;
        if (m_ivPending)
            return len;
        m_iv = m_ready.toString();
        m_ready.clear();
        initIv();
        if (start == len)
            return len;
    } else if (m_ready.readAvailable()) {
        writeOut(m_ready);
    }
    // Everything after the IV bytes is processed and written out, so each write reports all of len
    // as taken.
    cipher(buffer, m_work, start, len);
    writeOut(m_work);
    return len;
}

void CryptoStream::closeParent(CloseType type) {
    if (ownsParent())
        parent()->close(type);
}

void CryptoStream::close(CloseType type) {
    // Only the first close of a writing stream's write side produces the final block. m_done is
    // set before the work, so a failed close is not repeated by a later one.
    if (!m_done && (type & Stream::WRITE) && m_direction == WRITE) {
        m_done = true;
        try {
            // Deciphered input that ended inside its IV is as incomplete here as on the read side.
            if (m_ivPending)
                QUARNEL_THROW(OpenSSLException("missing iv"));
            // A generated IV still waiting (nothing was written) goes out before the final block,
            // so empty input still yields the IV plus the final block.
            writeOut(m_ready);
            final(m_work);
            writeOut(m_work);
        } catch (...) {
            closeParent(type);
            throw;
        }
    }
    closeParent(type);
}

}  // namespace Quarnel
