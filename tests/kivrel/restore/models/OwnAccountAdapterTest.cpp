// An online restore made with an account-service adapter of its own, against the fake account service:
// what it reports through that adapter, and that the model and its adapter go with the model's last
// holder, also when that holder is one of the adapter's own jobs.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "kivrel/restore/lib/AccountAdapter.h"
#include "kivrel/restore/lib/AccountServiceFixture.h"
#include "kivrel/restore/models/PartnerModel.h"
#include "kivrel/restore/models/RestoreModel.h"
#include "kivrel/restore/models/UserModel.h"
#include "quarnel/string.h"

namespace {

using namespace AccountServiceFixture;
using namespace Ulvo;

class OwnAccountAdapterTest : public AccountServiceTest {
protected:
    void SetUp() override {
        AccountServiceTest::SetUp();
        user = std::make_shared<UserModel>();
        user->authenticate(Quarnel::toUtf16(kUser), Quarnel::toUtf16(kPassword));
        partner = user->createPartner(42, L"Acme");
        user->setSelectedPartner(partner);
    }

    // Whether the condition held within 30 seconds.
    static bool eventually(const std::function<bool()>& condition) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!condition()) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }
    bool received(const std::string& path, const std::string& name, const std::string& value) {
        for (const Request& request : records())
            if (request.path == path && request.queryValue(name) == value) return true;
        return false;
    }

    std::shared_ptr<UserModel> user;
    std::shared_ptr<PartnerModel> partner;
};

TEST_F(OwnAccountAdapterTest, OnlineRestoreReportsThroughItsOwnAdapter) {
    RestoreModel::ptr listed = partner->createRestoreModel(8, L"Eight", L"", L"pc", 3, L"h1", L"{}", true);
    EXPECT_EQ(listed->getVossicAdapter(), nullptr);

    RestoreModel::ptr model = partner->createRestoreModel(7, L"Seven", L"", L"pc", 3, L"h1", L"{}", false);
    std::shared_ptr<VossicAdapter> adapter = model->getVossicAdapter();
    ASSERT_NE(std::dynamic_pointer_cast<AccountAdapter>(adapter), nullptr);

    // The adapter's status failures reach the model, though it was attached before the model was owned.
    adapter->restoreStatusFailed(7, "in_progress", OxbraeErrorCode::NO_INTERNET_CONNECTION);
    EXPECT_EQ(model->getState(), NETWORK_ERROR);

    model->cancel();
    EXPECT_TRUE(eventually([&] { return model->slaReported.load(); }));
    EXPECT_TRUE(received("/client/update_restore_status", "restore_manager_status", "cancelled"));
    EXPECT_TRUE(received("/client/log_transfer", "restore_id", "7"));
    for (const Request& request : records()) EXPECT_EQ(request.user, "42 ann@example.com") << request.path;
}

TEST_F(OwnAccountAdapterTest, ModelAndAdapterGoWithTheLastHolder) {
    RestoreModel::ptr model = partner->createRestoreModel(7, L"Seven", L"", L"pc", 3, L"h1", L"{}", false);
    partner->setSelectedRestoreModel(model);
    model->cancel();  // hands the model itself to the adapter for the transfer log
    ASSERT_TRUE(eventually([&] { return model->slaReported.load(); }));

    std::weak_ptr<RestoreModel> restore = model;
    std::weak_ptr<VossicAdapter> adapter = model->getVossicAdapter();
    std::weak_ptr<PartnerModel> account = partner;
    model.reset();
    partner.reset();
    user.reset();
    // Neither the adapter (holding the user, the partner and the restore it worked for) nor the partner
    // (holding its selected restore) keeps the circle alive.
    EXPECT_TRUE(eventually([&] { return restore.expired() && adapter.expired() && account.expired(); }));
}

TEST_F(OwnAccountAdapterTest, LastHeldByAJobOfItsOwnAdapter) {
    configure(serviceConfig(
        R"(, "script": [{"path": "/client/update_restore_file_counts", "body": "OK", "delay_ms": 300}])"));
    RestoreModel::ptr model = partner->createRestoreModel(7, L"Seven", L"", L"pc", 3, L"h1", L"{}", false);
    model->setTotals(2, 20);
    model->setState(PAUSED);  // reports the counts: a job of the adapter now holds the model

    std::weak_ptr<RestoreModel> restore = model;
    std::weak_ptr<VossicAdapter> adapter = model->getVossicAdapter();
    model.reset();
    partner.reset();
    user.reset();
    EXPECT_FALSE(restore.expired());
    // The model goes on the adapter's thread when the job ends; the adapter follows it from elsewhere.
    EXPECT_TRUE(eventually([&] { return restore.expired() && adapter.expired(); }));
    EXPECT_TRUE(received("/client/update_restore_file_counts", "restore_id", "7"));
}

}  // namespace
