// The registry settings store in a private user hive: sealed credentials and keys per restore, what a
// value that cannot be opened turns into, the TLS switches and the host overrides.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "kivrel/restore/lib/RegistryStore.h"
#include "kivrel/restore/lib/ResourcesHelper.h"
#include "kivrel/restore/models/PartnerModel.h"
#include "kivrel/restore/models/UserModel.h"
#include "platform/registry.h"
#include "support/captured_log.h"
#include "support/peer_process.h"
#include "support/scoped_environment.h"

namespace {

using Ulvo::RegistryStore;
typedef RegistryStore::Credential Credential;

class RegistryStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The hive and the protection key file both live under this folder, as hiveFile() and the
        // unlink in the second test rely on.
        env_.set("XDG_CONFIG_HOME", dir_.file("config").c_str());
        // The program key is named by the language module.
        env_.set("LANG", "C");
        // Without a module, openProductKey returns null (see the last test), so every save and
        // load here depends on the key name checked next.
        ResourcesHelper::createInstance(L"ja");
        ASSERT_EQ(ResourcesHelper::loadRegistryKeyName(), L"Ulvo Oxbrae");
    }
    // Destroying the singleton matters because a second createInstance keeps the first instance,
    // so a module left over would carry into the next test.
    void TearDown() override { ResourcesHelper::destroyInstance(); }

    // The hive is an SQLite database with keys and key_values tables, which the first test reads
    // with the sqlite3 tool.
    std::string hiveFile() const { return dir_.file("config") + "/UlvoOxbrae/HKEY_CURRENT_USER.db"; }

    // Sets a value of the program key.
    void setValue(const wchar_t* name, DWORD type, const void* data, DWORD size) {
        // Writes straight through the platform registry API, bypassing RegistryStore, so the
        // reading side meets values of any type and size, as the switch and host tests need.
        HKEY product = RegistryStore::openProductKey();
        ASSERT_NE(product, nullptr);
        ASSERT_EQ(RegSetValueExW(product, name, 0, type, static_cast<const BYTE*>(data), size), ERROR_SUCCESS);
        RegCloseKey(product);
    }
    void deleteValue(const wchar_t* name) {
        HKEY product = RegistryStore::openProductKey();
        RegDeleteValueW(product, name);
        RegCloseKey(product);
    }

    // Members are destroyed in reverse order, so env_ restores XDG_CONFIG_HOME before the
    // directory it pointed to is removed.
    TestPeers::TempDir dir_{"registry-store-test"};
    TestSupport::ScopedEnvironment env_;
};

