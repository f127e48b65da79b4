// The account-service adapter against the fake service: the credentials each kind of user sends (and to
// whom), the lists it turns into models, the order of its failure signals, the bound on retries, and the
// transfer log as the service receives it.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "AccountServiceFixture.h"
#include "kivrel/restore/lib/AccountAdapter.h"
#include "kivrel/restore/models/PartnerModel.h"
#include "kivrel/restore/models/RestoreModel.h"
#include "kivrel/restore/models/UserModel.h"
#include "quarnel/log.h"
#include "quarnel/string.h"
#include "support/captured_log.h"

namespace {

using namespace AccountServiceFixture;
using Ulvo::AccountAdapter;

// What the adapter signalled, one line each, in order.
class Signals {
public:
    explicit Signals(AccountAdapter& adapter) {
        adapter.partnerListFailed.connect([this] { add("partnerListFailed"); });
        adapter.partnerListConnectionFailed.connect([this] { add("partnerListConnectionFailed"); });
        adapter.escrowedKeysFailed.connect([this] { add("escrowedKeysFailed"); });
        adapter.ckeyFailed.connect([this] { add("ckeyFailed"); });
        adapter.restoreListFailed.connect([this] { add("restoreListFailed"); });
        adapter.restoreCountsUpdated.connect([this] { add("restoreCountsUpdated"); });
        adapter.partnersLoaded.connect([this](const AccountAdapter::PartnerList& list) {
            std::string line = "partnersLoaded";
            for (const auto& partner : list)
                line +=
                    " " + std::to_string(partner->partnerId) + ":" + Quarnel::toUtf8(partner->partnerName);
            std::lock_guard<std::mutex> lock(m_mutex);
            partners = list;
            addLocked(line);
        });
        adapter.restoresLoaded.connect([this](const AccountAdapter::RestoreList& list) {
            std::string line = "restoresLoaded";
            for (const auto& restore : list) line += " " + std::to_string(restore->getRestoreId());
            add(line);
        });
        adapter.escrowedKeysLoaded.connect([this](const AccountAdapter::KeyMap& keys) {
            add("escrowedKeysLoaded " + std::to_string(keys.size()));
        });
        adapter.ckeyLoaded.connect(
            [this](const AccountAdapter::KeyMap& keys) { add("ckeyLoaded " + std::to_string(keys.size())); });
        adapter.restoreStatusUpdated.connect([this](unsigned long id, std::string status) {
            add("statusUpdated " + std::to_string(id) + " " + status);
        });
        adapter.restoreStatusFailed.connect([this](unsigned long id, std::string status, OxbraeErrorCode) {
            add("statusFailed " + std::to_string(id) + " " + status);
        });
        adapter.encryptionTypeLoaded.connect([this](int32_t type, bool failed) {
            add("encryptionType " + std::to_string(type) + (failed ? " failed" : ""));
        });
    }

    // The lines once there are at least count of them (what came within 30 s otherwise).
    std::vector<std::string> wait(size_t count) {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait_for(lock, std::chrono::seconds(30), [&] { return m_lines.size() >= count; });
        return m_lines;
    }

    AccountAdapter::PartnerList partners;

private:
    void add(const std::string& line) {
        std::lock_guard<std::mutex> lock(m_mutex);
        addLocked(line);
    }
    void addLocked(const std::string& line) {
        m_lines.push_back(line);
        m_changed.notify_all();
    }
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::string> m_lines;
};

class AccountAdapterTest : public AccountServiceTest {
protected:
    std::shared_ptr<Ulvo::UserModel> passwordUser() {
        auto user = std::make_shared<Ulvo::UserModel>();
        user->authenticate(Quarnel::toUtf16("Ann@Example.COM"), Quarnel::toUtf16(kPassword));
        return user;
    }
    std::shared_ptr<Ulvo::UserModel> tokenUser(bool home, int32_t rid) {
        auto user = std::make_shared<Ulvo::UserModel>();
        user->ssoTokenObtained = true;
        user->username = Quarnel::toUtf16(kUser);
        user->oauthToken = Quarnel::toUtf16(kToken);
        user->home = home;
        user->rid = rid;
        return user;
    }
};

TEST_F(AccountAdapterTest, PasswordUserListsAccountsThenActsForOneWithBasicCredentials) {
    TestSupport::CapturedLog log("restore");
    auto adapter = std::make_shared<AccountAdapter>();
    Signals signals(*adapter);
    auto user = passwordUser();
    adapter->loadPartners(user);
    // Ordered by partner_id: account 42, then the user's own account (no root_admin_id).
    EXPECT_EQ(signals.wait(1), std::vector<std::string>{"partnersLoaded 42:Acme -1:Home"});

    for (const auto& partner : signals.partners) adapter->getEscrowedKeys(user, partner);
    adapter->loadRestores(user, signals.partners.front());
    EXPECT_EQ(signals.wait(4).back(), "restoresLoaded 7 8");

    const std::vector<Request> requests = records();
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[0].path, "/client/load_users");
    EXPECT_EQ(requests[0].user, kUser);
    EXPECT_EQ(requests[1].user, "42 ann@example.com");
    EXPECT_EQ(requests[2].user, kUser);  // an account without an id: the plain user name
    EXPECT_EQ(requests[3].path, "/client/load_restores");
    EXPECT_EQ(requests[3].user, "42 ann@example.com");
    EXPECT_EQ(requests[3].queryValue("restore_manager_status"), "ready");
    for (const Request& request : requests) EXPECT_EQ(request.status, 200) << request.path;

