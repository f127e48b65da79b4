/*
 * Checks CryptoStream against the openssl enc command line in both directions, for AES-128,
 * AES-256 and Blowfish in CBC mode and for plaintexts around the block size. The layout under test
 * is the IV followed by the ciphertext, unless an IV is given to the constructor, in which case
 * only the ciphertext is read. Each test builds the ciphertext or plaintext on one side, runs
 * openssl on the other side and compares the bytes. Later tests cover a missing IV, a wrong key, a
 * truncated final block, an IV or key of the wrong length, and the rule that only close emits the
 * final block.
 */
#include "quarnel/streams/cipher.h"

#include <gtest/gtest.h>

#include <string>

#include "quarnel/openssl_providers.h"
#include "quarnel/streams/memory.h"
#include "quarnel/string.h"
#include "support/peer_process.h"
#include "tests/quarnel/streams/stream_helpers.h"

using namespace Quarnel;
using namespace CodecTest;

namespace {

// One cipher under test: name becomes the openssl option "-name", evp gives the same cipher in
// process, and key holds the raw key bytes, whose length must be what the cipher accepts.
struct Cipher {
    const char* name;  // openssl enc's name
    const EVP_CIPHER* (*evp)();
    std::string key;
};

// openssl takes the key and IV as hex text through -K and -iv, so the raw bytes are converted
// here.
std::string hex(const std::string& bytes) { return hexstringFromData(bytes); }

// Ciphertext to decipher comes from a stream that cannot be written, as a file opened for reading.
Stream::ptr source(const std::string& data) { return std::make_shared<ShortReadStream>(memoryWith(data), ~size_t(0)); }

// openssl enc with explicit key and IV (no salt, no IV in the output); `decrypt` for -d.
std::string openssl(const Cipher& cipher, const std::string& iv, const std::string& data, bool decrypt) {
    // The input and output files live in a temporary folder of their own for each call.
    TestPeers::TempDir dir("cipher");
    TestPeers::writeFile(dir.file("in"), data);
    std::string output;
    // Asking for the legacy provider makes Blowfish available to openssl, and listing the default
    // provider as well keeps the AES ciphers available.
    int status = TestPeers::runCommand({"openssl", "enc", "-provider", "legacy", "-provider", "default",
                                        std::string("-") + cipher.name, decrypt ? "-d" : "-e", "-K", hex(cipher.key),
                                        "-iv", hex(iv), "-in", dir.file("in"), "-out", dir.file("out")},
                                       &output);
    // EXPECT rather than ASSERT, because this helper returns a value; on failure the message shows
    // what openssl printed.
    EXPECT_EQ(status, 0) << output;
    return TestPeers::readFile(dir.file("out"));
}

class CryptoStreamTest : public ::testing::Test {
protected:
    // Providers are loaded before each test, before any cipher is fetched in process.
    void SetUp() override { loadOpenSSLProviders(); }

    const std::vector<Cipher> ciphers{
        {"aes-128-cbc", EVP_aes_128_cbc, "0123456789abcdef"},
        {"aes-256-cbc", EVP_aes_256_cbc, "0123456789abcdef0123456789ABCDEF"},
        {"bf-cbc", EVP_bf_cbc, "Blowfish key 128"},
    };
    // 0 gives only padding, 15 is one byte short of an AES block, 16 is exactly one block, 17
    // spills into a second block, and 100000 spans many reads.
    const std::vector<size_t> sizes{0, 1, 15, 16, 17, 4095, 100000};
};

}  // namespace

