// The selection controller's own rules, without a service: the keys of an account-service key map
// become the user's (a customer key in two forms), and a detached controller opens no more wizards.
#include <gtest/gtest.h>

#include "kivrel/restore/controllers/RestoreSelection.h"
#include "kivrel/restore/lib/ResourcesHelper.h"
#include "kivrel/restore/models/UserModel.h"
#include "quarnel/string.h"
#include "support/peer_process.h"
#include "support/scoped_environment.h"

namespace {

// Before each test the config folder is pointed into a temporary directory and the resources
// singleton is created from the build directory; TearDown destroys the singleton, so no test sees
// another's.
class RestoreSelectionTest : public ::testing::Test {
protected:
    void SetUp() override {
        env_.set("XDG_CONFIG_HOME", dir_.file("config"));
        ResourcesHelper::createInstance(L"ja", Quarnel::toUtf16(ULVO_BINARY_DIR));
    }
    void TearDown() override { ResourcesHelper::destroyInstance(); }

    TestPeers::TempDir dir_{"restore-selection"};
    TestSupport::ScopedEnvironment env_;
    // One environment per test, passed to every RestoreSelection the test makes.
    Ulvo::EnvironmentModel::ptr environment_ = std::make_shared<Ulvo::EnvironmentModel>();
};

TEST_F(RestoreSelectionTest, KeyMapsBecomeTheUsersKeys) {
    auto selection = std::make_shared<Ulvo::RestoreSelection>(environment_, nullptr);
    std::shared_ptr<Ulvo::UserModel> user = environment_->newUser(Ulvo::SSO_NONE, nullptr);
    // Adding a user to the environment is what opens the wizard window.
    ASSERT_NE(selection->getWizardWindow(), nullptr);
    std::vector<Ulvo::UserKeyHash> announced;
    boost::signals2::scoped_connection keys = user->keyAdded.connect(
        [&](std::shared_ptr<Ulvo::UserModel>, Ulvo::UserKeyHash key) { announced.push_back(key); });
    // Two map entries give three keys, all of kind 3: the "text" entry adds its material, and the
    // "ckey" entry adds its material followed by a second, different form.
    selection->onEscrowedKeysLoaded({{"a", {"text", "escrowed"}}, {"b", {"ckey", "customer"}}});
    const std::vector<Ulvo::UserKeyHash> held = user->getUserKeys();
    ASSERT_EQ(held.size(), 3u);
    for (const Ulvo::UserKeyHash& key : held) EXPECT_EQ(key.kind, 3);
    EXPECT_EQ(held[0].material, "escrowed");
    EXPECT_EQ(held[1].material, "customer");
    EXPECT_NE(held[2].material, "customer") << "the digest form";
    // keyAdded fires once for each key, in the order the user stores them.
    EXPECT_EQ(announced, held);
    // An empty map adds nothing.
    selection->onEscrowedKeysLoaded({});
    EXPECT_EQ(user->getUserKeys().size(), 3u);
    selection->closeWizard();
    EXPECT_EQ(selection->getWizardWindow(), nullptr);
}

TEST_F(RestoreSelectionTest, DetachedControllerOpensNoWizard) {
    auto selection = std::make_shared<Ulvo::RestoreSelection>(environment_, nullptr);
    selection->detach();
    environment_->newUser(Ulvo::SSO_NONE, nullptr);
    EXPECT_EQ(selection->getWizardWindow(), nullptr);
    // The environment's quit signal detaches it as well.
    auto second = std::make_shared<Ulvo::RestoreSelection>(environment_, nullptr);
    // Signalling quitting detaches this second controller without any call to detach().
    environment_->quitting();
    environment_->newUser(Ulvo::SSO_NONE, nullptr);
    EXPECT_EQ(second->getWizardWindow(), nullptr);
}

}  // namespace
