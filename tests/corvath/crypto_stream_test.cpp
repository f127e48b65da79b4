// The sector cipher streams against ciphertext that python3-cryptography and openssl enc made, on one and
// on four scheduler threads, and the behaviour at the end of the data, on seeks and with odd parents.

#include "corvath/crypto_stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>

#include "corvath/key_manager.h"
#include "corvath/test_support.h"
#include "quarnel/iomanager.h"
#include "quarnel/streams/file.h"
#include "quarnel/streams/memory.h"
#include "support/peer_process.h"
#include "support/run_on_fiber.h"

using namespace Corvath;
using CorvathTest::randomBytes;
using TestSupport::runOnFiber;

namespace {

// Returns at most `most` bytes per read and may refuse to seek, as a network body would.
class DribbleStream : public Quarnel::FilterStream {
public:
    DribbleStream(Stream::ptr parent, size_t most, bool seekable)
        : FilterStream(std::move(parent), false), m_most(most), m_seekable(seekable) {}
    // Reporting no seek and no size makes the cipher stream above it report the same (see the
    // four-thread test).
    bool supportsSeek() override { return m_seekable; }
    bool supportsSize() override { return m_seekable; }
    using FilterStream::read;
    // Counts each read and passes on at most m_most bytes of the requested length.
    size_t read(Quarnel::Buffer& buffer, size_t length) override {
        ++reads;
        return parent()->read(buffer, std::min(length, m_most));
    }
    int reads = 0;

private:
    size_t m_most;
    bool m_seekable;
};

std::shared_ptr<Quarnel::MemoryStream> memoryWith(const std::string& data) {
    auto stream = std::make_shared<Quarnel::MemoryStream>();
    stream->write(data.data(), data.size());
    // Rewinds after the write so that the first read starts at byte 0.
    stream->seek(0);
    return stream;
}

// Reads to the end in pieces whose sizes cycle through the list.
std::string readRest(Quarnel::Stream& stream, std::vector<size_t> pieces = {65536}) {
    Quarnel::Buffer all;
    for (size_t i = 0;; ++i) {
        if (stream.read(all, pieces[i % pieces.size()]) == 0)
            break;
    }
    return all.toString();
}

std::string pkcs7(const std::string& plain, size_t block) {
    // Always adds 1 to block bytes: 4090 plaintext bytes with a block of 16 give 4090 % 16 = 10,
    // so 6 bytes of value 6, for 4096 in all; empty input gets a full block of 16.
    size_t padding = block - plain.size() % block;
    return plain + std::string(padding, static_cast<char>(padding));
}

std::string aesEncipher(const std::string& key, const std::string& plain) {
    AESSchedule schedule;
    EXPECT_TRUE(schedule.set(true, key));
    std::string data = pkcs7(plain, 16);
    // Enciphers in place starting from sector 0, the same layout the streams decipher with a start
    // of 0.
    aesSectors(true, data.data(), data.data(), data.size(), schedule, 0);
    return data;
}

std::string blowfishEncipher(const std::string& key, const std::string& plain, bool pad = true) {
    BlowfishSchedule schedule;
    EXPECT_TRUE(schedule.set(key));
    // Without padding the length must already be a multiple of 8; the 4096 bytes used later are.
    std::string data = pad ? pkcs7(plain, 8) : plain;
    blowfishBlocks(true, data.data(), data.data(), data.size(), schedule);
    return data;
}

AESSchedule aesDecrypting(const std::string& key) {
    AESSchedule schedule;
    EXPECT_TRUE(schedule.set(false, key));
    return schedule;
}

BlowfishSchedule blowfish(const std::string& key) {
    BlowfishSchedule schedule;
    EXPECT_TRUE(schedule.set(key));
    return schedule;
}

class CipherStreamOracle : public ::testing::Test {
protected:
    // Runs the python oracle once per suite to write plain-N and one ciphertext per prefix and
    // size into dir, then makes schedulers with one and four threads.
    static void SetUpTestSuite() {
        dir = new TestPeers::TempDir("corvath-cipher");
        std::vector<std::string> argv = {"python3", CorvathTest::sourceFile("cipher_oracle.py"), dir->path(),
                                         CorvathTest::hex(aesKey()), CorvathTest::hex(bfKey()),
                                         CorvathTest::hex(opensslBfKey())};
        for (size_t size : sizes())
            argv.push_back(std::to_string(size));
        std::string output;
        ASSERT_EQ(TestPeers::runCommand(argv, &output), 0) << output;
        one = new Quarnel::IOManager(1);
        four = new Quarnel::IOManager(4);
    }
    static void TearDownTestSuite() {
        delete one;
        delete four;
        delete dir;
    }