TEST_F(CryptoStreamTest, DeciphersWhatOpensslEnciphers) {
    for (const Cipher& cipher : ciphers) {
        // 16 for both AES ciphers and 8 for Blowfish.
        const size_t ivLength = EVP_CIPHER_get_iv_length(cipher.evp());
        const std::string iv = sampleData(ivLength, 7);
        for (size_t size : sizes) {
            SCOPED_TRACE(std::string(cipher.name) + " " + std::to_string(size));
            const std::string plain = sampleData(size, unsigned(size));
            // The IV is prepended because a CryptoStream built without an IV takes the IV from the
            // head of its input.
            const std::string sealed = iv + openssl(cipher, iv, plain, false);

            // Read side, with reads of several sizes, into buffers and into plain memory.
            for (size_t chunk : {size_t(1), size_t(16), size_t(17), size_t(33), size_t(1000), size_t(65536)}) {
                for (bool raw : {false, true}) {
                    // The defaults read and decipher, with the IV at the front of the source.
                    CryptoStream stream(source(sealed), cipher.evp(), cipher.key);
                    EXPECT_FALSE(stream.supportsWrite());
                    EXPECT_EQ(readAll(stream, chunk, raw), plain) << chunk << " " << raw;
                }
            }
            // Write side, the IV split over several writes.
            auto sink = std::make_shared<MemoryStream>();
            // An empty IV again means that the IV comes from the data, which here arrives through
            // writes.
            CryptoStream writer(std::make_shared<WriteOnlyStream>(sink), cipher.evp(), cipher.key, "",
                                CryptoStream::WRITE, CryptoStream::DECRYPT);
            // The first two writes carry 4 bytes, which is less than any IV here, so the stream
            // must buffer a partial IV.
            writeAll(writer, sealed, {3, 1, 5000, 7});
            // Deciphering on the write side holds the last block back until close, where the
            // padding is checked and removed.
            writer.close();
            EXPECT_EQ(contents(*sink), plain);
        }
    }
}

TEST_F(CryptoStreamTest, OpensslDeciphersWhatWeEncipher) {
    for (const Cipher& cipher : ciphers) {
        const size_t ivLength = EVP_CIPHER_get_iv_length(cipher.evp());
        for (size_t size : sizes) {
            SCOPED_TRACE(std::string(cipher.name) + " " + std::to_string(size));
            const std::string plain = sampleData(size, unsigned(size) + 1);

            auto sink = std::make_shared<MemoryStream>();
            // With the defaults, the writer enciphers, picks its own IV and writes that IV before
            // the ciphertext.
            CryptoStream writer(std::make_shared<WriteOnlyStream>(sink), cipher.evp(), cipher.key);
            writeAll(writer, plain, {1000, 1});
            writer.close();
            const std::string sealed = contents(*sink);
            // ASSERT stops the test here, because substr would throw on output shorter than the
            // IV.
            ASSERT_GE(sealed.size(), ivLength);
            EXPECT_EQ(openssl(cipher, sealed.substr(0, ivLength), sealed.substr(ivLength), true), plain);
            // Nothing enciphered is the IV and one block of padding.
            if (size == 0) {
                // For example, AES gives 16 + 16 = 32 bytes and Blowfish gives 8 + 8 = 16 bytes.
                EXPECT_EQ(sealed.size(), ivLength + EVP_CIPHER_get_block_size(cipher.evp()));
            }

            // Enciphering on the read side gives the same layout.
            CryptoStream reader(memoryWith(plain), cipher.evp(), cipher.key, "", CryptoStream::READ,
                                CryptoStream::ENCRYPT);
            // 777 is not a multiple of either block size.
            const std::string sealed2 = readAll(reader, 777);
            // Every IV is fresh.
            EXPECT_NE(sealed2.substr(0, ivLength), sealed.substr(0, ivLength));
            EXPECT_EQ(openssl(cipher, sealed2.substr(0, ivLength), sealed2.substr(ivLength), true), plain);
        }
    }
}

TEST_F(CryptoStreamTest, AGivenIvIsUsedAndNotCarried) {
    const Cipher& aes = ciphers[0];
    // This IV is exactly 16 characters, the AES IV length.
    const std::string iv = "IV of 16 bytes!!", plain = sampleData(1234);
    // No IV is prepended here, because the reader is given the IV directly.
    const std::string sealed = openssl(aes, iv, plain, false);
    CryptoStream reader(source(sealed), aes.evp(), aes.key, iv);
    EXPECT_EQ(readAll(reader), plain);
    // An IV of 5 bytes is refused when the stream is built, before any data is read.
    EXPECT_THROW(CryptoStream(memoryWith(sealed), aes.evp(), aes.key, "short"), OpenSSLException);
}

