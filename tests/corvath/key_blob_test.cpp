// Key blobs made with openssl enc -bf-cbc under the test's built-in blob keys, customer keys through a
// stand-in fetch, and the padding test.

#include <gtest/gtest.h>

#include "corvath/builtin_keys.h"
#include "corvath/key_manager.h"
#include "corvath/test_support.h"
#include "quarnel/streams/memory.h"
#include "quarnel/string.h"
#include "support/captured_log.h"
#include "support/peer_process.h"

using Corvath::KeyManager;
using Corvath::UrlResponse;
using CorvathTest::hex;
using CorvathTest::randomBytes;

namespace {

// openssl enc -bf-cbc under the first 16 bytes of a built-in blob key (the cipher's default key length).
std::string opensslBlowfishCbc(const std::string& blobKey, const std::string& iv, const std::string& plain,
                               bool pad = true) {
    TestPeers::TempDir dir("corvath-blob");
    TestPeers::writeFile(dir.file("in"), plain);
    // Blowfish sits in OpenSSL's legacy provider, so it is loaded alongside the default one; only
    // the first 16 bytes of the blob key are passed, as hex.
    std::vector<std::string> argv = {"openssl", "enc", "-bf-cbc", "-provider", "legacy", "-provider", "default",
                                     "-K", hex(blobKey.substr(0, 16)), "-iv", hex(iv), "-in", dir.file("in"),
                                     "-out", dir.file("out")};
    // Without padding the input must be a whole number of 8-byte blocks; this lets a test make a
    // last block that is no valid padding.
    if (!pad)
        argv.push_back("-nopad");
    std::string output;
    EXPECT_EQ(TestPeers::runCommand(argv, &output), 0) << output;
    return TestPeers::readFile(dir.file("out"));
}

std::string makeBlob(size_t keyIndex, const std::string& key, unsigned seed) {
    const std::string iv = randomBytes(8, seed);
    // Blob layout: 8-byte IV, 20-byte SHA-1 of the key, then the CBC ciphertext of the key.
    return iv + Quarnel::sha1Digest(key) +
           opensslBlowfishCbc(CorvathTest::testBuiltinKeys().blob[keyIndex], iv, key);
}

KeyManager::KeyBlob open(const std::string& blob) { return KeyManager::decryptKeyBlob(blob.data(), blob.size()); }

Quarnel::Stream::ptr bodyOf(const std::string& data) {
    auto stream = std::make_shared<Quarnel::MemoryStream>();
    stream->write(data.data(), data.size());
    // Rewinds so that the reader starts at the first byte instead of at the end left by write.
    stream->seek(0);
    return stream;
}

}  // namespace

TEST(KeyBlobs, OpensBlobsUnderAnyBuiltinKey) {
    // Blobs sealed under the first, a middle and a later built-in blob key all open, so decryption
    // is not bound to one particular key.
    for (size_t index : {size_t(0), size_t(2), size_t(9)}) {
        const std::string key = randomBytes(56, 10 + unsigned(index));
        KeyManager::KeyBlob blob = open(makeBlob(index, key, 20 + unsigned(index)));
        ASSERT_TRUE(blob.decrypted()) << index;
        EXPECT_EQ(blob.key(), key);
        // For an opened blob size() is the key length; for an unopened one it is the length of the
        // encrypted part, as the 60-byte foreign blob below shows.
        EXPECT_EQ(blob.size(), 56u);
        EXPECT_EQ(blob.digest(), Quarnel::sha1Digest(key));
    }
}

TEST(KeyBlobs, ShortestBlobs) {
    // 44 bytes: a 16-byte encrypted part, two Blowfish blocks.
    const std::string key = randomBytes(10, 30);
    const std::string blob = makeBlob(1, key, 31);
    // 8 (IV) + 20 (digest) + 16 (10 key bytes padded to two blocks) = 44.
    ASSERT_EQ(blob.size(), 44u);
    EXPECT_EQ(open(blob).key(), key);
    // One byte short of that minimum, so not even the IV and digest are parsed.
    KeyManager::KeyBlob tooShort = open(blob.substr(0, 43));
    EXPECT_FALSE(tooShort.decrypted());
    EXPECT_FALSE(tooShort.iv().has_value());
    EXPECT_FALSE(tooShort.digest().has_value());
    // A null pointer gives an unopened blob even with a nonzero length.
    EXPECT_FALSE(KeyManager::decryptKeyBlob(nullptr, 100).decrypted());
}