    // The keys come from fixed seeds, so each call returns the same key the oracle was given.
    static std::string aesKey() { return randomBytes(32, 100); }
    static std::string bfKey() { return randomBytes(56, 101); }
    // openssl enc gives Blowfish its default key length of 16 bytes.
    static std::string opensslBfKey() { return randomBytes(16, 102); }
    static std::vector<size_t> sizes() {
        // 8191, 65535 and 131071 fill whole windows of one and of four threads exactly.
        return {0, 1, 15, 16, 4095, 4096, 4097, 5000, 8191, 65535, 131071, 1048576};
    }

    static TestPeers::TempDir* dir;
    static Quarnel::IOManager* one;
    static Quarnel::IOManager* four;
};

TestPeers::TempDir* CipherStreamOracle::dir;
Quarnel::IOManager* CipherStreamOracle::one;
Quarnel::IOManager* CipherStreamOracle::four;

}  // namespace

TEST_F(CipherStreamOracle, DeciphersByteExactWithSeeksOnOneAndFourThreads) {
    struct Maker {
        const char* prefix;
        bool aes;
        std::string key;
    };
    const Maker makers[] = {
        {"aes-py", true, aesKey()},
        {"aes-ossl", true, aesKey()},
        {"bf-py", false, bfKey()},
        {"bf-ossl", false, opensslBfKey()},
    };
    for (Quarnel::IOManager* scheduler : {one, four}) {
        for (const Maker& maker : makers) {
            for (size_t size : sizes()) {
                SCOPED_TRACE(std::string(maker.prefix) + " " + std::to_string(size) +
                             (scheduler == one ? " on 1 thread" : " on 4 threads"));
                const std::string plain = TestPeers::readFile(dir->file("plain-" + std::to_string(size)));
                ASSERT_EQ(plain.size(), size);
                const std::string path = dir->file(std::string(maker.prefix) + "-" + std::to_string(size));
                runOnFiber(*scheduler, std::chrono::seconds(240), [&] {
                    auto file = std::make_shared<Quarnel::FileStream>(path, Quarnel::FileStream::READ,
                                                                      Quarnel::FileStream::OPEN_EXISTING);
                    std::unique_ptr<CryptoStream> stream;
                    if (maker.aes)
                        stream = std::make_unique<AESStream>(aesDecrypting(maker.key), file, false, 0);
                    else
                        stream = std::make_unique<BlowfishStream>(blowfish(maker.key), file, false, 0);
                    EXPECT_TRUE(stream->supportsSeek());
                    EXPECT_TRUE(stream->supportsSize());
                    EXPECT_FALSE(stream->supportsWrite());

                    EXPECT_EQ(readRest(*stream, {65536, 1000, 3}), plain);
                    EXPECT_TRUE(stream->paddingFound);
                    EXPECT_EQ(stream->size(), static_cast<long long>(size));
                    // To a sector start, into a sector, back to the start and to the last byte.
                    for (long long target : {4096LL, 5000LL, 0LL, static_cast<long long>(size) - 1}) {
                        if (target < 0 || target > static_cast<long long>(size))
                            continue;
                        EXPECT_EQ(stream->seek(target), target);
                        EXPECT_EQ(readRest(*stream), plain.substr(static_cast<size_t>(target))) << "from " << target;
                        EXPECT_TRUE(stream->paddingFound);
                    }
                });
            }
        }
    }
}

// 4090 bytes pad to exactly one 4096-byte sector; the parent allows any read length and can seek.
TEST(CipherStream, OneSectorLosesItsPaddingInOnePass) {
    const std::string key = randomBytes(32, 1);
    const std::string plain = randomBytes(4090, 2);
    auto parent = std::make_shared<DribbleStream>(memoryWith(aesEncipher(key, plain)), ~size_t(0), true);
    AESStream stream(aesDecrypting(key), parent, false, 0);
    Quarnel::Buffer out;
    // One read returns exactly the plaintext, already without its six padding bytes.
    EXPECT_EQ(stream.read(out, 100000), plain.size());
    EXPECT_TRUE(stream.paddingFound);
    EXPECT_EQ(out.toString(), plain);
    EXPECT_EQ(stream.read(out, 100000), 0u);
    // A seek forgets what the end looked like.
    EXPECT_EQ(stream.seek(0), 0);
    EXPECT_FALSE(stream.paddingFound);
}