    adapter.reset();
    for (const std::string& line : log.lines()) {
        EXPECT_EQ(line.find(kPassword), std::string::npos) << line;
        EXPECT_EQ(line.find(Quarnel::base64encode(std::string(kUser) + ":" + kPassword)), std::string::npos)
            << line;
    }
}

// Jobs still queued when the adapter goes are run to their end over a connection that still works.
TEST_F(AccountAdapterTest, JobsQueuedWhenTheAdapterGoesStillReachTheService) {
    auto adapter = std::make_shared<AccountAdapter>();
    Signals signals(*adapter);
    auto user = passwordUser();
    for (int i = 0; i < 4; ++i) adapter->loadPartners(user);
    adapter.reset();
    EXPECT_EQ(signals.wait(4), std::vector<std::string>(4, "partnersLoaded 42:Acme -1:Home"));
    EXPECT_EQ(records().size(), 4u);
}

TEST_F(AccountAdapterTest, TokenUserGetsOneStandInAccountAndOnlyTheLaunchedRestore) {
    struct Case {
        bool home;
        int32_t rid;
        const char* partners;
        const char* restores;
    } cases[] = {
        {true, 8, "partnersLoaded -1:Unused", "restoresLoaded 8"},
        {false, 7, "partnersLoaded 12345:Unused", "restoresLoaded 7"},
        {false, 99, "partnersLoaded 12345:Unused", "restoresLoaded"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rid);
        configure(serviceConfig());
        auto adapter = std::make_shared<AccountAdapter>();
        Signals signals(*adapter);
        auto user = tokenUser(c.home, c.rid);
        adapter->loadPartners(user);
        ASSERT_EQ(signals.wait(1), std::vector<std::string>{c.partners});
        EXPECT_TRUE(records().empty());  // the stand-in costs no request

        adapter->loadRestores(user, signals.partners.front());
        EXPECT_EQ(signals.wait(2).back(), c.restores);
        const std::vector<Request> requests = records();
        ASSERT_EQ(requests.size(), 1u);
        // The token goes exactly as the service issued it.
        EXPECT_EQ(requests[0].header("Authorization"),
                  "Bearer " + Quarnel::base64encode(std::string(kToken)));
        EXPECT_EQ(requests[0].status, 200);
    }
}

TEST_F(AccountAdapterTest, FailedCallsSignalTheirFailureThenTheirEmptyResult) {
    struct Case {
        const char* path;
        std::function<void(AccountAdapter&, std::shared_ptr<Ulvo::UserModel>,
                           std::shared_ptr<Ulvo::PartnerModel>, std::shared_ptr<Ulvo::RestoreModel>)>
            call;
        std::vector<std::string> signals;
    } cases[] = {
        {"/client/get_encryption_keys",
         [](auto& a, auto u, auto p, auto) { a.getEscrowedKeys(u, p); },
         {"escrowedKeysFailed", "escrowedKeysLoaded 0"}},
        {"/client/config",
         [](auto& a, auto u, auto p, auto r) { a.loadCKey(u, p, r); },
         {"ckeyFailed", "ckeyLoaded 0"}},
        {"/client/machine_get_info",
         [](auto& a, auto, auto, auto r) { a.loadEncryptionType(r); },
         {"encryptionType 1073741824 failed", "restoreListFailed"}},
        {"/client/update_restore_status",
         [](auto& a, auto, auto, auto) { a.updateRestoreStatus(7, "completed"); },
         {"statusFailed 7 completed"}},
        {"/client/load_users", [](auto& a, auto u, auto, auto) { a.loadPartners(u); }, {"partnerListFailed"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        configure(serviceConfig(R"(, "script": [{"path": ")" + std::string(c.path) +
                                R"(", "times": -1, "body": "ERROR: Unknown machine"}])"));
        auto adapter = std::make_shared<AccountAdapter>();
        Signals signals(*adapter);
        auto user = passwordUser();
        auto partner = user->createPartner(42, L"Acme");
        auto restore = partner->createRestoreModel(7, L"Seven", L"", L"pc", 3, L"h1", L"{}");
        adapter->setUser(user);
        adapter->setPartner(partner);
        c.call(*adapter, user, partner, restore);
        EXPECT_EQ(signals.wait(c.signals.size()), c.signals);
        adapter.reset();
        EXPECT_EQ(signals.wait(c.signals.size()), c.signals);  // nothing more came
    }
}