TEST(KeyBlobs, ForeignAndDamagedBlobsStayClosed) {
    // 60 random bytes parse as an 8-byte IV, a 20-byte digest and 32 encrypted bytes, but no
    // built-in key makes the digest match.
    KeyManager::KeyBlob foreign = open(randomBytes(60, 32));
    EXPECT_FALSE(foreign.decrypted());
    EXPECT_EQ(foreign.key(), "");
    EXPECT_EQ(foreign.size(), 32u);
    EXPECT_EQ(foreign.iv()->size(), 8u);

    std::string damaged = makeBlob(3, randomBytes(56, 33), 34);
    // Byte 30 lies in the ciphertext, which starts at byte 28, so deciphering garbles the key and
    // the digest check fails.
    damaged[30] ^= 0x40;
    EXPECT_FALSE(open(damaged).decrypted());
}

TEST(KeyBlobs, TheDigestDecidesWhenTheFinalBlockIsNotPadding) {
    // Blobs whose last block is no valid padding open with the bytes before it, when the digest says so.
    const std::string key = randomBytes(16, 35);
    const std::string iv = randomBytes(8, 36);
    // 16 key bytes plus 8 literal bytes make 24, three whole blocks; the last deciphers to
    // "notapad!", whose final byte is far larger than any valid padding length.
    const std::string sealed =
        opensslBlowfishCbc(CorvathTest::testBuiltinKeys().blob[4], iv, key + "notapad!", false);
    // The digest covers only the 16 key bytes, so it is the digest that tells the opener to drop
    // the final block.
    KeyManager::KeyBlob blob = open(iv + Quarnel::sha1Digest(key) + sealed);
    ASSERT_TRUE(blob.decrypted());
    EXPECT_EQ(blob.key(), key);
}

TEST(KeyBlobs, KeyFilesHoldingABlob) {
    const std::string key = randomBytes(56, 37);
    const std::string blob = makeBlob(5, key, 38);
    std::string digest;
    // The key's compressed form goes into digest; the other outputs are not wanted.
    KeyManager::compressUserKey(key, &digest, nullptr, nullptr, nullptr, false);
    // Key data that is a blob yields two kind-3 entries: the opened key and its compressed digest.
    EXPECT_EQ(KeyManager::parseKeyData(blob), (KeyManager::UserKeyList{{3, key}, {3, digest}}));

    TestPeers::TempDir dir("corvath-blobfile");
    TestPeers::writeFile(dir.file("key"), blob);
    EXPECT_EQ(KeyManager::loadKeyFile(dir.file("key")), (KeyManager::UserKeyList{{3, key}, {3, digest}}));
}

TEST(KeyBlobs, WithoutBuiltinBlobKeysNothingOpens) {
    const std::string blob = makeBlob(0, randomBytes(56, 39), 40);
    // Keeps the generic key but installs no blob keys.
    Corvath::BuiltinKeys::set(CorvathTest::testBuiltinKeys().generic, {});
    EXPECT_FALSE(open(blob).decrypted());
    // Restored directly, not in a destructor, so a failed EXPECT above still reaches this line.
    CorvathTest::installTestBuiltinKeys();
    EXPECT_TRUE(open(blob).decrypted());
}

TEST(CustomerKeys, FetchedOnlyFromHttpsAddresses) {
    const std::string key = randomBytes(56, 41);
    const std::string blob = makeBlob(7, key, 42);
    std::vector<std::string> fetched;
    unsigned status = 200;
    // Records every URL it is asked for and answers with the current status and a fresh body
    // holding the blob.
    Corvath::UrlFetcher fetch = [&](const std::string& url) {
        fetched.push_back(url);
        return UrlResponse{status, bodyOf(blob)};
    };

    TestSupport::CapturedLog log("corvath:keymanager");
    EXPECT_EQ(KeyManager::loadCustomerKey(fetch, "https://keys.example/ckey").key(), key);
    // Neither plain http nor a path on this machine, whatever the service names.
    TestPeers::TempDir dir("corvath-ckey");
    TestPeers::writeFile(dir.file("ckey"), blob);
    // Each is refused: plain http, a local path, "https" in upper case and a file URL, so the
    // scheme check is exact and case-sensitive.
    for (const std::string& refused : {std::string("http://keys.example/ckey"), dir.file("ckey"),
                                       std::string("HTTPS://keys.example/ckey"), std::string("file://") + dir.file("ckey")}) {
        EXPECT_FALSE(KeyManager::loadCustomerKey(fetch, refused).decrypted()) << refused;
    }
    // Only the first, accepted URL reached the fetcher, so refusals happen before any fetch.
    EXPECT_EQ(fetched, std::vector<std::string>{"https://keys.example/ckey"});
    EXPECT_TRUE(log.contains(Quarnel::ERROR, "Could not load customer key from url"));

    // A status other than 200 is an undecrypted blob without a log line.
    TestSupport::CapturedLog quiet("corvath:keymanager");
    // A fresh capture, so the lines checked are only those of the 404 attempt.
    status = 404;
    EXPECT_FALSE(KeyManager::loadCustomerKey(fetch, "https://keys.example/ckey").decrypted());
    EXPECT_TRUE(quiet.lines().empty());
}

