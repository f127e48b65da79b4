// The wizard's sign-in against the fake account service, driven through the pages' controls: the
// outcomes of an e-mail sign-in (wrong password, service down, one account and one restore, several
// accounts, an account without restores), the single sign-on of a launch file, and Finish reporting
// "in_progress" before the restore is handed to the environment.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <algorithm>

#include "WizardDriver.h"
#include "platform/comctl32/propsheet.h"
#include "platform/user32/controls.h"
#include "kivrel/restore/lib/ResourcesHelper.h"
#include "kivrel/restore/models/PartnerModel.h"
#include "kivrel/restore/models/UserModel.h"
#include "kivrel/restore/ui/BrandedDialog.h"
#include "kivrel/restore/ui/NewRestorePanel.h"
#include "kivrel/restore/ui/WizardPanel.h"
#include "platform/comdlg32/comdlg32.h"
#include "platform/user32/message.h"
#include "platform/user32/window.h"
#include "quarnel/openssl_providers.h"
#include "quarnel/string.h"
#include "support/account_service_peer.h"
#include "support/captured_log.h"
#include "support/peer_process.h"
#include "support/scoped_environment.h"

namespace {

using WizardTest::WizardDriver;

constexpr const char* kEmail = "ann@example.com";
constexpr const char* kPassword = "Pa:ss w&rd";

std::string restoreRecord(int id, int account, const std::string& name) {
    return R"({"status": "ready", "account": )" + std::to_string(account) + R"(, "record": {"restore_id": )" +
           std::to_string(id) + R"(, "machine_id": 3, "machine_hash": "h1", "restore_name": ")" + name +
           R"(", "restore_creation_time": "2026-01-01", "machine_alias": "pc", "restore_json_definition": "{}"}})";
}

// The user ann with the accounts given (each {"partner_id", "root_admin_id", "partner_name"}) and the
// restores given.
std::string serviceConfig(const std::string& partners, const std::string& restores, bool escrowedKey = true) {
    return R"({"users": [{"email": "ann@example.com", "password": "Pa:ss w&rd", "token": "Tok.en-9",
        "partners": [)" + partners + R"(], "escrowed_keys": [)" +
           (escrowedKey ? R"(["k1", "text", "a2V5MQ=="])" : "") + R"(]}],
      "restores": [)" + restores + R"(],
      "machines": {"h1": {"lines": ["quota:100", "user_spaceused:40", "encryption:1"]}},
      "files": {"/sso/ok": {"json": {"ulvo_user_email": "Ann@Example.com", "oauth_token": "Tok.en-9"}}}})";
}

const std::string kAcme = R"({"partner_id": 5, "root_admin_id": 42, "partner_name": "Acme"})";
const std::string kHome = R"({"partner_id": 6, "root_admin_id": 43, "partner_name": "Home"})";

// A service address nothing answers at.
std::string closedUrl() { return "https://127.0.0.1:" + std::to_string(TestPeers::freeLoopbackPort(AF_INET)); }