TEST_F(AccountAdapterTest, CustomerKeyIsFetchedOnlyFromTheServiceOverHttps) {
    for (const std::string& url : std::vector<std::string>{
             baseUrl("127.0.0.1") + "/key", "http://localhost:1/key", "https://elsewhere.invalid/key"}) {
        SCOPED_TRACE(url);
        configure(serviceConfig(
            R"(, "script": [{"path": "/client/config", "body": "{\"userinfo.encryption_key_url\": \")" + url +
            R"(\"}"}])"));
        auto adapter = std::make_shared<AccountAdapter>();
        Signals signals(*adapter);
        auto user = passwordUser();
        auto partner = user->createPartner(42, L"Acme");
        auto restore = partner->createRestoreModel(7, L"Seven", L"", L"pc", 3, L"h1", L"{}");
        adapter->loadCKey(user, partner, restore);
        EXPECT_EQ(signals.wait(1).back(), "ckeyLoaded 0");
        adapter.reset();
        const std::vector<Request> requests = records();
        ASSERT_EQ(requests.size(), 1u);  // only the question for the location
        EXPECT_EQ(requests[0].path, "/client/config");
    }
}

TEST_F(AccountAdapterTest, ConnectionsCutEveryTimeAreTriedFiveTimesThenFail) {
    configure(
        serviceConfig(R"(, "script": [{"path": "/client/load_restores", "times": -1, "cut": "close"}])"));
    TestSupport::CapturedLog log("restore:vossicadapter");
    auto adapter = std::make_shared<AccountAdapter>();
    Signals signals(*adapter);
    auto user = passwordUser();
    const auto started = std::chrono::steady_clock::now();
    adapter->loadRestores(user, user->createPartner(42, L"Acme"));
    EXPECT_EQ(signals.wait(1), std::vector<std::string>{"restoreListFailed"});
    // Waits of 0, 1, 2 and 3 seconds between the five tries.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(6));
    EXPECT_EQ(records().size(), 5u);
    EXPECT_EQ(log.count(Quarnel::ERROR, "Connection failed. Too many retries."), 1u);
}

TEST_F(AccountAdapterTest, TransferLogReachesTheServiceAndMarksTheRestore) {
    auto adapter = std::make_shared<AccountAdapter>();
    auto user = passwordUser();
    auto partner = user->createPartner(42, L"Acme");
    auto restore = partner->createRestoreModel(7, L"Seven", L"", L"pc", 3, L"h1", L"{}");
    std::mutex mutex;
    std::condition_variable reported;
    bool done = false;
    restore->slaReportedChanged.connect([&](Ulvo::RestoreModel::ptr) {
        std::lock_guard<std::mutex> lock(mutex);
        done = true;
        reported.notify_all();
    });
    adapter->setPartner(partner);
    adapter->logTransfer(user, restore);
    {
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(reported.wait_for(lock, std::chrono::seconds(30), [&] { return done; }));
    }
    EXPECT_TRUE(restore->slaReported.load());
    const std::vector<Request> requests = records();
    ASSERT_EQ(requests.size(), 1u);
    const Request& sent = requests[0];
    EXPECT_EQ(sent.path, "/client/log_transfer");
    EXPECT_EQ(sent.user, "42 ann@example.com");
    EXPECT_EQ(sent.queryValue("machineid"), "h1");
    EXPECT_EQ(sent.queryValue("codename"), "ulvo");
    EXPECT_EQ(sent.queryValue("ver"), "5.1.0");
    EXPECT_EQ(sent.queryValue("platform"), "linux");
    EXPECT_EQ(sent.queryValue("restore_id"), "7");
    EXPECT_EQ(sent.queryValue("result"), "4294967287");  // never started: cancelled
    EXPECT_EQ(sent.queryValue("zephal_network_latency"), "-1");
    EXPECT_EQ(sent.queryValue("data_transfered_rate_avg"), "0");
}

}  // namespace