TEST(CipherStream, TrailingPieceShorterThanABlockIsNeverReturned) {
    const std::string key = randomBytes(56, 3);
    // 4,096 bytes of ciphertext without padding, and four stray bytes behind them.
    const std::string plain = randomBytes(4096, 4);
    // 4096 is a multiple of 8, so no padding is added; the four stray bytes are not a whole block
    // and must be dropped.
    const std::string cipher = blowfishEncipher(key, plain, false) + "abcd";
    BlowfishStream stream(blowfish(key), memoryWith(cipher), false, 0);
    Quarnel::Buffer out;
    EXPECT_EQ(stream.read(out, 100000), 4096u);
    EXPECT_EQ(out.toString(), plain);
    EXPECT_EQ(stream.read(out, 100000), 0u);
    EXPECT_FALSE(stream.paddingFound);
    EXPECT_EQ(stream.size(), 4096);
}

TEST(CipherStream, WrongKeyGivesTheWholeLengthWithoutPadding) {
    const std::string plain = randomBytes(10000, 5);
    const std::string cipher = blowfishEncipher(randomBytes(56, 6), plain);
    // A wrong key whose last block happens to decipher to valid padding would end the data early.
    const std::string wrongKey = randomBytes(56, 7);
    // Deciphers only the last block with the wrong key; if that block happened to look like
    // padding the premise would fail, hence the request for another seed.
    std::string last = cipher.substr(cipher.size() - 8);
    blowfishBlocks(false, last.data(), last.data(), 8, blowfish(wrongKey));
    ASSERT_EQ(pkcsPaddingLength(last.data(), 8, 8), 0u) << "pick another wrong key";

    BlowfishStream stream(blowfish(wrongKey), memoryWith(cipher), false, 0);
    EXPECT_EQ(readRest(stream).size(), cipher.size());
    EXPECT_FALSE(stream.paddingFound);
    EXPECT_EQ(stream.size(), static_cast<long long>(cipher.size()));
}

TEST(CipherStream, SizeLeavesTheParentAndAReadInProgressAlone) {
    const std::string key = randomBytes(32, 8);
    const std::string plain = randomBytes(50000, 9);
    auto parent = memoryWith(aesEncipher(key, plain));
    AESStream stream(aesDecrypting(key), parent, false, 0);
    Quarnel::Buffer head;
    ASSERT_EQ(stream.read(head, 10000), 10000u);
    // Records the parent's position so the test can show that size() leaves it where it was.
    long long parentAt = parent->seek(0, Quarnel::Stream::CURRENT);
    EXPECT_EQ(stream.size(), 50000);
    EXPECT_TRUE(stream.paddingFound);
    EXPECT_EQ(parent->seek(0, Quarnel::Stream::CURRENT), parentAt);
    EXPECT_EQ(head.toString() + readRest(stream, {777}), plain);
}

TEST(CipherStream, EmptyParent) {
    AESStream stream(aesDecrypting(randomBytes(32, 10)), memoryWith(""), false, 0);
    EXPECT_EQ(stream.size(), 0);
    Quarnel::Buffer out;
    EXPECT_EQ(stream.read(out, 4096), 0u);
    EXPECT_FALSE(stream.paddingFound);
}

TEST(CipherStream, StartOffsetsAndSeeksRelativeToTheEnd) {
    const std::string key = randomBytes(32, 11);
    const std::string plain = randomBytes(20000, 12);
    auto parent = memoryWith(aesEncipher(key, plain));
    // A resumed download starts at a sector; positions stay those of the whole plaintext.
    AESStream resumed(aesDecrypting(key), parent, false, 8192);
    EXPECT_EQ(resumed.seek(0, Quarnel::Stream::CURRENT), 8192);
    EXPECT_EQ(readRest(resumed), plain.substr(8192));

    AESStream stream(aesDecrypting(key), parent, false, 0);
    // From END, -10 on 20000 bytes gives 19990; after reading to the end, -5000 from CURRENT gives
    // 15000.
    EXPECT_EQ(stream.seek(-10, Quarnel::Stream::END), 19990);
    EXPECT_EQ(readRest(stream), plain.substr(19990));
    EXPECT_EQ(stream.seek(-5000, Quarnel::Stream::CURRENT), 15000);
    EXPECT_EQ(readRest(stream), plain.substr(15000));
    // Beyond the end the stream stands where it was sent and reads nothing.
    EXPECT_EQ(stream.seek(25000), 25000);
    Quarnel::Buffer out;
    EXPECT_EQ(stream.read(out, 100), 0u);
    EXPECT_THROW(stream.seek(-1), std::invalid_argument);
}

TEST(CipherStream, NegativeStartReadsTheParentFromWhereItStands) {
    const std::string key = randomBytes(56, 13);
    const std::string plain = randomBytes(3000, 14);
    auto parent = memoryWith("header" + blowfishEncipher(key, plain));
    parent->seek(6);
    // Start -1 makes the stream read from byte 6, where the parent stands, past the six-byte
    // "header".
    BlowfishStream stream(blowfish(key), parent, true, -1);
    EXPECT_EQ(readRest(stream), plain);
    EXPECT_TRUE(stream.paddingFound);
}

