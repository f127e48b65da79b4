#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <thread>

#include "kivrel/restore/controllers/RestoreAgent.h"
#include "kivrel/restore/lib/SupportLog.h"
#include "kivrel/restore/lib/ZephalClientAdapter.h"
#include "kivrel/restore/models/EnvironmentModel.h"
#include "kivrel/restore/models/SupportLogWriter.h"
#include "quarnel/config.h"
#include "quarnel/string.h"
#include "support/peer_process.h"
#include "tests/kivrel/restore/models/ModelFakes.h"

namespace {

using Ulvo::RestoreAgent;
using Code = OxbraeErrorCode;

// A storage adapter that finishes every file at once with the code the test chose for its path, or, while
// held, keeps it in flight until stopped (then it ends as ADAPTER_STOPPED, as a real stop makes it).
class FakeAdapter : public Ulvo::ZephalClientAdapterIF {
public:
    bool init(const Ulvo::StorageSignOn&, const std::shared_ptr<Ulvo::PartnerModel>&,
              const std::shared_ptr<Ulvo::RestoreModel>&, Quarnel::IOManager*, int32_t) override {
        return true;
    }
    void setEncryptionKeys(int32_t, const Corvath::KeyManager::UserKeyList&) override {}
    OxbraeErrorCode restoreSingleFile(RestoreFile file, std::shared_ptr<Ulvo::RestoreModel>, int32_t channel,
                                      std::shared_ptr<ZephalClientAdapterIF>, DoneCallback onDone) override {
        {
            std::lock_guard<std::mutex> guard(m_lock);
            scheduled[file.path]++;
            maxChannel = std::max(maxChannel, channel);
            if (hold && !stopped) {
                // in flight until the stop, without holding an I/O thread (a real transfer waits on a fiber)
                m_held.emplace_back(file, onDone);
                return Code::SUCCESS;
            }
            file.lastError = stopped ? Code::ADAPTER_STOPPED : codeFor(file.path);
        }
        if (onDone) onDone(file);
        return file.lastError;
    }
    void stop() override {
        std::vector<std::pair<RestoreFile, DoneCallback>> held;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            stopped = true;
            held.swap(m_held);
        }
        for (auto& [file, onDone] : held) {
            file.lastError = Code::ADAPTER_STOPPED;
            onDone(file);
        }
    }
    void stopThen(std::function<void()> then) override {
        stop();
        then();
    }

    Code codeFor(const std::wstring& path) {
        auto it = codes.find(path);
        return it == codes.end() ? Code::SUCCESS : it->second;
    }
    size_t scheduledCount() {
        std::lock_guard<std::mutex> guard(m_lock);
        size_t total = 0;
        for (auto& [path, count] : scheduled) total += count;
        return total;
    }

    std::map<std::wstring, Code> codes;
    std::map<std::wstring, int> scheduled;
    int32_t maxChannel = -1;
    std::atomic<bool> hold{false};
    std::atomic<bool> stopped{false};

private:
    std::mutex m_lock;
    std::vector<std::pair<RestoreFile, DoneCallback>> m_held;
};

class TestAgent : public RestoreAgent {
public:
    using RestoreAgent::RestoreAgent;
    ~TestAgent() override {
        stop();
        join();
    }
    std::shared_ptr<Ulvo::ZephalClientAdapterIF> makeAdapter(const std::shared_ptr<Ulvo::RestoreModel>&,
                                                             Quarnel::IOManager*, int32_t) override {
        std::lock_guard<std::mutex> guard(lock);
        if (!accountAlive) return nullptr;
        adapters.push_back(std::make_shared<FakeAdapter>());
        adapters.back()->hold = holdNext.load();
        adapters.back()->codes.swap(codesForNext);
        return adapters.back();
    }
    std::shared_ptr<FakeAdapter> adapter(size_t index) {
        std::lock_guard<std::mutex> guard(lock);
        return index < adapters.size() ? adapters[index] : nullptr;
    }

    std::mutex lock;
    std::vector<std::shared_ptr<FakeAdapter>> adapters;
    std::atomic<bool> accountAlive{true};
    std::atomic<bool> holdNext{false};
    // The codes of the next adapter made (under lock).
    std::map<std::wstring, Code> codesForNext;
};

