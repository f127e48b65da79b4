// How the models reach the models beside them: the environment's new users and its quit message, a
// restore's history model, the partner's factories of the local restores, and the user's keys handed to
// the selected restore.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "ModelFakes.h"
#include "kivrel/restore/models/ArchiveRestoreModel.h"
#include "kivrel/restore/models/DecryptFileRestoreModel.h"
#include "kivrel/restore/models/EnvironmentModel.h"
#include "kivrel/restore/models/HistoryModel.h"
#include "kivrel/restore/models/LocalRequests.h"
#include "kivrel/restore/models/MediaRestoreModel.h"
#include "platform/user32/message.h"
#include "quarnel/string.h"
#include "support/peer_process.h"

using namespace Ulvo;
using ModelFakes::Restore;

namespace {

// Takes whatever earlier tests of this thread left in its queue (a quit included).
void drainMessages() {
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
    }
}

TEST(EnvironmentModelWiring, NewUserIsAnnouncedAndOwnedByTheCaller) {
    EnvironmentModel environment;
    std::vector<UserModel::ptr> announced;
    environment.userCreated.connect([&](UserModel::ptr user) { announced.push_back(user); });

    UserModel::ptr plain = environment.newUser(SSO_NONE, nullptr);
    // A launch record that start-up could not read fully asks nothing of the network.
    SsoInfo launch{5, true, L"https://localhost:1/sso"};
    UserModel::ptr unreadable = environment.newUser(SSO_FILE_UNREADABLE, &launch);

    ASSERT_EQ(announced.size(), 2u);
    EXPECT_EQ(announced[0], plain);
    EXPECT_EQ(announced[1], unreadable);
    EXPECT_EQ(plain->ssoStatus, SSO_NONE);
    EXPECT_EQ(unreadable->ssoStatus, SSO_FILE_UNREADABLE);
    EXPECT_EQ(unreadable->rid, -1);
    EXPECT_FALSE(unreadable->home);

    // Owned by a shared pointer, so the operations that hand out the user work.
    int requests = 0;
    plain->authenticateRequested.connect([&](UserModel::ptr user) { requests += user == plain; });
    plain->authenticate(L"Ann@Example.com", L"pw");
    EXPECT_EQ(requests, 1);
    EXPECT_EQ(plain->createPartner(3, L"A")->getUser().lock(), plain);

    // The environment keeps none of them.
    std::weak_ptr<UserModel> gone = plain;
    announced.clear();
    plain.reset();
    EXPECT_TRUE(gone.expired());
}

TEST(EnvironmentModelWiring, QuitEndsTheMessageLoopAfterQuitting) {
    drainMessages();
    EnvironmentModel environment;
    bool quitSeenWhenQuitting = true;
    environment.quitting.connect([&] {
        MSG message;
        quitSeenWhenQuitting = PeekMessageW(&message, nullptr, WM_QUIT, WM_QUIT, PM_NOREMOVE);
    });
    environment.quit();
    EXPECT_FALSE(quitSeenWhenQuitting);
    MSG message{};
    ASSERT_TRUE(PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(message.message, UINT(WM_QUIT));
    EXPECT_EQ(message.wParam, 0u);
    // Taken, so no later loop of this thread ends at once.
    EXPECT_FALSE(PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE));
}

TEST(RestoreModelWiring, HistoryModelIsMadeOnceAndFollowsTheRestore) {
    Restore r(false);
    std::shared_ptr<HistoryModel> first, second;
    // Two first uses at once make one history model.
    std::thread other([&] { second = r.model->getHistoryModel(); });
    first = r.model->getHistoryModel();
    other.join();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first, second);
    EXPECT_EQ(r.model->getHistoryModel(), first);

    std::vector<std::wstring> added;
    first->entryAdded.connect([&](RestoreFile& file) { added.push_back(file.path); });
    r.model->setTotals(2, 20);
    RestoreFile a = ModelFakes::file(L"C:/a");
    r.model->queueFile(a);
    a = r.model->nextFile();
    r.model->fileRestored(a);
    EXPECT_EQ(added, std::vector<std::wstring>{L"C:/a"});

    // The history model holds the restore weakly: both go when the restore's last holder lets go.
    std::weak_ptr<RestoreModel> restore = r.model;
    std::weak_ptr<HistoryModel> history = first;
    first.reset();
    second.reset();
    r.model.reset();
    EXPECT_TRUE(restore.expired());
    EXPECT_TRUE(history.expired());
}

