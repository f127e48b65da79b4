// The restore model's queue, hand-out, completion counting, progress and rate, transfers and part files.
#include <gtest/gtest.h>

#include <thread>

#include "ModelFakes.h"

using namespace Ulvo;
using ModelFakes::file;
using ModelFakes::Restore;
using ModelFakes::SignalRecorder;
using Strings = std::vector<std::string>;

namespace {

TEST(RestoreModelQueue, OverflowHandsTheQueueOverAtTenThousandFiles) {
    Restore r;
    std::vector<size_t> handed;
    r.model->queueOverflow.connect([&](RestoreModel::ptr, RestoreModel::FileList& list) {
        handed.push_back(list.size());
        list.clear();
    });
    for (int i = 0; i < 9999; ++i) r.model->queueFile(file(L"C:/d/" + std::to_wstring(i)));
    EXPECT_TRUE(handed.empty());
    r.model->queueFile(file(L"C:/d/last"));
    EXPECT_EQ(handed, std::vector<size_t>{10000});
    EXPECT_TRUE(r.model->getFileLists().first->empty());
}

TEST(RestoreModelQueue, FilesASlotLeavesStayQueuedInOrder) {
    Restore r;
    r.model->queueOverflow.connect([&](RestoreModel::ptr, RestoreModel::FileList& list) { list.erase(list.begin() + 2, list.end()); });
    for (int i = 0; i < 10000; ++i) r.model->queueFile(file(L"C:/d/" + std::to_wstring(i)));
    auto queue = r.model->getFileLists().first;
    ASSERT_EQ(queue->size(), 2u);
    EXPECT_EQ((*queue)[0].path, L"C:/d/0");
    EXPECT_EQ((*queue)[1].path, L"C:/d/1");
}

TEST(RestoreModelQueue, EmptyQueueAsksForMoreOnlyWhileFilesRemain) {
    Restore r;
    SignalRecorder signals(*r.model);
    r.model->setTotals(1, 10);
    r.model->queueFile(file(L"C:/a"));
    RestoreFile a = r.model->nextFile();
    EXPECT_EQ(a.path, L"C:/a");
    // the only file is in progress: nothing remains to be fetched
    EXPECT_TRUE(r.model->nextFile().path.empty());
    r.model->setTotals(2, 10);
    signals.clear();
    EXPECT_TRUE(r.model->nextFile().path.empty());
    EXPECT_EQ(signals.names(), Strings{"needMoreFiles"});
}

TEST(RestoreModelQueue, RefillNeverHandsOutAFileInProgress) {
    Restore r;
    r.model->setTotals(3, 30);
    r.model->queueFile(file(L"C:/a"));
    // the stored queue still lists the file handed out
    r.model->needMoreFiles.connect([](RestoreModel::ptr model) {
        model->appendFileLists({file(L"C:/a"), file(L"C:/b"), file(L"C:/a")}, {});
    });
    EXPECT_EQ(r.model->nextFile().path, L"C:/a");
    EXPECT_EQ(r.model->nextFile().path, L"C:/b");
}

TEST(RestoreModelQueue, RequeuedFileIsNoLongerInProgress) {
    // A pause on one channel requeues its file while another channel refills the queue.
    Restore r;
    r.model->setTotals(3, 30);
    r.model->queueFile(file(L"C:/x"));
    EXPECT_EQ(r.model->nextFile().path, L"C:/x");
    r.model->needMoreFiles.connect([](RestoreModel::ptr model) {
        model->requeueFile(file(L"C:/x"));
        model->appendFileLists({file(L"C:/y")}, {});
    });
    EXPECT_EQ(r.model->nextFile().path, L"C:/x");
    EXPECT_EQ(r.model->nextFile().path, L"C:/y");

    // A file requeued then handed out again and restored leaves nothing in progress: the next empty
    // queue still asks for the remaining file.
    Restore s;
    s.model->setTotals(2, 20);
    s.model->queueFile(file(L"C:/a"));
    RestoreFile a = s.model->nextFile();
    s.model->requeueFile(a);
    a = s.model->nextFile();
    ASSERT_EQ(a.path, L"C:/a");
    s.model->fileRestored(a);
    s.model->needMoreFiles.connect([](RestoreModel::ptr model) { model->appendFileLists({file(L"C:/b")}, {}); });
    EXPECT_EQ(s.model->nextFile().path, L"C:/b");
}

TEST(RestoreModelQueue, FinishCountsNumberRestoredFilesOnly) {
    Restore r;
    r.model->setTotals(10, 100);
    std::vector<int32_t> counts;
    r.model->fileRestoredSignal.connect([&](RestoreModel::ptr, RestoreFile f) { counts.push_back(f.finishCount); });
    RestoreFile f = file(L"C:/x");
    r.model->fileRestored(f);
    EXPECT_EQ(f.finishCount, 1);
    for (int i = 0; i < 2; ++i) {
        RestoreFile failed = file(L"C:/bad");
        r.model->fileFailed(failed);
    }
    for (int i = 0; i < 2; ++i) {
        RestoreFile ok = file(L"C:/ok");
        r.model->fileRestored(ok);
    }
    RestoreFile next = file(L"C:/next");
    r.model->fileRestored(next);
    EXPECT_EQ(counts, (std::vector<int32_t>{1, 2, 3, 4}));
    EXPECT_EQ(r.model->getProcessedCount(), 6);
    EXPECT_EQ(r.model->getFailedCount(), 2);
}

TEST(RestoreModelQueue, ProcessedCountStopsAtTheTotal) {
    Restore r;
    r.model->setTotals(1, 10);
    r.model->setState(RUNNING);
    RestoreFile a = file(L"C:/a"), b = file(L"C:/b");
    r.model->fileRestored(a);
    EXPECT_EQ(r.model->getState(), COMPLETED);
    r.model->fileRestored(b);
    EXPECT_EQ(r.model->getProcessedCount(), 1);
    EXPECT_EQ(b.finishCount, 2);
}

TEST(RestoreModelQueue, LastFileLeadsIntoTheSystemStatePhaseWhenWanted) {
    Restore r;
    r.model->setTotals(1, 10);
    r.model->setState(RUNNING);
    r.model->vssIncluded = true;
    r.model->vssNeeded = true;
    RestoreFile a = file(L"C:/a");
    r.model->fileFailed(a);
    EXPECT_EQ(r.model->getState(), VSS_RUNNING);
}

// Samples at the given clock readings with the given new bytes before each.
struct Sample {
    int64_t time;
    uint64_t bytes;
    uint64_t rate;
};

TEST(RestoreModelQueue, RateIgnoresFourSamplesThenAveragesWholeSeconds) {
    Restore r;
    r.model->setTotals(1, 1000000);
    r.model->setState(RUNNING);
    RestoreFile f = file(L"C:/a");
    f.localPath = L"x";
    const Sample samples[] = {
        {1000, 0, 0},      // the first only marks the sample point
        {1001, 100, 0},    {1002, 100, 0}, {1003, 100, 0}, {1004, 100, 0},
        {1004, 100, 0},    // no time passed: the point moves, the rate stays
        {1006, 0, 0},      // no bytes
        {1008, 400, 200},  // the fifth counted sample sets the rate
        {1009, 100, 150},  // running mean of 200 and 100
    };
    for (const Sample& s : samples) {
        r.model->addTransferredBytes(s.bytes, 0, f);
        r.model->now = s.time;
        r.model->sampleTransferRate();
        EXPECT_EQ(r.model->getRate(), s.rate) << s.time;
    }
    EXPECT_EQ(r.model->getRateStatistics(), (std::vector<uint64_t>{150, 200, 350, 2}));
    r.model->updateRemainingMinutes();
    EXPECT_EQ(r.model->getRemainingMinutes(), 111);  // (1000000 - 1000) / 150 / 60
    r.model->pause();
    EXPECT_EQ(r.model->getRate(), 0u);
    r.model->updateRemainingMinutes();
    EXPECT_EQ(r.model->getRemainingMinutes(), 0);
}

TEST(RestoreModelQueue, RemainingMinutesIsAtLeastOneWhileThereIsARate) {
    Restore r;
    r.model->setTotals(1, 100);
    r.model->setState(RUNNING);
    RestoreFile f = file(L"C:/a");
    r.model->now = 0;
    r.model->sampleTransferRate();
    for (int64_t t = 1; t <= 5; ++t) {
        r.model->addTransferredBytes(50, 0, f);
        r.model->now = t;
        r.model->sampleTransferRate();
    }
    ASSERT_NE(r.model->getRate(), 0u);
    r.model->updateRemainingMinutes();
    EXPECT_EQ(r.model->getRemainingMinutes(), 1);
}

TEST(RestoreModelQueue, TransfersShowTheBusiestFilePerChannel) {
    Restore r;
    r.model->setState(RUNNING);
    RestoreFile a = file(L"C:/a"), b = file(L"C:/b"), c = file(L"C:/c");
    a.localPath = L"A";
    b.localPath = L"B";
    c.localPath = L"C";
    r.model->beginFileTransfer(a, 0);
    r.model->beginFileTransfer(b, 0);
    r.model->beginFileTransfer(c, 2);
    r.model->addTransferredBytes(5, 0, b);
    r.model->addTransferredBytes(7, 2, c);
    std::map<int32_t, std::pair<RestoreFile, uint64_t>> rows;
    r.model->getFilesInTransfer(rows);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].first.localPath, L"B");
    EXPECT_EQ(rows[0].second, 5u);
    EXPECT_EQ(rows[1].first.localPath, L"C");
    // bytes of A end B's transfer, which had received some
    r.model->addTransferredBytes(1, 0, a);
    rows.clear();
    r.model->getFilesInTransfer(rows);
    EXPECT_EQ(rows[0].first.localPath, L"A");
    r.model->endFileTransfer(a, 0);
    r.model->endFileTransfer(c, 2);
    rows.clear();
    r.model->getFilesInTransfer(rows);
    EXPECT_TRUE(rows.empty());
    // out-of-range channels are ignored, not written past the lists
    r.model->beginFileTransfer(a, 3);
    r.model->addTransferredBytes(1, -1, a);
    EXPECT_EQ(r.model->getDownloadedBytes(), 14u);
}

