/*
 * Tests the glue between OpenSSL's locking hooks and this library's fibers.
 * OpenSSLLockTable::instance() holds one mutex per lock index (as many as CRYPTO_num_locks()
 * reports) and an installed flag, which installOpenSSLLocking and removeOpenSSLLocking set and
 * clear. openSSLLockingCallback maps every lock and unlock mode onto the mutex of its index.
 * openSSLIdCallback derives a thread id from the current Fiber, so the id stays with the fiber
 * across threads. A last test encrypts with Blowfish through EVP and compares the result with the
 * openssl command line tool.
 */
#include "quarnel/openssl_locking.h"

#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <thread>

#include "quarnel/fiber.h"
#include "quarnel/string.h"
#include "support/peer_process.h"

using namespace Quarnel;

namespace {

// Whether another thread could take the mutex right now (the owner may not ask: that is undefined).
bool freeForOthers(std::mutex& mutex) {
    // The probe runs on a fresh thread because try_lock on a mutex the caller already owns is
    // undefined. It unlocks at once, so probing leaves the mutex as it found it. join() makes the
    // result visible to the caller.
    bool taken = false;
    std::thread([&] {
        taken = mutex.try_lock();
        if (taken) mutex.unlock();
    }).join();
    return taken;
}

}  // namespace

TEST(OpenSSLLocking, RemoveBeforeInstallMakesTheTableAndLeavesNoCallbacks) {
    // Removal is called before any install, so the table must already exist with one lock per
    // OpenSSL index, and removing must work when nothing was installed.
    removeOpenSSLLocking();
    OpenSSLLockTable& table = OpenSSLLockTable::instance();
    EXPECT_FALSE(table.installed);
    EXPECT_EQ(table.locks.size(), static_cast<size_t>(CRYPTO_num_locks()));
    installOpenSSLLocking();
    EXPECT_TRUE(table.installed);
    removeOpenSSLLocking();
    EXPECT_FALSE(table.installed);
}

TEST(OpenSSLLocking, ReadAndWriteLocksTakeTheSameMutex) {
    // at() rather than [] makes an empty table throw instead of reading past its end.
    std::mutex& mutex = *OpenSSLLockTable::instance().locks.at(0);
    // Each case locks and unlocks with different READ/WRITE flags. For example, it locks with READ
    // and unlocks with WRITE, so the unlock only releases the lock if both modes go to the same
    // mutex.
    const struct {
        int lockMode, unlockMode;
    } cases[] = {{CRYPTO_LOCK | CRYPTO_READ, CRYPTO_UNLOCK}, {CRYPTO_LOCK | CRYPTO_WRITE, CRYPTO_UNLOCK | CRYPTO_READ},
                 {CRYPTO_LOCK, CRYPTO_UNLOCK | CRYPTO_WRITE}};
    for (const auto& c : cases) {
        openSSLLockingCallback(c.lockMode, 0, __FILE__, __LINE__);
        EXPECT_FALSE(freeForOthers(mutex)) << c.lockMode;
        openSSLLockingCallback(c.unlockMode, 0, __FILE__, __LINE__);
        EXPECT_TRUE(freeForOthers(mutex)) << c.unlockMode;
    }
}

TEST(OpenSSLLocking, IdentityFollowsTheFiberNotTheThread) {
    unsigned long before = 0, after = 0;
    auto fiber = std::make_shared<Fiber>([&] {
        before = openSSLIdCallback();
        Fiber::yield();
        after = openSSLIdCallback();
    });
    unsigned long other = 0;
    auto second = std::make_shared<Fiber>([&] { other = openSSLIdCallback(); });

    // First the fiber runs up to its yield and records `before`. Then the second fiber runs to its
    // end. Then the main fiber's id is read. Finally the first fiber finishes on another thread,
    // so `after` is taken on a different thread from `before`.
    fiber->resume();
    second->resume();
    const unsigned long mainFiber = openSSLIdCallback();
    std::thread([&] { fiber->resume(); }).join();

    EXPECT_EQ(fiber->state(), Fiber::TERM);
    EXPECT_EQ(before, after);
    EXPECT_NE(before, other);
    EXPECT_NE(before, mainFiber);
    EXPECT_LE(before, 0xFFFFFFFFul);
    const auto address = reinterpret_cast<uint64_t>(Fiber::current().get());
    // The id is the low 32 bits of the Fiber object's address XORed with its high 32 bits. For
    // example, 0x00007f1234560000 gives 0x34560000 ^ 0x00007f12 = 0x34567f12.
    EXPECT_EQ(mainFiber, static_cast<uint32_t>(address) ^ (address >> 32));
}

TEST(OpenSSLProviders, BlowfishIsThereAndAgreesWithOpensslEnc) {
    installOpenSSLLocking();
    // The null library context and property query fetch from the default context. The installation
    // must have made the legacy provider's Blowfish available there.
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "BF-CBC", nullptr);
    ASSERT_NE(cipher, nullptr);
    const std::string key = dataFromHexstring("00112233445566778899aabbccddeeff");
    const std::string iv = dataFromHexstring("0102030405060708");
    const std::string plain = "Blowfish lives in the legacy provider.";

    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // Blowfish has 8-byte blocks, so padding adds at most one block. The 38-byte plaintext pads to
    // 40 bytes, which fits in 46.
    std::string ours(plain.size() + 8, '\0');
    int n = 0, m = 0;
    ASSERT_TRUE(EVP_EncryptInit_ex2(ctx, cipher, reinterpret_cast<const unsigned char*>(key.data()),
                                    reinterpret_cast<const unsigned char*>(iv.data()), nullptr));
    ASSERT_TRUE(EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(ours.data()), &n,
                                  reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size())));
    ASSERT_TRUE(EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(ours.data()) + n, &m));
    // Trims the buffer to the bytes that Update and Final actually wrote.
    ours.resize(n + m);
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(cipher);

    TestPeers::TempDir dir("blowfish");
    TestPeers::writeFile(dir.file("plain"), plain);
    // -K and -iv take the raw key and IV as hex, so the tool does no password derivation. The tool
    // loads the legacy provider for Blowfish and the default provider for everything else.
    ASSERT_EQ(TestPeers::runCommand({"openssl", "enc", "-bf-cbc", "-provider", "legacy", "-provider", "default", "-K",
                                     hexstringFromData(key), "-iv", hexstringFromData(iv), "-in", dir.file("plain"),
                                     "-out", dir.file("cipher")}),
              0);
    EXPECT_EQ(hexstringFromData(ours), hexstringFromData(TestPeers::readFile(dir.file("cipher"))));
}
