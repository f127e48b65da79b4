#pragma once
// Enciphers or deciphers the bytes passing through it with an OpenSSL EVP cipher, on the read side (the
// caller reads processed bytes, the stream reads its parent) or on the write side (the caller writes,
// the stream writes processed bytes to its parent).
//
// Layout: with no IV given, the IV travels in clear in front of the ciphertext. Enciphering makes a
// random IV and emits it before the first ciphertext byte; deciphering takes the IV from the first bytes.
// A given IV is used as it is and is neither emitted nor expected in the data.
//
// The write side must be closed: only close() produces the final block (and reports a deciphered input
// that lacked its IV or ended in a bad final block).

#include <openssl/evp.h>

#include <string>

#include "quarnel/openssl_exception.h"
#include "quarnel/streams/filter.h"

namespace Quarnel {

class CryptoStream : public MutatingFilterStream {
public:
    // 0 means: the parent decides (WRITE when it can be written, else READ).
    enum Direction { READ = 1, WRITE = 2 };
    // 0 means: the direction decides (ENCRYPT for WRITE, DECRYPT for READ).
    enum Operation { DECRYPT = 1, ENCRYPT = 2 };

    // The key's length is the key length given to the cipher; a length the cipher refuses throws
    // OpenSSLException, as do all failures of OpenSSL.
    CryptoStream(Stream::ptr parent, const EVP_CIPHER *cipher, const std::string &key,
                 const std::string &iv = std::string(), Direction direction = Direction(0),
                 Operation operation = Operation(0), bool own = true);
    ~CryptoStream() override;

    bool supportsRead() override { return m_direction == READ; }
    bool supportsWrite() override { return m_direction == WRITE; }

    void close(CloseType type = BOTH) override;
    using MutatingFilterStream::read;
    using MutatingFilterStream::write;
    size_t read(Buffer &buffer, size_t len) override;
    size_t write(const Buffer &buffer, size_t len) override;

private:
    void initIv();
    // Processes the readable bytes of `in` from `start` on into `out`.
    void cipher(const Buffer &in, Buffer &out, size_t start, size_t end);
    void final(Buffer &out);
    void writeOut(Buffer &buffer);
    void closeParent(CloseType type);

    std::string m_iv;
    Direction m_direction;
    Operation m_operation;
    Buffer m_ready;
    Buffer m_work;
    EVP_CIPHER_CTX *m_ctx = nullptr;
    size_t m_blockSize = 0;
    bool m_done = false;
    size_t m_ivPending = 0;
};

}  // namespace Quarnel