class WizardSignIn : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        Quarnel::loadOpenSSLProviders();
        service = new TestPeers::AccountServicePeer();
        moduleDir = new TestPeers::TempDir("wizard-module");
        // Every text and page of the shipped module, with the fake's authority trusted.
        std::string output;
        ASSERT_EQ(TestPeers::runCommand({std::string(ULVO_SOURCE_DIR) + "/scripts/build-resource-module",
                                         moduleDir->file("ja/Kivrel.dll.mui"), service->caPath()},
                                        &output),
                  0)
            << output;
    }
    static void TearDownTestSuite() {
        delete service;
        delete moduleDir;
    }

    void SetUp() override {
        env_.set("XDG_CONFIG_HOME", dir_.file("config"));
        env_.set("XDG_DATA_HOME", dir_.file("data"));
        env_.set("LANG", "C");
        for (const char* name : {"http_proxy", "https_proxy", "all_proxy", "no_proxy", "HTTP_PROXY", "HTTPS_PROXY",
                                 "ALL_PROXY", "NO_PROXY"})
            env_.unset(name);
        ResourcesHelper::createInstance(L"ja", Quarnel::toUtf16(moduleDir->path()));
        WizardTest::setProductSetting(L"bhost", service->baseUrl());
        // No storage service: an expansion that lists something fails at once on loopback.
        WizardTest::setProductSetting(L"thost", closedUrl());
        service->configure(serviceConfig(kAcme + "," + kHome, restoreRecord(7, 42, "Seven") + "," +
                                                                  restoreRecord(8, 42, "Eight")));
        service->clearRecord();
    }
    void TearDown() override { ResourcesHelper::destroyInstance(); }

    // Opens the wizard for a new user and signs in from page 1.
    void signIn(WizardDriver& wizard, const std::string& email, const std::string& password) {
        wizard.environment->newUser(Ulvo::SSO_NONE, nullptr);
        ASSERT_TRUE(wizard.waitForPage(Ulvo::PAGE_SIGN_IN));
        wizard.type(1008, Quarnel::toUtf16(email));
        wizard.type(1009, Quarnel::toUtf16(password));
        wizard.next();
    }

    std::string recorded() { return TestPeers::readFile(service->recordPath()); }

    static TestPeers::AccountServicePeer* service;
    static TestPeers::TempDir* moduleDir;
    TestPeers::TempDir dir_{"wizard-sign-in"};
    TestSupport::ScopedEnvironment env_;
};

TestPeers::AccountServicePeer* WizardSignIn::service = nullptr;
TestPeers::TempDir* WizardSignIn::moduleDir = nullptr;

struct SignInCase {
    const char* name;
    std::string partners;
    std::string restores;
    std::string password;
    bool serviceDown;
    int page;          // where the wizard stands afterwards
    unsigned message;  // the string shown, 0 for none
};

TEST_F(WizardSignIn, OutcomesOfAnEmailSignIn) {
    const SignInCase cases[] = {
        {"wrong password", kAcme, restoreRecord(7, 42, "Seven"), "wrong", false, Ulvo::PAGE_SIGN_IN, 114},
        {"service down", kAcme, restoreRecord(7, 42, "Seven"), kPassword, true, Ulvo::PAGE_SIGN_IN, 157},
        {"one account, one restore", kAcme, restoreRecord(7, 42, "Seven"), kPassword, false, Ulvo::PAGE_OPTIONS, 0},
        {"two accounts", kAcme + "," + kHome, restoreRecord(7, 42, "Seven"), kPassword, false, Ulvo::PAGE_ACCOUNTS, 0},
        {"two restores", kAcme, restoreRecord(7, 42, "Seven") + "," + restoreRecord(8, 42, "Eight"), kPassword, false,
         Ulvo::PAGE_RESTORES, 0},
        {"no restore", kAcme, "", kPassword, false, Ulvo::PAGE_SIGN_IN, 156},
    };
    for (const SignInCase& c : cases) {
        SCOPED_TRACE(c.name);
        service->configure(serviceConfig(c.partners, c.restores));
        if (c.serviceDown) WizardTest::setProductSetting(L"bhost", closedUrl());
        WizardDriver wizard;
        signIn(wizard, kEmail, c.password);
        const std::wstring expected = c.message ? Ulvo::loadDialogString(c.message) : std::wstring();
        if (c.message) {
            // 156 names the service's web address in place of its "%s".
            const std::wstring start = expected.substr(0, expected.find(L"%s"));
            ASSERT_TRUE(wizard.pumpUntil([&] { return !wizard.dialogs.empty(); }));
            EXPECT_EQ(wizard.dialogs.front().text.substr(0, start.size()), start);
            // Idle again: the user can correct the input.
            EXPECT_TRUE(wizard.pumpUntil([&] { return wizard.buttonsEnabled() & PSWIZB_NEXT; }));
        }
        ASSERT_TRUE(wizard.waitForPage(c.page));
        if (!c.message) {
            EXPECT_TRUE(wizard.dialogs.empty());
        }
        WizardTest::setProductSetting(L"bhost", service->baseUrl());
    }
}