TEST(RestoreModelQueue, NewestFilePartReplacesTheOld) {
    Restore r;
    std::vector<std::wstring> added, cleared;
    r.model->filePartAdded.connect(
        [&](RestoreModel::ptr, std::wstring path, int32_t, std::string) { added.push_back(path); });
    r.model->filePartsCleared.connect([&](RestoreModel::ptr, std::wstring path) { cleared.push_back(path); });
    r.model->addFilePart(L"C:/a", 1, "k1");
    r.model->addFilePart(L"C:/a", 2, "k2");
    EXPECT_EQ(r.model->getFilePart(L"C:/a"), std::make_pair(int32_t(2), std::string("k2")));
    EXPECT_EQ(added.size(), 2u);
    r.model->clearFileParts(L"C:/b");
    r.model->clearFileParts(L"C:/a");
    EXPECT_EQ(cleared, std::vector<std::wstring>{L"C:/a"});
    EXPECT_EQ(r.model->getFilePart(L"C:/a"), std::make_pair(int32_t(0), std::string()));
}

TEST(RestoreModelQueue, QueriesWithoutAPersisterAnswerNothing) {
    Restore r;
    RestoreFile f = file(L"C:/a");
    r.model->setTotals(5, 5);
    r.model->fileFailed(f);
    SearchConstraints all(0, 100, L""), filtered(0, 100, L"a");
    auto map = std::make_shared<std::map<uint32_t, RestoreFile>>();
    (*map)[1] = f;
    auto ids = std::make_shared<std::vector<uint32_t>>(1, 9);
    EXPECT_EQ(r.model->queryRestoredFiles(map, all), 0u);
    EXPECT_EQ(r.model->queryFailedFiles(map, all), 0u);
    EXPECT_EQ(r.model->countRestoredFiles(all), 0u);
    EXPECT_EQ(r.model->countFailedFiles(filtered), 0u);
    r.model->queryRestoredFileIds(ids, all);
    EXPECT_EQ(map->size(), 1u);
    EXPECT_EQ(*ids, std::vector<uint32_t>{9});
    EXPECT_TRUE(r.model->loadAllFiles()->empty());
    // without a path filter the failed count is the model's own
    r.model->failedFileCountQuery.connect([](RestoreModel::ptr, SearchConstraints&) { return 77u; });
    EXPECT_EQ(r.model->countFailedFiles(all), 1u);
    EXPECT_EQ(r.model->countFailedFiles(filtered), 77u);
}