TEST(PartnerModelWiring, LocalFactoriesReadTheirRequests) {
    auto user = std::make_shared<UserModel>();
    auto partner = user->createPartner(0, L"");
    // Each made model is tied to the partner, kept out of its list, and ready once its expansion is done.
    auto check = [&](const RestoreModel::ptr& model, int32_t kind, const std::wstring& request) {
        ASSERT_NE(model, nullptr);
        EXPECT_EQ(model->kind(), kind);
        EXPECT_EQ(model->getPartner().lock(), partner);
        EXPECT_EQ(model->getRestoreId(), 100007);
        EXPECT_EQ(model->getRestoreName(), L"name");
        EXPECT_EQ(model->getCreationDate(), L"when");
        EXPECT_EQ(model->getMachineName(), L"alias");
        EXPECT_EQ(model->getRestoreJson(), request);
        EXPECT_EQ(model->getVossicAdapter(), nullptr);
        model->setExpansionComplete();
        EXPECT_TRUE(model->readyToDownload.load());
    };

    const std::wstring archiveRequest = writeArchiveFileRequest(L"/in/\u00e9t\u00e9.zip");
    auto archive = partner->createArchiveRestoreModel(100007, archiveRequest, L"name", L"when", L"alias");
    check(archive, 1, archiveRequest);
    EXPECT_EQ(archive->getArchivePath(), L"/in/\u00e9t\u00e9.zip");

    const std::vector<std::wstring> chosen{L"/in/a.txt", L"/in/Docs"};
    const std::wstring decryptRequest = writeDecryptFilesRequest(chosen);
    auto decrypt = partner->createDecryptFileRestoreModel(100007, decryptRequest, L"name", L"when", L"alias");
    check(decrypt, 2, decryptRequest);
    EXPECT_EQ(decrypt->getChosenPaths(), chosen);
    EXPECT_EQ(decrypt->getArchivePath(), L"");

    const std::vector<std::wstring> packages{L"/media/d/a.tar.x", L"/media/d/b.tar.x"};
    auto device = partner->createMediaRestoreModel(100007, writeDeviceRestoreRequest(packages, "k\x01y"), L"name",
                                                   L"when", L"alias");
    // The key is held in memory only; the definition kept is the stored form without it.
    check(device, 3, writeDeviceRestoreRequest(packages, ""));
    EXPECT_EQ(device->getArchiveFiles(), packages);
    EXPECT_EQ(device->getEncryptionKey(), "k\x01y");
    // That stored form comes back as a model that waits for the key.
    auto reloaded = partner->createMediaRestoreModel(100007, device->getRestoreJson(), L"name", L"when", L"alias");
    check(reloaded, 3, device->getRestoreJson());
    EXPECT_EQ(reloaded->getArchiveFiles(), packages);
    EXPECT_EQ(reloaded->getEncryptionKey(), "");
    auto empty = partner->createMediaRestoreModel(100007, L"", L"name", L"when", L"alias");
    check(empty, 3, L"");
    EXPECT_TRUE(empty->getArchiveFiles().empty());

    EXPECT_TRUE(partner->getRestoreList().empty());
}

TEST(PartnerModelWiring, RequestsOfTheWrongShape) {
    auto user = std::make_shared<UserModel>();
    auto partner = user->createPartner(0, L"");
    struct Case {
        const wchar_t* request;
        bool deviceMade;
    };
    const Case cases[] = {
        {L"not json", false},
        {L"{\"AESTarFile\": [\"/p\"]}", false},          // no key at all
        {L"{\"EncryptionKey\": \"k\"}", false},          // no packages
        {L"{\"AESTarFile\": 5, \"EncryptionKey\": \"k\"}", false},
        {L"{\"ArchiveFile\": 5, \"DecryptFiles\": [1, 2]}", false},
        {L"[1, 2]", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Quarnel::toUtf8(c.request));
        // Archive and decrypt models are always made, with an empty path or list; a device request the
        // reader rejects makes none.
        auto archive = partner->createArchiveRestoreModel(1, c.request, L"", L"", L"");
        ASSERT_NE(archive, nullptr);
        EXPECT_EQ(archive->getArchivePath(), L"");
        auto decrypt = partner->createDecryptFileRestoreModel(1, c.request, L"", L"", L"");
        ASSERT_NE(decrypt, nullptr);
        EXPECT_TRUE(decrypt->getChosenPaths().empty());
        EXPECT_EQ(partner->createMediaRestoreModel(1, c.request, L"", L"", L"") != nullptr, c.deviceMade);
    }
}

// An online restore that records the keys it is given.
class KeyRecordingModel : public RestoreModel {
public:
    using RestoreModel::RestoreModel;
    void setUserKeys(std::vector<UserKeyHash> keys) override { given.push_back(keys); }
    std::vector<std::vector<UserKeyHash>> given;
};

// An archive restore whose key sets the test may read.
class ArchiveKeyProbe : public ArchiveRestoreModel {
public:
    using ArchiveRestoreModel::ArchiveRestoreModel;
    using ArchiveRestoreModel::keySetsCopy;
};