TEST(CustomerKeys, FailuresOfTheFetchBecomeAnUndecryptedBlob) {
    TestSupport::CapturedLog log("corvath:keymanager");
    Corvath::UrlFetcher refused = [](const std::string&) -> UrlResponse {
        // The thrown exception must be caught inside loadCustomerKey, or EXPECT_FALSE would not be
        // reached.
        QUARNEL_THROW(Quarnel::ConnectionRefusedException());
    };
    EXPECT_FALSE(KeyManager::loadCustomerKey(refused, "https://keys.example/ckey").decrypted());
    EXPECT_TRUE(log.contains(Quarnel::ERROR, "Could not load customer key from url"));
}

TEST(CustomerKeys, AnOversizedReplyIsRefusedWithoutBeingHeldWhole) {
    const std::string key = randomBytes(56, 45);
    const std::string blob = makeBlob(2, key, 46);
    // A reply of exactly the cap is read to its end (it is no blob, so it does not open).
    size_t served = 0;
    // Builds a fetcher whose body has the given size and counts into served how many bytes were
    // read from it.
    auto fetch = [&](size_t size) {
        return [&served, size](const std::string&) { return UrlResponse{200, CorvathTest::countedBody(size, served)}; };
    };
    EXPECT_FALSE(KeyManager::loadCustomerKey(fetch(65536), "https://keys.example/ckey").decrypted());
    // 65536 bytes, exactly the cap, are read to the end.
    EXPECT_EQ(served, 65536u);

    TestSupport::CapturedLog log("corvath:keymanager");
    served = 0;
    EXPECT_FALSE(KeyManager::loadCustomerKey(fetch(size_t(64) << 20), "https://keys.example/ckey").decrypted());
    // For 64 MiB the read stops at most one byte past the cap; that byte is enough to tell the
    // reply is too long.
    EXPECT_LE(served, 65537u);
    EXPECT_TRUE(log.contains(Quarnel::ERROR, "Could not load customer key from url"));

    // A file that goes on beyond the cap is refused too, whatever its start holds.
    TestPeers::TempDir dir("corvath-ckeybig");
    // The valid blob is followed by 70000 zero bytes, which puts the file over the same cap.
    TestPeers::writeFile(dir.file("ckey"), blob + std::string(70000, '\0'));
    EXPECT_FALSE(KeyManager::loadCustomerKeyFile(dir.file("ckey")).decrypted());
    EXPECT_TRUE(log.contains(Quarnel::ERROR, "Could not load customer key from file"));
}

TEST(CustomerKeys, FromAFileTheUserChose) {
    const std::string key = randomBytes(56, 43);
    TestPeers::TempDir dir("corvath-ckeyfile");
    TestPeers::writeFile(dir.file("ckey"), makeBlob(8, key, 44));
    EXPECT_EQ(KeyManager::loadCustomerKeyFile(dir.file("ckey")).key(), key);

    TestSupport::CapturedLog log("corvath:keymanager");
    // A missing file is logged and gives an unopened blob instead of throwing.
    EXPECT_FALSE(KeyManager::loadCustomerKeyFile(dir.file("missing")).decrypted());
    EXPECT_TRUE(log.contains(Quarnel::ERROR, "Could not load customer key from file"));
}

TEST(Padding, PkcsPaddingLength) {
    struct Case {
        std::string bytes;
        size_t block;
        size_t expected;
    } cases[] = {
        {std::string(12, 'x') + "\x04\x04\x04\x04", 16, 4},
        {std::string(15, 'x') + std::string(1, '\0'), 16, 0},
        {std::string(15, 'x') + "\x11", 16, 0},
        {std::string(16, '\x10'), 16, 16},
        {std::string(13, 'x') + "\x03\x02\x03", 16, 0},
        {std::string(6, 'x') + "\x01", 8, 0},  // shorter than a block
        {std::string(7, 'x') + "\x01", 8, 1},
    };
    // The cases: four bytes of 4 give 4; a last byte of 0 or 17 (greater than the block of 16)
    // gives 0; a full block of 16s gives 16; unequal padding bytes give 0; 7 bytes are shorter
    // than an 8-byte block and give 0, while 8 bytes ending in 1 give 1.
    for (const Case& c : cases)
        EXPECT_EQ(Corvath::pkcsPaddingLength(c.bytes.data(), c.bytes.size(), c.block), c.expected) << hex(c.bytes);
}