TEST(CipherStream, ShortParentReadsAndANonSeekableParentOnFourThreads) {
    Quarnel::IOManager four(4);
    const std::string key = randomBytes(32, 15);
    const std::string plain = randomBytes(300000, 16);
    const std::string cipher = aesEncipher(key, plain);
    runOnFiber(four, std::chrono::seconds(60), [&] {
        auto parent = std::make_shared<DribbleStream>(memoryWith(cipher), 1000, false);
        AESStream stream(aesDecrypting(key), parent, false, 0);
        // The non-seekable parent makes the cipher stream report no seek and no size, and it is
        // still read whole in short pieces.
        EXPECT_FALSE(stream.supportsSeek());
        EXPECT_FALSE(stream.supportsSize());
        EXPECT_EQ(readRest(stream, {70000, 5}), plain);
        EXPECT_TRUE(stream.paddingFound);
    });
}

TEST(CipherStream, AFailingParentFailsTheReadThatNeedsItsBytes) {
    // Hands out `good` bytes in reads of at most 5,000, then fails every read. It pauses before each read,
    // so that the stream never takes it for a fast parent: the windows keep their first size, and where
    // the failure meets the stream follows from the script alone.
    class Paced : public Quarnel::FilterStream {
    public:
        Paced(Stream::ptr parent, size_t good) : FilterStream(std::move(parent), false), m_good(good) {}
        using FilterStream::read;
        // Sleeps 1 ms before each read, hands out at most 5000 bytes until good is used up, and
        // then records the fiber it fails on and throws.
        size_t read(Quarnel::Buffer& buffer, size_t length) override {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            if (m_good == 0) {
                failedOn = Quarnel::Fiber::current().get();
                QUARNEL_THROW(Quarnel::ConnectionResetException());
            }
            size_t got = parent()->read(buffer, std::min({length, m_good, size_t(5000)}));
            m_good -= got;
            return got;
        }
        Quarnel::Fiber* failedOn = nullptr;

    private:
        size_t m_good;
    };
    const std::string key = randomBytes(32, 21);
    // 2 << 20 is 2 MiB of plaintext.
    const std::string plain = randomBytes(2 << 20, 22);
    const std::string cipher = aesEncipher(key, plain);
    const struct {
        size_t threads;
        size_t good;
        bool readAhead;  // the failure comes while the parent is read ahead of the deciphering
    } cases[] = {
        {1, (1 << 20) + 100, false},
        {4, (1 << 20) + 100, true},
        // Within the first read ahead, just after the first window.
        {4, 70000, true},
        {4, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.threads) + " threads, fails after " + std::to_string(c.good));
        Quarnel::IOManager scheduler(c.threads);
        runOnFiber(scheduler, std::chrono::seconds(120), [&] {
            auto parent = std::make_shared<Paced>(memoryWith(cipher), c.good);
            AESStream stream(aesDecrypting(key), parent, false, 0);
            Quarnel::Buffer all;
            size_t handedOut = 0;
            try {
                // After each read the Buffer must hold exactly the bytes handed out so far.
                while (size_t got = stream.read(all, 65536)) {
                    handedOut += got;
                    ASSERT_EQ(all.readAvailable(), handedOut);
                }
                ADD_FAILURE() << "ended without the failure";
            } catch (const Quarnel::ConnectionResetException&) {
            }
            // Every whole block that came before the failure, and nothing else.
            EXPECT_EQ(handedOut, c.good / 16 * 16);
            EXPECT_TRUE(all.toString() == plain.substr(0, handedOut));
            // The failure hit another fiber exactly when the parent was being read ahead, away
            // from the reading fiber.
            EXPECT_EQ(parent->failedOn != Quarnel::Fiber::current().get(), c.readAhead);
            // A later read throws the same exception again instead of reporting the end.
            EXPECT_THROW(stream.read(all, 65536), Quarnel::ConnectionResetException);
            EXPECT_FALSE(stream.paddingFound);
        });
    }
}

TEST(CipherStream, SectorsAreIndependent) {
    // The IV of sector k is eight zero bytes and k: sector 3 deciphers without the sectors before it.
    const std::string key = randomBytes(32, 19);
    const std::string plain = randomBytes(5 * 4096, 20);
    const std::string cipher = aesEncipher(key, plain);
    std::string sector3 = cipher.substr(3 * 4096, 4096);
    // Deciphers sector 3 alone, passing 3 as its sector number, with none of the earlier sectors
    // involved.
    aesSectors(false, sector3.data(), sector3.data(), sector3.size(), aesDecrypting(key), 3);
    EXPECT_EQ(sector3, plain.substr(3 * 4096, 4096));
}