TEST(UserModelWiring, KeysGoToTheSelectedRestoreOnly) {
    auto user = std::make_shared<UserModel>();
    user->addUserKey(3, "first");
    // No partner selected, then a partner without a selected restore: nothing to hand the keys to.
    user->applyKeysToSelectedRestore();
    auto partner = user->createPartner(42, L"Acme");
    user->setSelectedPartner(partner);
    user->applyKeysToSelectedRestore();

    auto online = std::make_shared<KeyRecordingModel>(partner, 7, L"", L"", L"m", 1, L"h", L"");
    partner->setSelectedRestoreModel(online);
    user->applyKeysToSelectedRestore();
    ASSERT_EQ(online->given.size(), 1u);
    EXPECT_EQ(online->given[0], (std::vector<UserKeyHash>{{3, "first"}}));
    // An online restore leaves the list alone: the agent builds the restore's storage adapter from it.
    EXPECT_EQ(user->getUserKeys(), (std::vector<UserKeyHash>{{3, "first"}}));

    // A passphrase adds its four forms and hands the whole list over.
    user->setPassphraseKey(L"pass phrase");
    ASSERT_EQ(online->given.size(), 2u);
    EXPECT_EQ(online->given[1].size(), 5u);
    EXPECT_EQ(online->given[1], user->getUserKeys());
}

TEST(UserModelWiring, LocalRestoreMakesOneKeySetPerHandOver) {
    auto user = std::make_shared<UserModel>();
    auto partner = user->createPartner(0, L"");
    user->setSelectedPartner(partner);
    auto archive = std::make_shared<ArchiveKeyProbe>(partner, 5, L"/in/a.zip", L"", L"", L"", L"{}");
    partner->setSelectedRestoreModel(archive);
    const std::string wrong(32, 'w'), right(32, 'r');

    user->addUserKey(3, wrong);
    user->applyKeysToSelectedRestore();
    // The archive took the keys into a set of its own and emptied the user's list ...
    EXPECT_TRUE(user->getUserKeys().empty());
    user->addUserKey(3, right);
    user->applyKeysToSelectedRestore();
    // ... so the next keys make a set of their own, and the newest set's patch material is the new key
    // (a list still holding the first key would give its material to every later set).
    std::vector<LocalKeySet> sets = archive->keySetsCopy();
    ASSERT_EQ(sets.size(), 2u);
    EXPECT_EQ(sets[0].material, wrong);
    EXPECT_EQ(sets[1].material, right);

    // The device restore takes keys the same way, through the same operation.
    auto device = partner->createMediaRestoreModel(6, L"", L"", L"", L"");
    partner->setSelectedRestoreModel(device);
    user->addUserKey(3, right);
    user->applyKeysToSelectedRestore();
    EXPECT_TRUE(user->getUserKeys().empty());
}

TEST(RestoreModelWiring, HistoryModelLastHeldByItsOwnSearch) {
    Restore r(false);
    std::shared_ptr<HistoryModel> history = HistoryModel::create(r.model);
    std::weak_ptr<HistoryModel> gone = history;
    std::mutex mutex;
    std::condition_variable done;
    bool released = false;
    // The view lets the history model go when the search it waits for finishes, on the search's thread;
    // the search's own reference is then the last.
    history->searchFinished.connect([&] {
        std::lock_guard<std::mutex> lock(mutex);
        history.reset();
        released = true;
        done.notify_all();
    });
    history->search(L"");
    {
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(done.wait_for(lock, std::chrono::seconds(30), [&] { return released; }));
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!gone.expired() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(gone.expired());
    // The search's thread object outlives its thread procedure (AddressSanitizer sees any use after free);
    // give the thread that lets it go time to do so before the test's objects go.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

TEST(RestoreModelWiring, CancelRemovesTheSystemStateStagingFolder) {
    struct Case {
        const char* name;
        bool included, needed, partnerAlive;
        bool removed;
    };
    const Case cases[] = {
        {"system state wanted", true, true, true, true},
        {"included, not wanted", true, false, true, false},
        {"not included", false, true, true, false},
        {"partner gone", true, true, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestPeers::TempDir dir("staging");
        const std::string staging = dir.file("vss");
        std::filesystem::create_directories(staging + "/set/sub");
        TestPeers::writeFile(staging + "/set/sub/file", "x");
        Restore r(false);
        r.model->vssIncluded = c.included;
        r.model->vssNeeded = c.needed;
        r.model->setVssStagingDirectory(Quarnel::toUtf16(staging));
        if (!c.partnerAlive) r.partner.reset();
        r.model->cancel();
        EXPECT_EQ(!std::filesystem::exists(staging), c.removed);
        EXPECT_TRUE(std::filesystem::exists(dir.path()));
    }
    // Without a staging folder nothing is deleted.
    Restore r(false);
    r.model->vssIncluded = true;
    r.model->vssNeeded = true;
    r.model->cancel();
    EXPECT_EQ(r.model->getState(), CANCELLED);
}

}  // namespace