template <class Predicate>
bool eventually(Predicate predicate) {
    for (int i = 0; i < 1000; ++i) {
        if (predicate()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return predicate();
}

struct Online {
    explicit Online(int files) : restore(true) {
        restore.model->setDestination(L"/tmp/agent-test-destination");
        for (int i = 0; i < files; ++i)
            restore.model->queueFile(ModelFakes::file(L"d\\" + std::to_wstring(i)));
        restore.model->setTotals(files, 10u * files);
        restore.model->readyToDownload = true;
        environment->addRestoreModel(restore.model);
    }
    ModelFakes::Restore restore;
    std::shared_ptr<Ulvo::EnvironmentModel> environment = std::make_shared<Ulvo::EnvironmentModel>();
};

TEST(RestoreAgent, RestoresEveryFileOnceThenWindsUpAndDisconnects) {
    Online online(450);
    auto agent = std::make_shared<TestAgent>(online.environment);
    agent->start();
    ASSERT_TRUE(eventually([&] { return online.restore.model->getProcessedCount() == 450; }));
    std::shared_ptr<FakeAdapter> adapter = agent->adapter(0);
    ASSERT_TRUE(adapter);
    EXPECT_EQ(adapter->scheduledCount(), 450u);
    for (auto& [path, count] : adapter->scheduled) EXPECT_EQ(count, 1) << Quarnel::toUtf8(path);
    EXPECT_EQ(adapter->maxChannel, RestoreAgent::kDownloadChannels - 1);
    agent->stop();
    agent->join();
    EXPECT_TRUE(adapter->stopped.load());
    EXPECT_EQ(online.restore.model->stateChanged.num_slots(), 0u);
}

TEST(RestoreAgent, NoFileIsScheduledWithoutAnAdapter) {
    Online online(5);
    auto agent = std::make_shared<TestAgent>(online.environment);
    agent->accountAlive = false;
    agent->start();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    agent->stop();
    agent->join();
    EXPECT_EQ(online.restore.model->getFileLists().first->size(), 5u);
    EXPECT_EQ(online.restore.model->getProcessedCount(), 0);
}

TEST(RestoreAgent, PauseRequeuesFilesInFlightUncountedAndResumeFinishes) {
    Online online(20);
    auto agent = std::make_shared<TestAgent>(online.environment);
    agent->holdNext = true;
    agent->start();
    ASSERT_TRUE(eventually([&] { return agent->adapter(0) && agent->adapter(0)->scheduledCount() >= 3; }));
    agent->holdNext = false;
    online.restore.model->pause();
    ASSERT_TRUE(eventually([&] { return agent->adapter(0)->stopped.load(); }));
    std::shared_ptr<Ulvo::RestoreModel::FileList> queue = online.restore.model->getFileLists().first;
    for (const RestoreFile& file : *queue) EXPECT_EQ(file.failureCount, 0);
    online.restore.model->resume();
    ASSERT_TRUE(eventually([&] { return online.restore.model->getProcessedCount() == 20; }));
    EXPECT_EQ(online.restore.model->getFailedCount(), 0);
    EXPECT_TRUE(agent->adapter(1));
}

// A halting completion writes the support log with the real writer. When the settings folder cannot take
// it (its file system full, or a file where its folder should be), the failure is logged and nothing else
// changes: the file goes back to the queue, its unit is given back, and the downloads go on once resumed.
TEST(RestoreAgent, SupportLogThatCannotBeWrittenStopsNoDownload) {
    TestPeers::TempDir dir("agent-support-log");
    const std::string fullDisk = dir.file("full");
    ::mkdir(fullDisk.c_str(), 0700);
    const bool mounted = ::mount("tmpfs", fullDisk.c_str(), "tmpfs", 0, "size=16k,nr_inodes=3") == 0;
    if (mounted) {
        // Every block and every inode taken: neither the support folder nor its file can be made.
        for (int i = 0; i < 8; ++i) {
            std::ofstream fill(fullDisk + "/fill" + std::to_string(i), std::ios::binary);
            for (int k = 0; k < 64 && fill; ++k) fill << std::string(4096, 'f');
        }
    }
    const std::string fileForFolder = dir.file("file-for-folder");
    ::mkdir(fileForFolder.c_str(), 0700);
    TestPeers::writeFile(fileForFolder + "/support", "not a folder");

    Ulvo::SupportLogWriter previousWriter = Ulvo::supportLogWriter();
    Ulvo::SupportLogHelper::install();
    auto version = Quarnel::Config::lookup<std::string>("zowk.version", "", "");
    auto settings = Quarnel::Config::lookup<std::string>("zowk.settingspath", "", "");
    const std::string previousVersion = version->val(), previousSettings = settings->val();
    version->val("5.1.0");

    struct Case {
        std::string settingsFolder;
        Code code;
        int32_t halt;
    };
    std::vector<Case> cases;
    for (const Code code : {Code::DISK_FULL, Code::NO_INTERNET_CONNECTION, Code::ACCESS_DENIED}) {
        const int32_t halt = code == Code::DISK_FULL                ? Ulvo::DISK_FULL
                             : code == Code::NO_INTERNET_CONNECTION ? Ulvo::NETWORK_ERROR
                                                                    : Ulvo::ACCESS_DENIED;
        cases.push_back({fileForFolder, code, halt});
        if (mounted) cases.push_back({fullDisk, code, halt});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.settingsFolder + " " + std::to_string(static_cast<int32_t>(c.code)));
        settings->val(c.settingsFolder);
        Online online(10);
        auto agent = std::make_shared<TestAgent>(online.environment);
        agent->codesForNext[L"d\\3"] = c.code;
        agent->start();
        ASSERT_TRUE(eventually([&] { return online.restore.model->getState() == c.halt; }));
        ASSERT_TRUE(eventually([&] { return agent->adapter(0)->stopped.load(); }));
        std::shared_ptr<Ulvo::RestoreModel::FileList> queue = online.restore.model->getFileLists().first;
        EXPECT_TRUE(std::any_of(queue->begin(), queue->end(),
                                [](const RestoreFile& file) { return file.path == L"d\\3"; }));
        online.restore.model->resume();
        EXPECT_TRUE(eventually([&] { return online.restore.model->getProcessedCount() == 10; }));
        EXPECT_EQ(online.restore.model->getFailedCount(), 0);
        agent->stop();
        agent->join();
    }

    if (mounted) ::umount2(fullDisk.c_str(), MNT_DETACH);
    version->val(previousVersion);
    settings->val(previousSettings);
    Ulvo::setSupportLogWriter(previousWriter);
}

}  // namespace
