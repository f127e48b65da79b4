// The user model: what sign-in stores, the single sign-on of a launch file against the fake service
// (including where its URL may point), and the key list.
#include <gtest/gtest.h>

#include "corvath/key_manager.h"
#include "kivrel/restore/lib/RegistryStore.h"
#include "kivrel/restore/models/PartnerModel.h"
#include "kivrel/restore/models/UserModel.h"
#include "quarnel/string.h"
#include "tests/kivrel/restore/lib/AccountServiceFixture.h"

namespace {

using namespace AccountServiceFixture;
using Ulvo::UserModel;

TEST(UserModelTest, SignInStoresNameLowerCasedAndSecretsAsGiven) {
    auto user = std::make_shared<UserModel>();
    int requests = 0;
    user->authenticateRequested.connect([&](UserModel::ptr self) {
        EXPECT_EQ(self, user);
        ++requests;
    });
    user->authenticate(L"Ann@Example.COM", L"PassWORD");
    EXPECT_EQ(user->username, L"ann@example.com");
    EXPECT_EQ(user->password, L"PassWORD");
    // Tokens are case-sensitive: one lower-cased is another token.
    user->authenticateWithToken(L"AbC.dEf-9");
    EXPECT_EQ(user->oauthToken, L"AbC.dEf-9");
    EXPECT_EQ(requests, 2);
}

TEST(UserModelTest, KeysAreKeptInOrderWithoutDeduplication) {
    auto user = std::make_shared<UserModel>();
    std::vector<Ulvo::UserKeyHash> signalled;
    user->keyAdded.connect([&](UserModel::ptr, Ulvo::UserKeyHash key) { signalled.push_back(key); });
    user->addUserKey(3, "same");
    user->addUserKey(3, "same");
    EXPECT_EQ(user->getUserKeys(), (std::vector<Ulvo::UserKeyHash>{{3, "same"}, {3, "same"}}));
    EXPECT_EQ(signalled.size(), 2u);

    user->setPassphraseKey(L"secret words");
    std::vector<Ulvo::UserKeyHash> keys = user->getUserKeys();
    ASSERT_EQ(keys.size(), 6u);
    std::string digest, wide, cutWide, bytes;
    Corvath::KeyManager::compressUserKey("secret words", &digest, &wide, &cutWide, &bytes, true);
    EXPECT_EQ(std::vector<Ulvo::UserKeyHash>(keys.begin() + 2, keys.end()),
              (std::vector<Ulvo::UserKeyHash>{{0, cutWide}, {1, wide}, {3, digest}, {2, bytes}}));
    EXPECT_THROW(user->setPassphraseKey(L"\n"), Corvath::KeyEmptyException);
    EXPECT_EQ(user->getUserKeys().size(), 6u);
}

TEST(UserModelTest, PartnersAreReplacedAndSignalledEvenWhenEmpty) {
    auto user = std::make_shared<UserModel>();
    int changes = 0;
    user->partnersChanged.connect([&] { ++changes; });
    auto partner = user->createPartner(42, L"Acme");
    EXPECT_EQ(partner->getUser().lock(), user);
    EXPECT_TRUE(user->getPartners().empty());  // made, not added
    user->setPartners({partner});
    user->setPartners({});
    EXPECT_TRUE(user->getPartners().empty());
    EXPECT_EQ(changes, 2);
}

class UserModelSignOnTest : public AccountServiceTest {};

TEST_F(UserModelSignOnTest, LaunchRecordFetchesTheTokenOnlyFromTheService) {
    struct Case {
        std::string url;
        int32_t status;
        bool obtained;
        const wchar_t* username;
        const wchar_t* token;
        bool requested;
    } cases[] = {
        {baseUrl() + "/sso/ok", Ulvo::SSO_NONE, true, L"Ann@Example.com", L"MixedCase.Token-9", true},
        {baseUrl() + "/sso/other", Ulvo::SSO_OTHER_PRODUCT, false, L"", L"", true},
        {baseUrl() + "/sso/half", Ulvo::SSO_INCOMPLETE_REPLY, false, L"Ann@Example.com", L"", true},
        {baseUrl() + "/sso/missing", Ulvo::SSO_REQUEST_FAILED, false, L"", L"", true},
        // Another host, or plain http, is never asked.
        {baseUrl("127.0.0.1") + "/sso/ok", Ulvo::SSO_REQUEST_FAILED, false, L"", L"", false},
        {"http://localhost:1/sso/ok", Ulvo::SSO_REQUEST_FAILED, false, L"", L"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        configure(serviceConfig());
        UserModel user(Ulvo::SSO_NONE, Ulvo::SsoInfo{8, true, Quarnel::toUtf16(c.url)});
        EXPECT_EQ(user.ssoStatus, c.status);
        EXPECT_EQ(user.ssoTokenObtained, c.obtained);
        EXPECT_EQ(user.username, c.username);
        EXPECT_EQ(user.oauthToken, c.token);
        EXPECT_EQ(user.rid, 8);
        EXPECT_TRUE(user.home);
        EXPECT_EQ(records().size(), c.requested ? 1u : 0u);
    }
}

TEST_F(UserModelSignOnTest, LaunchRecordAfterAFailedStartIsNotFetched) {
    UserModel user(Ulvo::SSO_FILE_UNREADABLE,
                   Ulvo::SsoInfo{8, true, Quarnel::toUtf16(baseUrl() + "/sso/ok")});
    EXPECT_EQ(user.ssoStatus, Ulvo::SSO_FILE_UNREADABLE);
    EXPECT_EQ(user.rid, -1);
    EXPECT_FALSE(user.home);
    EXPECT_TRUE(records().empty());
}

}  // namespace

namespace {

// Credentials and keys of a stored restore go through the settings store and back into a fresh user, as
// after a restart; the token keeps its case.
TEST_F(UserModelSignOnTest, StoredCredentialAndKeysComeBackIntoTheUser) {
    struct Case {
        bool token;
        std::wstring password;
    } cases[] = {{true, L""}, {false, L"Pa:ss W&rd"}};
    for (const Case& c : cases) {
        auto user = std::make_shared<UserModel>();
        user->ssoTokenObtained = c.token;
        user->oauthToken = L"MixedCase.Token-9";
        user->authenticate(L"Ann@Example.com", c.password);
        user->addUserKey(1, std::string("k\0ey", 4));
        user->addUserKey(3, "second");
        auto partner = user->createPartner(42, L"Acme");  // a restore reaches its user through it
        auto restore = partner->createRestoreModel(70, L"R", L"", L"m", 3, L"h1", L"");
        Ulvo::RegistryStore::saveCredential(restore);
        Ulvo::RegistryStore::saveKeys(restore);

        auto reloaded = std::make_shared<UserModel>();
        reloaded->authenticate(L"ann@example.com", L"");
        auto reloadedPartner = reloaded->createPartner(42, L"Acme");
        auto again = reloadedPartner->createRestoreModel(70, L"R", L"", L"m", 3, L"h1", L"");
        int signIns = 0;
        reloaded->authenticateRequested.connect([&](UserModel::ptr) { ++signIns; });
        Ulvo::RegistryStore::loadCredential(again);
        Ulvo::RegistryStore::loadKeys(again);
        EXPECT_EQ(signIns, 1);
        EXPECT_EQ(reloaded->ssoTokenObtained, c.token);
        EXPECT_EQ(reloaded->oauthToken, c.token ? L"MixedCase.Token-9" : L"");
        EXPECT_EQ(reloaded->password, c.password);
        EXPECT_EQ(reloaded->getUserKeys(), user->getUserKeys());
        Ulvo::RegistryStore::deleteRestoreKey(70);
    }
}

}  // namespace
