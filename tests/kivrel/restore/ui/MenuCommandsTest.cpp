// The main window's commands that make a restore without a sign-in, each answered by the file or folder
// chooser as a user answers it: the offline user they publish, the restore of the matching kind with its
// request, a cancelled chooser that publishes nothing, and the ids those restores get.
#include <gtest/gtest.h>

#include <set>

#include "kivrel/restore/lib/ResourcesHelper.h"
#include "kivrel/restore/models/ArchiveRestoreModel.h"
#include "kivrel/restore/models/EnvironmentModel.h"
#include "kivrel/restore/models/LocalRequests.h"
#include "kivrel/restore/models/PartnerModel.h"
#include "kivrel/restore/models/UserModel.h"
#include "kivrel/restore/ui/LocalRestoreIds.h"
#include "kivrel/restore/ui/MenuCommands.h"
#include "platform/comdlg32/comdlg32.h"
#include "quarnel/string.h"
#include "support/peer_process.h"
#include "support/scoped_environment.h"

namespace {

using Ulvo::MenuCommandHost;

class MenuCommands : public ::testing::Test {
protected:
    void SetUp() override {
        env_.set("XDG_CONFIG_HOME", dir_.file("config"));
        env_.set("XDG_DATA_HOME", dir_.file("data"));
        ResourcesHelper::createInstance(L"ja", Quarnel::toUtf16(ULVO_BINARY_DIR));
        ASSERT_EQ(TestPeers::runShell(dir_.path(), "mkdir -p in/sub && : > in/a.zip && : > in/b && : > in/c"), 0);
        host_.environment = environment_;
        host_.canReplaceWizard = [this] {
            ++wizardQuestions_;
            return true;
        };
        published_ = environment_->userCreated.connect([this](std::shared_ptr<Ulvo::UserModel> user) { users_.push_back(user); });
    }
    void TearDown() override {
        Platform::setFileChooser(nullptr);
        ResourcesHelper::destroyInstance();
    }

    // The chooser answers with these paths (nothing: cancelled) and records what it was asked.
    void answer(std::optional<std::vector<std::string>> paths) {
        Platform::setFileChooser([this, paths](const Platform::FileDialogRequest& request) {
            requests_.push_back(request);
            return paths;
        });
    }

    // The one restore of the one account of the last user published.
    Ulvo::RestoreModel::ptr published() {
        EXPECT_FALSE(users_.empty());
        if (users_.empty()) return nullptr;
        auto partners = users_.back()->getPartners();
        EXPECT_EQ(partners.size(), 1u);
        EXPECT_EQ(partners.front()->partnerId, 0);
        EXPECT_EQ(partners.front()->partnerName, L"");
        auto restores = partners.front()->getRestoreList();
        EXPECT_EQ(restores.size(), 1u);
        return restores.empty() ? nullptr : restores.front();
    }

    std::wstring path(const std::string& name) { return Quarnel::toUtf16(dir_.file(name)); }