TEST_F(WizardSignIn, AccountChoiceLeadsToTheRestoreChoice) {
    WizardDriver wizard;
    signIn(wizard, kEmail, kPassword);
    ASSERT_TRUE(wizard.waitForPage(Ulvo::PAGE_ACCOUNTS));
    EXPECT_EQ(SendDlgItemMessageW(wizard.page(), 1019, LB_GETCOUNT, 0, 0), 2);
    wizard.command(1019, LBN_DBLCLK);  // the first row, Acme, with the restores 7 and 8
    ASSERT_TRUE(wizard.waitForPage(Ulvo::PAGE_RESTORES));
    EXPECT_EQ(SendDlgItemMessageW(wizard.page(), 1019, LB_GETCOUNT, 0, 0), 2);
    SendDlgItemMessageW(wizard.page(), 1019, LB_SETCURSEL, 1, 0);
    wizard.next();
    ASSERT_TRUE(wizard.waitForPage(Ulvo::PAGE_OPTIONS));
    EXPECT_EQ(wizard.text(1022), L"Eight");
    // Back goes to the restore choice, and from there (two accounts) to the account choice.
    wizard.back();
    ASSERT_TRUE(wizard.waitForPage(Ulvo::PAGE_RESTORES));
    wizard.back();
    EXPECT_TRUE(wizard.waitForPage(Ulvo::PAGE_ACCOUNTS));
}

TEST_F(WizardSignIn, LaunchFileSignsInWithoutAskingAndFinishReportsInProgress) {
    WizardDriver wizard;
    Ulvo::SsoInfo launch;
    launch.rid = 7;
    launch.auth = Quarnel::toUtf16(service->baseUrl() + "/sso/ok");
    wizard.environment->newUser(Ulvo::SSO_NONE, &launch);
    // The token page takes the first account and its first restore.
    ASSERT_TRUE(wizard.waitForPage(Ulvo::PAGE_OPTIONS));
    EXPECT_TRUE(wizard.dialogs.empty());
    EXPECT_EQ(wizard.text(1022), L"Seven");
    // A single-sign-on user has no way back to the sign-in.
    EXPECT_EQ(wizard.buttonsEnabled(), DWORD(PSWIZB_NEXT));

    // The escrowed key settles the encryption: no private-key page.
    wizard.next();
    ASSERT_TRUE(wizard.waitForPage(Ulvo::PAGE_CONFIRM));
    EXPECT_EQ(wizard.text(1044), L"Seven");
    EXPECT_EQ(wizard.text(1021), Ulvo::loadDialogString(150));  // the original location
    wizard.finish();
    ASSERT_TRUE(wizard.pumpUntil([&] { return wizard.pageIndex() == -1; }));
    EXPECT_TRUE(wizard.dialogs.empty());
    const auto restores = wizard.environment->getRestoreModels();
    ASSERT_EQ(restores.size(), 1u);
    EXPECT_EQ(restores.front()->getRestoreId(), 7);
    EXPECT_TRUE(restores.front()->confirmed);
    const std::string record = recorded();
    EXPECT_NE(record.find("/client/update_restore_status?restore_id=7&restore_manager_status=in_progress"),
              std::string::npos)
        << record;
}

TEST_F(WizardSignIn, RefusedStatusLeavesTheRestoreWithTheWizard) {
    service->configure(serviceConfig(kAcme, restoreRecord(7, 42, "Seven")).insert(
        1, R"("script": [{"path": "/client/update_restore_status", "status": 500, "body": "down"}], )"));
    WizardDriver wizard;
    signIn(wizard, kEmail, kPassword);
    ASSERT_TRUE(wizard.waitForPage(Ulvo::PAGE_OPTIONS));
    wizard.next();
    ASSERT_TRUE(wizard.waitForPage(Ulvo::PAGE_CONFIRM));
    wizard.finish();
    ASSERT_TRUE(wizard.pumpUntil([&] { return !wizard.dialogs.empty(); }));
    EXPECT_TRUE(wizard.pumpUntil([&] { return wizard.buttonsEnabled() & PSWIZB_FINISH; }));
    EXPECT_EQ(wizard.pageIndex(), Ulvo::PAGE_CONFIRM);
    EXPECT_TRUE(wizard.environment->getRestoreModels().empty());
}