TEST_F(CryptoStreamTest, InputWithoutItsWholeIvIsMissingItsIv) {
    const Cipher& aes = ciphers[1];
    // All three sizes fall short of the 16-byte AES-256 IV, including the empty input.
    for (size_t size : {size_t(0), size_t(5), size_t(15)}) {
        SCOPED_TRACE(size);
        const std::string input = sampleData(size);
        CryptoStream reader(source(input), aes.evp(), aes.key);
        Buffer buffer;
        try {
            // The read side reports the missing IV on the first read.
            reader.read(buffer, 100);
            ADD_FAILURE() << "no exception";
        } catch (const OpenSSLException& e) {
            EXPECT_STREQ(e.what(), "missing iv");
        }
        // The write side reports it on close, and writes nothing.
        auto sink = std::make_shared<MemoryStream>();
        auto writeOnly = std::make_shared<WriteOnlyStream>(sink);
        CryptoStream writer(writeOnly, aes.evp(), aes.key, "", CryptoStream::WRITE, CryptoStream::DECRYPT);
        writeAll(writer, input);
        try {
            writer.close();
            ADD_FAILURE() << "no exception";
        } catch (const OpenSSLException& e) {
            EXPECT_STREQ(e.what(), "missing iv");
        }
        // The sink stays empty, close reaches the wrapped stream exactly once, and a second close
        // neither throws nor closes it again.
        EXPECT_EQ(contents(*sink), "");
        EXPECT_EQ(writeOnly->closes.size(), 1u);
        EXPECT_NO_THROW(writer.close());
    }
}

TEST_F(CryptoStreamTest, BadKeysAndBadFinalBlocksRaiseTheQueueText) {
    const Cipher& aes = ciphers[0];
    const std::string iv(16, 'i'), plain = sampleData(5000);
    const std::string sealed = iv + openssl(aes, iv, plain, false);
    // A wrong key of the right length is accepted at construction. The failure appears only when
    // the final block's padding is checked.
    CryptoStream wrongKey(source(sealed), aes.evp(), "fedcba9876543210");
    try {
        readAll(wrongKey);
        ADD_FAILURE() << "no exception";
    } catch (const OpenSSLException& e) {
        // The message comes from OpenSSL's error queue, so the test looks for "bad decrypt" inside
        // the text instead of comparing the whole string.
        EXPECT_NE(std::string(e.what()).find("bad decrypt"), std::string::npos) << e.what();
    }
    // A ciphertext cut inside its last block.
    CryptoStream cut(source(sealed.substr(0, sealed.size() - 3)), aes.evp(), aes.key);
    EXPECT_THROW(readAll(cut), OpenSSLException);
    // A key length the cipher refuses.
    EXPECT_THROW(CryptoStream(memoryWith(sealed), aes.evp(), "short key"), OpenSSLException);
}

TEST_F(CryptoStreamTest, OnlyCloseEmitsTheFinalBlock) {
    const Cipher& aes = ciphers[0];
    auto sink = std::make_shared<MemoryStream>();
    CryptoStream writer(std::make_shared<WriteOnlyStream>(sink), aes.evp(), aes.key);
    writeAll(writer, std::string(20, 'x'));
    // flush writes out only whole blocks: of the 20 bytes, one 16-byte block is written and 4
    // bytes are held back.
    writer.flush();
    EXPECT_EQ(contents(*sink).size(), 16u + 16u);  // the IV and one whole block
    writer.close();
    // close pads the remaining 4 bytes to a full block, so after the 16-byte IV there are 16 + 16
    // = 32 bytes of ciphertext.
    EXPECT_EQ(contents(*sink).size(), 16u + 32u);
    // Once closed, the writer rejects further writes with a logic_error.
    EXPECT_THROW(writeAll(writer, "more"), std::logic_error);
}