TEST(RestoreModelQueue, EncryptionTypeComesFromTheAccountService) {
    {
        Restore r(false);
        EXPECT_EQ(r.model->getEncryptionType(false), RestoreModel::kUnknownEncryptionType);
    }
    Restore r;
    // the adapter answers on its own thread while the caller waits
    struct Answering : ModelFakes::FakeVossicAdapter {
        void loadEncryptionType(const std::shared_ptr<RestoreModel>&) override {
            worker = std::thread([this] { encryptionTypeLoaded(1, false); });
        }
        std::thread worker;
    };
    auto adapter = std::make_shared<Answering>();
    r.model->setVossicAdapter(adapter);
    SignalRecorder signals(*r.model);
    EXPECT_EQ(r.model->getEncryptionType(false), 1);
    adapter->worker.join();
    EXPECT_EQ(signals.names(), Strings{"encryptionType"});
    EXPECT_EQ(r.model->getEncryptionType(true), 1);
    // a known type is not asked again
    EXPECT_EQ(r.model->getEncryptionType(false), 1);
    EXPECT_FALSE(adapter->worker.joinable());
}

TEST(RestoreModelQueue, FailedEncryptionTypeRequestGivesUnknown) {
    struct Failing : ModelFakes::FakeVossicAdapter {
        void loadEncryptionType(const std::shared_ptr<RestoreModel>&) override {
            encryptionTypeLoaded(RestoreModel::kUnknownEncryptionType, true);
        }
    };
    Restore r(false);
    r.model->setVossicAdapter(std::make_shared<Failing>());
    EXPECT_EQ(r.model->getEncryptionType(false), RestoreModel::kUnknownEncryptionType);
}

}  // namespace