TEST_F(RegistryStoreTest, CredentialsAndKeysRoundTripSealed) {
    const std::string password = "correct horse battery staple";
    // The explicit length 14 takes every byte of the literal, its terminating NUL included, so the
    // key material carries embedded NUL bytes and a 0xFF byte that a C-string path would lose.
    const std::string material = std::string("key\0material\xFF", 14);
    RegistryStore::saveCredential(42, Credential{Credential::PASSWORD, password});
    RegistryStore::saveCredential(-7, Credential{Credential::TOKEN, "oauth-token-123"});
    RegistryStore::saveKeys(42, {{1, material}, {2, "second"}, {3, "third"}});
    // addKey appends to the saved list: the expected list keeps the id-0 key last, so the order
    // follows the calls, not the ids.
    RegistryStore::addKey(42, {0, "fourth"});

    std::optional<Credential> loaded = RegistryStore::loadCredential(42);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->kind, Credential::PASSWORD);
    EXPECT_EQ(loaded->text, password);
    loaded = RegistryStore::loadCredential(-7);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->kind, Credential::TOKEN);
    EXPECT_EQ(loaded->text, "oauth-token-123");
    // A restore with nothing saved gives an empty optional, not an empty credential.
    EXPECT_FALSE(RegistryStore::loadCredential(8));
    const Corvath::KeyManager::UserKeyList expected = {{1, material}, {2, "second"}, {3, "third"}, {0, "fourth"}};
    EXPECT_EQ(RegistryStore::loadKeys(42), expected);

    // A password and a token both stored: the password wins.
    RegistryStore::saveCredential(42, Credential{Credential::TOKEN, "a token"});
    // Saving a token for 42 adds a token value next to the password rather than replacing it, as
    // the last row of the layout below shows.
    EXPECT_EQ(RegistryStore::loadCredential(42)->text, password);

    // What the hive file holds, read by another program: the layout, and no secret in plain.
    std::string output;
    // Opening the file read-only with the sqlite3 tool checks the stored layout without going
    // through the registry layer.
    ASSERT_EQ(TestPeers::runCommand({"sqlite3", "-readonly", hiveFile(),
                                     "SELECT k.name, v.name, v.type FROM key_values v JOIN keys k ON k.id = v.key"
                                     " ORDER BY v.id"},
                                    &output),
              0)
        << output;
    // Each row is key|value|type, where 3 is REG_BINARY and 4 is REG_DWORD. Credentials are binary
    // values named pass or token under the restore's key. Each user key has its own key holding a
    // type DWORD and a binary val. Those keys appear as 0 to 3 in write order even though the last
    // key's own id is 0, so they are named by list position.
    EXPECT_EQ(output,
              "42|pass|3\n-7|token|3\n0|type|4\n0|val|3\n1|type|4\n1|val|3\n2|type|4\n2|val|3\n3|type|4\n3|val|3\n"
              "42|token|3\n");
    const std::string file = TestPeers::readFile(hiveFile());
    // Searching the raw file bytes for each plain secret shows the values are sealed before they
    // reach the hive.
    for (const std::string& secret : {password, std::string("oauth-token-123"), std::string("second")})
        EXPECT_EQ(file.find(secret), std::string::npos) << secret;
}

// Sealed values that the user's key no longer opens (a lost or replaced key file) are skipped, and logged:
// never an empty password or an empty key.
TEST_F(RegistryStoreTest, ValuesThatCannotBeOpenedAreSkipped) {
    RegistryStore::saveCredential(1, Credential{Credential::PASSWORD, "secret"});
    RegistryStore::saveCredential(2, Credential{Credential::TOKEN, "token"});
    RegistryStore::saveKeys(1, {{1, "old key"}});
    // Deleting the protection key file makes every value sealed before this line unopenable, while
    // the key written next, after it, loads again.
    ASSERT_EQ(::unlink((dir_.file("config") + "/UlvoOxbrae/protection.key").c_str()), 0);
    RegistryStore::addKey(1, {2, "new key"});

    // Logs are captured only from here on, so the three decrypt errors counted below come from the
    // loads, not the saves.
    TestSupport::CapturedLog store("restore:registrystore");
    TestSupport::CapturedLog crypto("restore:windowscrypto");
    EXPECT_FALSE(RegistryStore::loadCredential(1));
    EXPECT_FALSE(RegistryStore::loadCredential(2));
    const Corvath::KeyManager::UserKeyList expected = {{2, "new key"}};
    EXPECT_EQ(RegistryStore::loadKeys(1), expected);
    // Three failures: the password of restore 1, the token of restore 2 and the old user key,
    // which sits at position 0 and is therefore reported as user key 0.
    EXPECT_EQ(crypto.count(Quarnel::ERROR, "Failed to decrypt value with crypto: "), 3u);
    EXPECT_TRUE(store.contains(Quarnel::ERROR, "The stored password of restore 1 cannot be opened"));
    EXPECT_TRUE(store.contains(Quarnel::ERROR, "The stored token of restore 2 cannot be opened"));
    EXPECT_TRUE(store.contains(Quarnel::ERROR, "User key 0 of restore 1 cannot be read or opened"));

    // A damaged value too.
    HKEY restore = RegistryStore::openRestoreKey(3);
    ASSERT_NE(restore, nullptr);
    // Seven plain bytes under pass, never sealed by the store, must fail to load just like a value
    // sealed with a lost key.
    ASSERT_EQ(RegSetValueExW(restore, L"pass", 0, REG_BINARY, reinterpret_cast<const BYTE*>("garbage"), 7),
              ERROR_SUCCESS);
    RegCloseKey(restore);
    EXPECT_FALSE(RegistryStore::loadCredential(3));
}

