/*
 * Runs OnlineRestoreExpander through a RestoreModel subclass whose makeExpander returns a
 * TestExpander backed by an in-memory FakeLister, so each expansion runs on its own thread without
 * a service. Most tests build a model from a JSON definition and fill the lister's folder, set and
 * set-object tables. They then call restartExpansion and poll until totals are published or a
 * given state appears, and check the queued paths, totals and the lister's recorded calls.
 * FakeLister can make its first listings throw part-way through so restarts can be observed, and
 * Lifetimes records which thread each expander ran on and which thread destroyed it. The last test
 * takes the real service path against a fake storage host whose certificate is not trusted.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include "corvath/storage_peers.h"
#include "kivrel/restore/controllers/RestoreExpanderOnline.h"
#include "kivrel/restore/lib/ResourcesHelper.h"
#include "kivrel/restore/lib/StorageHostSetting.h"
#include "kivrel/restore/models/PartnerModel.h"
#include "kivrel/restore/models/RestoreModel.h"
#include "kivrel/restore/models/UserModel.h"
#include "quarnel/exception.h"
#include "quarnel/openssl_providers.h"
#include "quarnel/string.h"
#include "support/captured_log.h"
#include "support/peer_process.h"
#include "support/scoped_environment.h"

namespace {

using Corvath::NamedObject;

// Builds a NamedObject with one version per (stime, size) pair, each version id being the stime as
// text; insertVersion decides the order, so callers may pass the versions in any order.
NamedObject object(const std::string& path, std::vector<std::pair<int64_t, uint64_t>> versions,
                   bool directory = false) {
    NamedObject o;
    o.fullpath = path;
    o.isDirectory = directory;
    for (auto [stime, size] : versions) {
        NamedObject::Version v;
        v.versionId = std::to_string(stime);
        v.stime = stime;
        v.size = size;
        o.insertVersion(v);
    }
    return o;
}

// The storage service as the expander lists it: folder listings by prefix, backup sets, and a failure the
// first few listings throw part-way through.
class FakeLister : public Ulvo::DefinitionLister {
public:
    void list(const Corvath::ZephalClient::ListOptions& options,
              const Corvath::NamedObjectCallback& each) override {
        // Each call is recorded with its prefix, its modifiedBefore and whether deleted files are
        // excluded ("live") or kept ("all"), so tests can assert the options an item produced; a
        // prefix with no entry lists nothing.
        record("list " + options.prefix + " before " + options.modifiedBefore +
               (options.excludeDeletedFiles ? " live" : " all"));
        emit(folders[options.prefix], each);
    }
    void listBackupSets(const Corvath::ZephalClient::BackupSetOptions& options,
                        const Corvath::BackupSetCallback& each) override {
        record("sets before " + options.modifiedBefore);
        // Every set is handed out whatever the options, which leaves the expander to pick the sets
        // its items name.
        for (const Corvath::BackupSet& set : sets) each(set);
    }
    void listBackupSet(uint64_t id, const Corvath::ZephalClient::BackupSetOptions&,
                       const Corvath::NamedObjectCallback& each) override {
        record("set " + std::to_string(id));
        emit(setObjects[id], each);
    }

    std::vector<std::string> calls() {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_calls;
    }

    std::map<std::string, std::vector<NamedObject>> folders;
    std::vector<Corvath::BackupSet> sets;
    std::map<uint64_t, std::vector<NamedObject>> setObjects;
    // Number of listing calls still to fail; it is atomic because expanders restarted on different
    // threads all call emit.
    std::atomic<int> failuresLeft{0};
    size_t failAfter = 0;  // objects handed out before a failing listing throws

private:
    void emit(const std::vector<NamedObject>& objects, const Corvath::NamedObjectCallback& each) {
        // fetch_sub returns the count before the decrement, so with failuresLeft 2 the first two
        // calls fail and later ones see 0 or less. A failing call over 50 objects with failAfter
        // 20 hands out objects 0 to 19 and then throws, while a list no longer than failAfter is
        // handed out whole.
        bool fail = failuresLeft.fetch_sub(1) > 0;
        for (size_t i = 0; i < objects.size(); ++i) {
            if (fail && i == failAfter) throw Quarnel::TimedOutException();
            each(objects[i]);
        }
    }
    void record(const std::string& call) {
        std::lock_guard<std::mutex> guard(m_lock);
        m_calls.push_back(call);
    }
    std::mutex m_lock;
    std::vector<std::string> m_calls;
};

// Records the thread each run executed on and the thread the expander was destroyed on.
struct Lifetimes {
    std::mutex lock;
    std::vector<std::pair<std::thread::id, std::thread::id>> runAndDestroy;
};

class TestExpander : public Ulvo::OnlineRestoreExpander {
public:
    TestExpander(const std::shared_ptr<Ulvo::RestoreModel>& model, std::shared_ptr<FakeLister> lister,
                 std::shared_ptr<Lifetimes> lifetimes)
        : OnlineRestoreExpander(model), m_lister(std::move(lister)), m_lifetimes(std::move(lifetimes)) {}
    // join() comes first so the record is made only after the expander's thread has finished; the
    // destroying thread is whichever one runs this destructor.
    ~TestExpander() override {
        join();
        std::lock_guard<std::mutex> guard(m_lifetimes->lock);
        m_lifetimes->runAndDestroy.emplace_back(m_runThread, std::this_thread::get_id());
    }

protected:
    std::shared_ptr<Ulvo::DefinitionLister> makeLister(const std::shared_ptr<Ulvo::RestoreModel>&) override {
        // makeLister is called from the run, so its thread id is kept as the thread the run
        // executed on.
        m_runThread = std::this_thread::get_id();
        return m_lister;
    }

private:
    std::shared_ptr<FakeLister> m_lister;
    std::shared_ptr<Lifetimes> m_lifetimes;
    std::thread::id m_runThread;
};

class ExpandingModel : public Ulvo::RestoreModel {
public:
    using RestoreModel::RestoreModel;
    std::shared_ptr<Ulvo::RestoreExpander> makeExpander() override {
        // Every expander the model makes shares this model's lister and lifetimes, so recorded
        // calls and remaining failures carry over from one restart to the next.
        return std::make_shared<TestExpander>(shared_from_this(), lister, lifetimes);
    }
    std::shared_ptr<FakeLister> lister = std::make_shared<FakeLister>();
    std::shared_ptr<Lifetimes> lifetimes = std::make_shared<Lifetimes>();
};

struct Restore {
    explicit Restore(const std::string& definition) {
        user = std::make_shared<Ulvo::UserModel>();
        partner = std::make_shared<Ulvo::PartnerModel>(user, 7, L"Partner");
        // The user and partner are held here as well, so the chain from model to partner to user
        // stays alive for the whole test.
        model = std::make_shared<ExpandingModel>(partner, 42, L"Name", L"", L"machine", 9, L"hash",
                                                 Quarnel::toUtf16(definition));
    }

    // Starts the expansion and waits until it has published its totals or stopped with a state.
    void expand(int32_t stopState = -1) {
        model->restartExpansion(false);
        // Polls every 10 ms for up to ten seconds; a stopState lets a test that expects the
        // expansion to stop on a state, rather than publish totals, return early.
        for (int i = 0; i < 1000; ++i) {
            if (model->expandedBeforeConfirm || model->getState() == stopState) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        FAIL() << "expansion did not end";
    }

    std::vector<std::wstring> queuedPaths() {
        std::vector<std::wstring> paths;
        // Only the first list, the queue, is read, in queue order.
        std::shared_ptr<Ulvo::RestoreModel::FileList> queue = model->getFileLists().first;
        for (const RestoreFile& file : *queue) paths.push_back(file.path);
        return paths;
    }

    std::shared_ptr<Ulvo::UserModel> user;
    std::shared_ptr<Ulvo::PartnerModel> partner;
    std::shared_ptr<ExpandingModel> model;
};

TEST(OnlineRestoreExpander, DefinitionItemsPickOneVersionPerPath) {
    struct Case {
        const char* name;
        std::string definition;
        std::vector<std::wstring> queued;
        uint64_t totalSize;
    };
    const std::string folder = R"({"type":"Folder","path":"C:\\d\\","exclude":false,"as_of_time":500)";
    // Every case lists the same folder and differs only in where an exclusion sits. Items are
    // applied in definition order, so an exclusion hides a path only from listings made after it,
    // and a nested item is met before the folder around it. A File item without "exclude" is an
    // exclusion. Totals add the sizes of the versions queued: a's newest, 30, plus b's 5 gives 35.
    const Case cases[] = {
        {"newest listed version of each file",
         R"({"files":[)" + folder + "}]}",
         {L"C:\\d\\a", L"C:\\d\\b"},
         30 + 5},
        {"exclusion before the folder hides its path",
         R"({"files":[{"type":"File","path":"C:\\d\\a"},)" + folder + "}]}",
         {L"C:\\d\\b"},
         5},
        {"exclusion after the folder has no effect",
         R"({"files":[)" + folder + R"(},{"type":"File","path":"C:\\d\\a"}]})",
         {L"C:\\d\\a", L"C:\\d\\b"},
         35},
        {"nested exclusion is met before the folder holding it",
         R"({"files":[)" + folder + R"(,"files":[{"type":"File","path":"C:\\d\\b"}]}]})",
         {L"C:\\d\\a"},
         30},
        {"file item and a backup set without id",
         R"({"files":[{"type":"File","path":"x","exclude":false,"size":4},{"type":"Backupset","exclude":false}]})",
         {L"x"},
         4},
        {"no files", "{}", {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Restore restore(c.definition);
        // three versions of a, the newest first after reversal; a directory and a deleted-only object
        NamedObject deletedOnly = object("C:\\d\\gone", {{100, 9}});
        // The version comes out of the container as const, so it is cast to mark the object's only
        // version deleted, leaving an object with no live version.
        const_cast<NamedObject::Version&>(*deletedOnly.versions.begin()).deleted = true;
        restore.model->lister->folders["C:\\d\\"] = {object("C:\\d\\a", {{100, 10}, {300, 30}, {200, 20}}),
                                                     object("C:\\d\\sub", {{100, 0}}, true), deletedOnly,
                                                     object("C:\\d\\b", {{50, 5}})};
        restore.expand();
        EXPECT_EQ(restore.queuedPaths(), c.queued);
        EXPECT_EQ(restore.model->getTotalFileCount(), static_cast<int32_t>(c.queued.size()));
        EXPECT_EQ(restore.model->getTotalSize(), c.totalSize);
        if (!c.queued.empty() && c.queued[0] == L"C:\\d\\a") {
            // 300 shows that a's newest stime was chosen, not the first one inserted (100) nor the
            // last (200).
            EXPECT_EQ(restore.model->getFileLists().first->front().stime, 300);  // the pair lives to the ;
        }
    }
}

TEST(OnlineRestoreExpander, FolderListingOptionsCarryTheItem) {
    Restore restore(R"({"files":[{"type":"Folder","path":"p\\","exclude":false,"include_deleted":true}]})");
    restore.expand();
    // include_deleted true lists "all", and an item without as_of_time gives modifiedBefore "0".
    EXPECT_EQ(restore.model->lister->calls(), std::vector<std::string>{"list p\\ before 0 all"});
}

TEST(OnlineRestoreExpander, UnreadableDefinitionListsNothing) {
    for (const char* definition :
         {"{\"files\":[{\"type\":\"Folder\",\"files\":[{\"exclude\":0}]}]}", "not json"}) {
        Restore restore(definition);
        // Both definitions are refused before any listing: the first nests an "exclude" given as a
        // number, the second is not JSON. The expansion stops on DEFINITION_UNREADABLE instead of
        // publishing totals.
        restore.expand(Ulvo::DEFINITION_UNREADABLE);
        EXPECT_EQ(restore.model->getState(), Ulvo::DEFINITION_UNREADABLE) << definition;
        EXPECT_TRUE(restore.model->lister->calls().empty());
        EXPECT_TRUE(restore.queuedPaths().empty());
    }
}

TEST(OnlineRestoreExpander, SystemStateSetAddsItsFilesApart) {
    Restore restore(R"({"files":[{"type":"Backupset","backupset_id":"5","exclude":false,"as_of_time":77}]})");
    FakeLister& lister = *restore.model->lister;
    // Set 5's name marks it as a system-state set; set 6 is not named by the definition.
    lister.sets = {{5, "[VSS] system"}, {6, "other"}};
    lister.setObjects[5] = {object("C:\\w\\f", {{10, 3}}), object("VSS\\writer\\x", {{10, 99}})};
    lister.folders["VSS\\"] = {object("VSS\\writer\\x", {{10, 99}}), object("VSS\\writer\\y", {{10, 1}})};
    restore.expand();
    EXPECT_EQ(restore.queuedPaths(), std::vector<std::wstring>{L"C:\\w\\f"});
    EXPECT_TRUE(restore.model->vssIncluded);
    // VSS\writer\x (once, though two items list it), conf.dat at its listed size 0, VSS\writer\y
    EXPECT_EQ(restore.model->expandedVssFileCount.load(), 3);
    EXPECT_EQ(restore.model->expandedVssSize.load(), 2u * 10240u);
    ASSERT_EQ(restore.model->getVssSets().size(), 1u);
    EXPECT_EQ(restore.model->getVssSets()[0].files.size(), 2u);
    EXPECT_EQ(lister.calls(),
              (std::vector<std::string>{"sets before 77", "set 5", "set 5", "list VSS\\ before 77 live"}));
}

TEST(OnlineRestoreExpander, RestartedExpansionQueuesEachPathOnceAndIsReleasedElsewhere) {
    Restore restore(R"({"files":[{"type":"Folder","path":"f\\","exclude":false}]})");
    FakeLister& lister = *restore.model->lister;
    for (int i = 0; i < 50; ++i) lister.folders["f\\"].push_back(object("f\\" + std::to_string(i), {{1, 2}}));
    // The first two attempts each hand out 20 of the 50 objects and then time out, and the third
    // lists all 50. That makes 3 attempts, the 40 objects seen by failed attempts are not queued
    // twice, and the total size is 50 × 2 = 100.
    lister.failuresLeft = 2;
    lister.failAfter = 20;
    restore.expand();

    std::vector<std::wstring> queued = restore.queuedPaths();
    EXPECT_EQ(queued.size(), 50u);
    EXPECT_EQ(std::set<std::wstring>(queued.begin(), queued.end()).size(), 50u);
    EXPECT_EQ(restore.model->getTotalFileCount(), 50);
    EXPECT_EQ(restore.model->getTotalSize(), 100u);
    EXPECT_EQ(restore.model->getExpansionAttempts(), 3);

    // The two failed expanders restarted themselves from their own threads and were let go there; each
    // must have been destroyed on another thread.
    std::shared_ptr<Lifetimes> lifetimes = restore.model->lifetimes;
    // Waits up to five seconds for the two failed expanders to be destroyed; the third, which
    // succeeded, is not expected in the list.
    for (int i = 0; i < 500; ++i) {
        {
            std::lock_guard<std::mutex> guard(lifetimes->lock);
            if (lifetimes->runAndDestroy.size() >= 2) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::lock_guard<std::mutex> guard(lifetimes->lock);
    ASSERT_EQ(lifetimes->runAndDestroy.size(), 2u);
    for (auto [run, destroyed] : lifetimes->runAndDestroy) EXPECT_NE(run, destroyed);
}

TEST(OnlineRestoreExpander, HaltedRestoreHoldsTheListing) {
    Restore restore(R"({"files":[{"type":"Folder","path":"f\\","exclude":false}]})");
    restore.model->lister->folders["f\\"] = {object("f\\1", {{1, 1}}), object("f\\2", {{1, 1}})};
    restore.model->setState(Ulvo::PAUSED);
    // The model is PAUSED before the expansion starts, so after 1.5 s only the first of the two
    // objects is queued; setting RUNNING lets the listing go on, and the test waits up to three
    // seconds for it.
    restore.model->restartExpansion(false);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(restore.queuedPaths(), std::vector<std::wstring>{L"f\\1"});
    restore.model->setState(Ulvo::RUNNING);
    for (int i = 0; i < 300 && !restore.model->expandedBeforeConfirm; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(restore.queuedPaths().size(), 2u);
}

// The storage service's certificate is not one the program trusts: nothing is sent, and rather than wait
// for ever the expansion ends and halts the restore, logging why.
TEST(OnlineRestoreExpander, RefusedCertificateHaltsTheRestoreWithItsReason) {
    Quarnel::loadOpenSSLProviders();
    TestPeers::TempDir dir("expander-tls-test");
    TestSupport::ScopedEnvironment env;
    env.set("XDG_CONFIG_HOME", dir.file("config"));
    env.set("XDG_DATA_HOME", dir.file("data"));
    ResourcesHelper::createInstance(L"ja");
    {
        // Its certificate comes from a test authority of its own, which the program does not know.
        StorageTest::StorageFake fake("{}");
        ASSERT_NO_FATAL_FAILURE(setStorageHost(fake.uri()));
        // Error-level lines of the expander's log are captured, to find the reason it gives.
        TestSupport::CapturedLog log("restore:restoreexpander", Quarnel::ERROR);
        auto user = std::make_shared<Ulvo::UserModel>();
        user->authenticate(L"u@example.com", L"pw");
        auto partner = std::make_shared<Ulvo::PartnerModel>(user, 7, L"Partner");
        auto model = std::make_shared<Ulvo::RestoreModel>(
            partner, 42, L"Name", L"", L"machine", 9, L"hash",
            L"{\"files\":[{\"type\":\"Folder\",\"path\":\"C:\\\\d\\\\\",\"exclude\":false}]}", true);
        model->setState(Ulvo::RUNNING);
        model->restartExpansion(false);
        // Polls every 10 ms for up to 30 s until the state becomes NETWORK_ERROR.
        for (int i = 0; i < 3000 && model->getState() != Ulvo::NETWORK_ERROR; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(model->getState(), Ulvo::NETWORK_ERROR);
        EXPECT_TRUE(log.contains(Quarnel::ERROR, "Error expanding files: no secure connection to the storage service"))
            << ::testing::PrintToString(log.lines());
        // The fake recorded no request, so nothing was sent over the refused connection.
        EXPECT_TRUE(fake.records().empty());
        // The expansion is stopped inside the block, so its thread ends while the fake and the
        // captured log still exist.
        model->stopExpansion();
    }
    ResourcesHelper::destroyInstance();
}

}  // namespace
