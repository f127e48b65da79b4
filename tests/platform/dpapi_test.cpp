// Data protection: sealed values open only under the master key that sealed them, unchanged, and never
// hold the plain text.
#include "platform/dpapi.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "platform/error.h"
#include "platform/local_memory.h"
#include "support/peer_process.h"

namespace {

class DpapiTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* saved = getenv("XDG_CONFIG_HOME");
        saved_ = {saved != nullptr, saved ? saved : ""};
        useUser("alice");
    }
    void TearDown() override {
        if (saved_.first)
            setenv("XDG_CONFIG_HOME", saved_.second.c_str(), 1);
        else
            unsetenv("XDG_CONFIG_HOME");
    }

    // Each user has a configuration folder of their own, and with it a master key of their own.
    void useUser(const std::string& user) { setenv("XDG_CONFIG_HOME", dir_.file(user).c_str(), 1); }
    std::string keyFile(const std::string& user) { return dir_.file(user) + "/UlvoOxbrae/protection.key"; }

    static std::string protect(const std::string& plain, const DATA_BLOB* entropy = nullptr) {
        DATA_BLOB in{DWORD(plain.size()), reinterpret_cast<BYTE*>(const_cast<char*>(plain.data()))};
        DATA_BLOB out{};
        EXPECT_TRUE(CryptProtectData(&in, L"", entropy, nullptr, nullptr,
                                     CRYPTPROTECT_UI_FORBIDDEN | CRYPTPROTECT_LOCAL_MACHINE, &out))
            << GetLastError();
        std::string sealed(reinterpret_cast<char*>(out.pbData), out.cbData);
        LocalFree(out.pbData);
        return sealed;
    }

    // The plain text, or the last error's number in brackets on failure.
    static std::string unprotect(const std::string& sealed, const DATA_BLOB* entropy = nullptr) {
        DATA_BLOB in{DWORD(sealed.size()), reinterpret_cast<BYTE*>(const_cast<char*>(sealed.data()))};
        DATA_BLOB out{};
        if (!CryptUnprotectData(&in, nullptr, entropy, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out))
            return "[" + std::to_string(GetLastError()) + "]";
        std::string plain(reinterpret_cast<char*>(out.pbData), out.cbData);
        LocalFree(out.pbData);
        return plain;
    }

    static std::string failure(DWORD code) { return "[" + std::to_string(code) + "]"; }

    TestPeers::TempDir dir_{"dpapi-test"};
    std::pair<bool, std::string> saved_;
};

TEST_F(DpapiTest, RoundTripsWithoutPlainTextUnderAPrivateKeyMadeOnFirstUse) {
    for (const std::string& plain : {std::string("correct horse battery staple"), std::string(),
                                     std::string("\0\xff binary\0", 10), std::string(5000, 'k')}) {
        std::string sealed = protect(plain);
        EXPECT_EQ(unprotect(sealed), plain);
        if (!plain.empty()) {
            EXPECT_EQ(sealed.find(plain), std::string::npos);
        }
        // A fresh nonce each time: the same text never seals to the same bytes.
        EXPECT_NE(protect(plain), sealed);
    }
    struct stat st;
    ASSERT_EQ(stat(keyFile("alice").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 32);
    ASSERT_EQ(stat((dir_.file("alice") + "/UlvoOxbrae").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(DpapiTest, AnotherUsersKeyCannotOpenTheValue) {
    std::string sealed = protect("secret");
    useUser("bob");
    EXPECT_EQ(unprotect(sealed), failure(NTE_BAD_KEY_STATE));
    // Bob's own key works for Bob; Alice's value is still hers.
    EXPECT_EQ(unprotect(protect("his")), "his");
    useUser("alice");
    EXPECT_EQ(unprotect(sealed), "secret");
    // A key file replaced by another one is another key.
    TestPeers::writeFile(keyFile("alice"), TestPeers::readFile(keyFile("bob")));
    EXPECT_EQ(unprotect(sealed), failure(NTE_BAD_KEY_STATE));
}

TEST_F(DpapiTest, AnyDamageFailsWithInvalidData) {
    const std::string sealed = protect("secret value");
    for (size_t at = 0; at < sealed.size(); ++at) {
        std::string damaged = sealed;
        damaged[at] ^= 0x01;
        std::string result = unprotect(damaged);
        // Bytes 5 to 12 name the master key: a change there reads as another user's value.
        EXPECT_EQ(result, failure(at >= 5 && at < 13 ? NTE_BAD_KEY_STATE : ERROR_INVALID_DATA)) << "byte " << at;
    }
    EXPECT_EQ(unprotect(sealed.substr(0, sealed.size() - 1)), failure(ERROR_INVALID_DATA));
    EXPECT_EQ(unprotect(sealed.substr(0, 20)), failure(ERROR_INVALID_DATA));
    EXPECT_EQ(unprotect(""), failure(ERROR_INVALID_DATA));

    BYTE salt[] = {1, 2, 3};
    DATA_BLOB entropy{3, salt};
    std::string salted = protect("salted", &entropy);
    EXPECT_EQ(unprotect(salted, &entropy), "salted");
    EXPECT_EQ(unprotect(salted), failure(ERROR_INVALID_DATA));
}

TEST_F(DpapiTest, KeyFileOthersCanReadIsRefused) {
    std::string sealed = protect("secret");
    ASSERT_EQ(chmod(keyFile("alice").c_str(), 0644), 0);
    EXPECT_EQ(unprotect(sealed), failure(ERROR_ACCESS_DENIED));
    DATA_BLOB in{0, nullptr}, out{};
    EXPECT_FALSE(CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, 0, &out));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_FALSE(CryptProtectData(nullptr, nullptr, nullptr, nullptr, nullptr, 0, &out));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

}  // namespace