// Restore 5 gets user keys below its key, which makes the plain delete refuse it; restore 6 holds
// only a credential and is removed through the restore-level call.
TEST_F(RegistryStoreTest, RemovingARestoreDeletesItsWholeTree) {
    RegistryStore::saveCredential(5, Credential{Credential::PASSWORD, "p"});
    RegistryStore::saveKeys(5, {{1, "a"}, {1, "b"}});
    RegistryStore::saveCredential(6, Credential{Credential::PASSWORD, "q"});
    HKEY product = RegistryStore::openProductKey();
    ASSERT_NE(product, nullptr);
    // A key with sub-keys refuses the plain delete; the tree delete takes it all.
    EXPECT_NE(RegDeleteKeyW(product, L"5"), ERROR_SUCCESS);
    EXPECT_TRUE(RegistryStore::deleteKeyTree(product, L"5"));
    // Once the tree is gone, a second tree delete of the same name reports false.
    EXPECT_FALSE(RegistryStore::deleteKeyTree(product, L"5"));
    HKEY gone = nullptr;
    // ERROR_FILE_NOT_FOUND, rather than any other failure, shows the key itself no longer exists.
    EXPECT_EQ(RegOpenKeyExW(product, L"5", 0, KEY_READ, &gone), ERROR_FILE_NOT_FOUND);
    RegistryStore::deleteRestoreKey(6);
    EXPECT_EQ(RegOpenKeyExW(product, L"6", 0, KEY_READ, &gone), ERROR_FILE_NOT_FOUND);
    RegCloseKey(product);
}

// Both restores belong to the same partner and user. Deleting through a model removes restore 12's
// key, but once the test's own user pointer is reset, the same call leaves restore 11's credential
// in place.
TEST_F(RegistryStoreTest, ACompletedRestoresKeyGoesWhileItsUserIsThere) {
    auto user = std::make_shared<Ulvo::UserModel>();
    auto partner = std::make_shared<Ulvo::PartnerModel>(user, 3, L"Account");
    Ulvo::RestoreModel::ptr kept = partner->createRestoreModel(11, L"n", L"t", L"alias", 1, L"hash", L"{}");
    Ulvo::RestoreModel::ptr removed = partner->createRestoreModel(12, L"n", L"t", L"alias", 1, L"hash", L"{}");
    RegistryStore::saveCredential(11, Credential{Credential::PASSWORD, "p"});
    RegistryStore::saveCredential(12, Credential{Credential::PASSWORD, "p"});
    RegistryStore::deleteRestoreKey(removed);
    EXPECT_FALSE(RegistryStore::loadCredential(12));
    user.reset();
    RegistryStore::deleteRestoreKey(kept);
    EXPECT_TRUE(RegistryStore::loadCredential(11));
}

// Both switches default to on, and only a REG_DWORD of 0 turns one off. A string "0", a QWORD 0
// and four zero bytes as REG_BINARY all leave it on.
TEST_F(RegistryStoreTest, TlsSwitchesOnlyADwordZeroTurnsOff) {
    EXPECT_TRUE(RegistryStore::verifyHostname());
    EXPECT_TRUE(RegistryStore::verifyPeerCertificate());
    const DWORD zero = 0, one = 1;
    const uint64_t zero64 = 0;
    const struct {
        DWORD type;
        const void* data;
        DWORD size;
        bool on;
    } cases[] = {
        {REG_DWORD, &zero, 4, false},
        {REG_DWORD, &one, 4, true},
        {REG_SZ, L"0", 4, true},
        {REG_QWORD, &zero64, 8, true},
        {REG_BINARY, &zero, 4, true},
    };
    // Each case overwrites the same value and the results alternate, so the switch is read afresh
    // at each call. The peer switch stays on throughout, so the two never affect each other.
    for (const auto& c : cases) {
        setValue(L"ssl.verifyhostname", c.type, c.data, c.size);
        EXPECT_EQ(RegistryStore::verifyHostname(), c.on) << c.type;
        EXPECT_TRUE(RegistryStore::verifyPeerCertificate());
    }
    setValue(L"ssl.verifypeercertificate", REG_DWORD, &zero, 4);
    EXPECT_FALSE(RegistryStore::verifyPeerCertificate());
}