    TestPeers::TempDir dir_{"menu-commands"};
    TestSupport::ScopedEnvironment env_;
    Ulvo::EnvironmentModel::ptr environment_ = std::make_shared<Ulvo::EnvironmentModel>();
    MenuCommandHost host_;
    boost::signals2::scoped_connection published_;
    std::vector<std::shared_ptr<Ulvo::UserModel>> users_;
    std::vector<Platform::FileDialogRequest> requests_;
    int wizardQuestions_ = 0;
};

TEST_F(MenuCommands, EachCommandPublishesItsRestore) {
    answer(std::vector<std::string>{dir_.file("in/a.zip")});
    Ulvo::onRestoreFromArchive(host_);
    auto archive = published();
    ASSERT_TRUE(archive);
    EXPECT_EQ(archive->kind(), 1);
    EXPECT_EQ(archive->getRestoreName(), Ulvo::archiveRestoreName());
    EXPECT_EQ(Ulvo::readArchiveFileRequest(archive->getRestoreJson()), path("in/a.zip"));
    ASSERT_EQ(requests_.size(), 1u);
    EXPECT_FALSE(requests_[0].multiple);
    EXPECT_FALSE(requests_[0].folders);

    // Three files of one folder: three full paths.
    answer(std::vector<std::string>{dir_.file("in/a.zip"), dir_.file("in/b"), dir_.file("in/c")});
    Ulvo::onDecryptFiles(host_);
    auto files = published();
    ASSERT_TRUE(files);
    EXPECT_EQ(files->kind(), 2);
    EXPECT_TRUE(requests_.back().multiple);
    EXPECT_EQ(Ulvo::readDecryptFilesRequest(files->getRestoreJson()),
              (std::vector<std::wstring>{path("in/a.zip"), path("in/b"), path("in/c")}));

    // One file in the multiple-selection dialog: that one path.
    answer(std::vector<std::string>{dir_.file("in/b")});
    Ulvo::onDecryptFiles(host_);
    EXPECT_EQ(Ulvo::readDecryptFilesRequest(published()->getRestoreJson()), std::vector<std::wstring>{path("in/b")});

    answer(std::vector<std::string>{dir_.file("in/sub")});
    Ulvo::onDecryptFolderContents(host_);
    auto folder = published();
    EXPECT_TRUE(requests_.back().folders);
    EXPECT_EQ(Ulvo::readDecryptFilesRequest(folder->getRestoreJson()), std::vector<std::wstring>{path("in/sub")});

    // The system state from a folder: the restore runs at once on this thread and ends cancelled, which
    // takes it off its account; the staging folder, the user's, stays.
    answer(std::vector<std::string>{dir_.file("in/sub")});
    const size_t before = users_.size();
    Ulvo::onSystemStateFromFolder(host_);
    ASSERT_EQ(users_.size(), before + 1);
    EXPECT_TRUE(users_.back()->getPartners().front()->getRestoreList().empty());
    EXPECT_EQ(TestPeers::runShell(dir_.path(), "test -d in/sub"), 0);

    // The device command asks nothing, of the user or of the wizard.
    const size_t questions = requests_.size();
    const int asked = wizardQuestions_;
    Ulvo::startDeviceRestore(environment_);
    EXPECT_EQ(published()->kind(), 3);
    EXPECT_EQ(requests_.size(), questions);
    EXPECT_EQ(wizardQuestions_, asked);
    EXPECT_EQ(wizardQuestions_, 5);
    EXPECT_EQ(users_.size(), 6u);
}

TEST_F(MenuCommands, CancelledChooserPublishesNothing) {
    answer(std::nullopt);
    Ulvo::onRestoreFromArchive(host_);
    Ulvo::onDecryptFiles(host_);
    Ulvo::onDecryptFolderContents(host_);
    Ulvo::onSystemStateFromFolder(host_);
    EXPECT_EQ(requests_.size(), 4u);
    EXPECT_TRUE(users_.empty());
    EXPECT_EQ(wizardQuestions_, 0);
}

// Ids of local restores are never shared: not between restores made in the same second, nor with a
// restore the environment holds (a queued one, or one stored and loaded at start-up).
TEST_F(MenuCommands, LocalRestoreIdsAreUnique) {
    auto owner = std::make_shared<Ulvo::UserModel>();
    auto partner = owner->createPartner(0, L"");
    std::set<int32_t> held;
    for (int32_t id = 100000; id < 101000; ++id) {
        environment_->addRestoreModel(
            partner->createArchiveRestoreModel(id, Ulvo::writeArchiveFileRequest(L"/x"), L"", L"", L""));
        held.insert(id);
    }
    std::set<int32_t> drawn;
    for (int i = 0; i < 500; ++i) {
        const int32_t id = Ulvo::newLocalRestoreId(environment_);
        EXPECT_GE(id, 100000);
        EXPECT_FALSE(held.count(id)) << id;
        EXPECT_TRUE(drawn.insert(id).second) << "drawn twice: " << id;
    }
    answer(std::vector<std::string>{dir_.file("in/a.zip")});
    Ulvo::onRestoreFromArchive(host_);
    Ulvo::onRestoreFromArchive(host_);
    ASSERT_EQ(users_.size(), 2u);
    EXPECT_NE(users_[0]->getPartners().front()->getRestoreList().front()->getRestoreId(),
              users_[1]->getPartners().front()->getRestoreList().front()->getRestoreId());
}

}  // namespace