// What the user typed as a password never reaches a log, whatever the loggers' levels.
TEST_F(WizardSignIn, PasswordStaysOutOfTheLog) {
    TestSupport::CapturedLog log("", Quarnel::TRACE);
    WizardDriver wizard;
    signIn(wizard, kEmail, "Secret-Typed-42");
    ASSERT_TRUE(wizard.pumpUntil([&] { return !wizard.dialogs.empty(); }));
    signIn(wizard, kEmail, kPassword);
    ASSERT_TRUE(wizard.waitForPage(Ulvo::PAGE_ACCOUNTS));
    EXPECT_FALSE(log.contains("Secret-Typed-42"));
    EXPECT_FALSE(log.contains(kPassword));
}

// Without an escrowed key the machine's encryption type decides: a private key (type 1) and a type the
// service could not tell both lead to the private-key page, which takes a typed key or a key file.
TEST_F(WizardSignIn, PrivateKeyPage) {
    TestPeers::writeFile(dir_.file("key.txt"), "Key-From-File-7");
    TestPeers::writeFile(dir_.file("empty.key"), "");
    for (bool typeKnown : {true, false}) {
        SCOPED_TRACE(typeKnown ? "private key" : "encryption type unknown");
        std::string config = serviceConfig(kAcme, restoreRecord(7, 42, "Seven"), false);
        if (!typeKnown)
            config.insert(1, R"("script": [{"path": "/client/machine_get_info", "status": 500, "times": -1}], )");
        service->configure(config);
        TestSupport::CapturedLog log("", Quarnel::TRACE);
        WizardDriver wizard;
        signIn(wizard, kEmail, kPassword);
        ASSERT_TRUE(wizard.waitForPage(Ulvo::PAGE_OPTIONS));
        wizard.next();
        ASSERT_TRUE(wizard.waitForPage(Ulvo::PAGE_PRIVATE_KEY));
        EXPECT_EQ(wizard.text(1059), Ulvo::loadDialogString(188));

        // What the service's failures may add besides, the page's own messages are looked for.
        auto shown = [&](unsigned id) {
            for (const auto& dialog : wizard.dialogs)
                if (dialog.text == Ulvo::loadDialogString(id)) return true;
            return false;
        };
        // Nothing typed: 165, and the page stays.
        wizard.next();
        ASSERT_TRUE(wizard.pumpUntil([&] { return shown(165); }));
        EXPECT_EQ(wizard.pageIndex(), Ulvo::PAGE_PRIVATE_KEY);

        // A key file without keys is refused; one with a key is taken, and typing drops it again.
        wizard.dialogs.clear();
        for (const char* file : {"empty.key", "key.txt"}) {
            const std::string chosen = dir_.file(file);
            Platform::setFileChooser([chosen](const Platform::FileDialogRequest&) {
                return std::optional<std::vector<std::string>>({chosen});
            });
            wizard.command(1038, BN_CLICKED);
        }
        Platform::setFileChooser(nullptr);
        EXPECT_TRUE(wizard.pumpUntil([&] { return shown(166); }));
        EXPECT_EQ(wizard.text(1063), Quarnel::toUtf16(dir_.file("key.txt")));
        wizard.typeKeys(1065, L"Typed-Private-Key-9");
        EXPECT_EQ(wizard.text(1063), L"");
        wizard.next();
        ASSERT_TRUE(wizard.waitForPage(Ulvo::PAGE_CONFIRM));
        const auto restore = wizard.environment->getSelectedRestoreModel();
        ASSERT_TRUE(restore);
        auto partner = restore->getPartner().lock();
        ASSERT_TRUE(partner);
        EXPECT_EQ(partner->getUser().lock()->getUserKeys().size(), 4u) << "the four forms of the typed key";
        // Back from the confirm page returns to the key.
        wizard.back();
        EXPECT_TRUE(wizard.waitForPage(Ulvo::PAGE_PRIVATE_KEY));
        EXPECT_FALSE(log.contains("Typed-Private-Key-9"));
        EXPECT_FALSE(log.contains("Key-From-File-7"));
    }
}

}  // namespace