TEST_F(RegistryStoreTest, HostOverrides) {
    const std::wstring storageDefault = L"https://storage.example/";
    EXPECT_EQ(RegistryStore::storageHost(storageDefault), storageDefault);
    EXPECT_EQ(RegistryStore::accountHost(L"account.example"), L"https://account.example");
    const struct {
        const wchar_t* value;
        const wchar_t* used;
    } cases[] = {
        {L"storage.test", L"https://storage.test"},
        {L"HTTPS://Storage.Test/x", L"HTTPS://Storage.Test/x"},
        {L"HTTP://127.0.0.1:8080/", L"HTTP://127.0.0.1:8080/"},
        {L"http://localhost:81", L"http://localhost:81"},
        {L"http://[::1]:81/", L"http://[::1]:81/"},
        // Plain http leaves this machine only as https.
        {L"http://storage.test/", L"https://storage.test/"},
        {L"http://127.0.0.1.evil.test/", L"https://127.0.0.1.evil.test/"},
        {L"http://127.0.0.1@evil.test/", L"https://127.0.0.1@evil.test/"},
        {L"http://127.1.2.3/", L"http://127.1.2.3/"},
        {L"http://", L"https://"},
    };
    for (const auto& c : cases) {
        // The byte size counts two bytes per character plus the terminator, the same convention as
        // the REG_SZ switch case.
        const DWORD size = static_cast<DWORD>((std::wcslen(c.value) + 1) * 2);
        setValue(L"thost", REG_SZ, c.value, size);
        EXPECT_EQ(RegistryStore::storageHost(storageDefault), c.used);
        // Setting thost never changes the account host.
        EXPECT_EQ(RegistryStore::accountHost(L"https://account.example"), L"https://account.example");
    }
    // Longer than any address: the default, and nothing read past the buffer.
    const std::wstring huge = L"https://" + std::wstring(5000, L'h') + L".test/";
    setValue(L"thost", REG_SZ, huge.c_str(), static_cast<DWORD>((huge.size() + 1) * 2));
    // A value of over 5000 characters is dropped in favour of the default rather than cut short.
    EXPECT_EQ(RegistryStore::storageHost(storageDefault), storageDefault);
    // Only a string counts.
    const DWORD number = 5;
    setValue(L"bhost", REG_DWORD, &number, 4);
    EXPECT_EQ(RegistryStore::accountHost(L"https://account.example"), L"https://account.example");
    // REG_EXPAND_SZ is refused like the DWORD, so only REG_SZ is taken; 14 bytes is x.test's six
    // characters plus terminator at two bytes each.
    setValue(L"bhost", REG_EXPAND_SZ, L"x.test", 14);
    EXPECT_EQ(RegistryStore::accountHost(L"https://account.example"), L"https://account.example");
}

// No ResourcesHelper instance exists here, so there is no key name. openProductKey gives null, the
// switches fall back to on, and a saved credential cannot be loaded back.
TEST(RegistryStoreWithoutModule, NoProgramKeyAndTheSafeDefaults) {
    TestPeers::TempDir dir;
    TestSupport::ScopedEnvironment env;
    env.set("XDG_CONFIG_HOME", dir.file("config").c_str());
    ASSERT_EQ(ResourcesHelper::getModule(), nullptr);
    EXPECT_EQ(RegistryStore::openProductKey(), nullptr);
    EXPECT_TRUE(RegistryStore::verifyHostname());
    RegistryStore::saveCredential(1, Credential{Credential::PASSWORD, "p"});
    EXPECT_FALSE(RegistryStore::loadCredential(1));
    // Nothing was written under the bare SOFTWARE key.
    HKEY software = nullptr;
    // A key for restore 1 placed straight under SOFTWARE, with no program key between, would show
    // up here.
    if (RegOpenKeyExW(HKEY_CURRENT_USER, L"SOFTWARE\\1", 0, KEY_READ, &software) == ERROR_SUCCESS) {
        RegCloseKey(software);
        ADD_FAILURE() << "a restore key under SOFTWARE";
    }
}

}  // namespace
