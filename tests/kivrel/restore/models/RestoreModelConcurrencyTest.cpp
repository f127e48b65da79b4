// Many threads on one restore: an expander that overflows the queue into a stand-in for the persister,
// three download channels that take files, refill the queue from the store and complete the files with
// random outcomes. Run under ThreadSanitizer as well.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <random>
#include <thread>
#include <unordered_map>

#include "ModelFakes.h"

using namespace Ulvo;

namespace {

// Keeps files as the state persister does: overflowing queues and the queue at the end of expansion are
// stored, refills bring back the first stored files still queued, completions change their status. Its
// slots hold its lock while they call back into the model, as the persister's do.
class StoreStandIn {
public:
    explicit StoreStandIn(RestoreModel& model) {
        model.queueOverflow.connect([this](RestoreModel::ptr, RestoreModel::FileList& list) {
            std::lock_guard<std::recursive_mutex> lock(m_lock);
            for (const RestoreFile& file : list) store(file);
            list.clear();
        });
        model.expansionComplete.connect([this](RestoreModel::ptr model) {
            std::lock_guard<std::recursive_mutex> lock(m_lock);
            std::shared_ptr<RestoreModel::FileList> queue = model->getFileLists().first;
            for (const RestoreFile& file : *queue) store(file);
        });
        model.needMoreFiles.connect([this](RestoreModel::ptr model) {
            std::lock_guard<std::recursive_mutex> lock(m_lock);
            RestoreModel::FileList refill;
            for (size_t i = 0; i < m_order.size() && refill.size() < 10000; ++i) {
                if (m_status[m_order[i].path] == RestoreFileStatus::QUEUED) refill.push_back(m_order[i]);
            }
            ++refills;
            model->appendFileLists(refill, {});
        });
        model.fileRestoredSignal.connect([this](RestoreModel::ptr model, RestoreFile file) {
            std::lock_guard<std::recursive_mutex> lock(m_lock);
            m_status[file.path] = RestoreFileStatus::RESTORED;
            model->getFilePart(file.path);  // the model's files lock inside the store's lock
        });
        model.fileFailedSignal.connect([this](RestoreModel::ptr model, RestoreFile file) {
            std::lock_guard<std::recursive_mutex> lock(m_lock);
            m_status[file.path] = RestoreFileStatus::FAILED;
            model->getFilePart(file.path);
        });
    }

    int refills = 0;

private:
    void store(const RestoreFile& file) {
        if (m_status.emplace(file.path, RestoreFileStatus::QUEUED).second) m_order.push_back(file);
    }

    std::recursive_mutex m_lock;
    std::vector<RestoreFile> m_order;
    std::unordered_map<std::wstring, RestoreFileStatus> m_status;
};

TEST(RestoreModelConcurrency, ThreeChannelsHandOutEveryFileOnce) {
    const int kFiles = 25000;
    const unsigned seed = std::random_device()();
    SCOPED_TRACE("seed " + std::to_string(seed));
    ModelFakes::Restore r(false);
    RestoreModel& model = *r.model;
    StoreStandIn store(model);

    std::atomic<bool> countOverTotal{false};
    model.progressChanged.connect([&](RestoreModel::ptr m) {
        if (m->getProcessedCount() > m->getTotalFileCount()) countOverTotal = true;
    });
    std::mutex handedLock;
    std::unordered_map<std::wstring, int> handedOut;
    std::map<int32_t, int> finishCounts;
    std::atomic<int> failed{0};

    std::thread expander([&] {
        for (int i = 0; i < kFiles; ++i) model.queueFile(ModelFakes::file(L"C:/data/f" + std::to_wstring(i), 1));
        model.setTotals(kFiles, kFiles);
        model.setExpansionComplete();
        model.start(false);
        model.readyToDownload = true;
    });
    std::vector<std::thread> channels;
    for (int c = 0; c < 3; ++c) {
        channels.emplace_back([&, c] {
            std::mt19937 random(seed + c);
            while (!model.readyToDownload.load()) std::this_thread::yield();
            for (;;) {
                RestoreFile file = model.nextFile();
                if (file.path.empty()) {
                    if (model.isEnded()) return;
                    std::this_thread::yield();
                    continue;
                }
                {
                    std::lock_guard<std::mutex> lock(handedLock);
                    ++handedOut[file.path];
                }
                if (random() % 5 == 0) {
                    file.lastError = static_cast<OxbraeErrorCode>(-5);
                    file.failureCount = 2;
                    model.hasFailures = true;
                    model.fileFailed(file);
                    ++failed;
                } else {
                    model.fileRestored(file);
                    std::lock_guard<std::mutex> lock(handedLock);
                    ++finishCounts[file.finishCount];
                }
            }
        });
    }
    expander.join();
    for (std::thread& channel : channels) channel.join();

    EXPECT_GE(store.refills, 2);
    EXPECT_FALSE(countOverTotal.load());
    EXPECT_EQ(model.getState(), failed.load() ? COMPLETED_WITH_FAILURES : COMPLETED);
    EXPECT_EQ(model.getProcessedCount(), kFiles);
    EXPECT_EQ(model.getFailedCount(), failed.load());
    ASSERT_EQ(handedOut.size(), size_t(kFiles));
    for (const auto& [path, times] : handedOut) ASSERT_EQ(times, 1) << "handed out twice";
    // the restored files are numbered 1..n without gaps or repeats
    int restored = kFiles - failed.load();
    ASSERT_EQ(finishCounts.size(), size_t(restored));
    EXPECT_EQ(finishCounts.begin()->first, 1);
    EXPECT_EQ(finishCounts.rbegin()->first, restored);
}

}  // namespace
