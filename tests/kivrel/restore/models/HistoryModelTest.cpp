// The history model and its search thread over a restore stored by the sqlite3 tool and answered by the
// real persister: rows, pages, searches with regular-expression characters, superseded searches, and files
// restored while the list is shown.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "kivrel/restore/controllers/StatePersister.h"
#include "kivrel/restore/lib/ResourcesHelper.h"
#include "kivrel/restore/models/EnvironmentModel.h"
#include "kivrel/restore/models/HistoryModel.h"
#include "kivrel/restore/models/HistoryModelSearchHelper.h"
#include "support/peer_process.h"
#include "support/scoped_environment.h"

namespace {

class HistoryModelTest : public ::testing::Test {
protected:
    // A restore of 1,000 restored files (ordinal i is "C:\dir\file<i>.txt", and every 100th is
    // "C:\odd\(copy) [<i>].txt") and 5 failed ones, in the given state.
    void load(int state) {
        env_.set("XDG_DATA_HOME", dir_.file("data"));
        env_.set("XDG_CONFIG_HOME", dir_.file("config"));
        env_.set("LANG", "C");
        ResourcesHelper::createInstance(L"ja");
        Ulvo::StatePersister::Options options;
        options.databasePath = dir_.file("state.db");
        options.autostartFolder = dir_.file("autostart");
        { Ulvo::StatePersister(std::make_shared<Ulvo::EnvironmentModel>(), L"", options); }
        std::string sql =
            "BEGIN;"
            "INSERT INTO restores (id, adminId, state, selected, expansionComplete, totalFileCount, downloadedCount, "
            "destination) VALUES (42, 7, " +
            std::to_string(state) +
            ", 1, 1, 1005, 1005, '/restored');"
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000) "
            "INSERT INTO files (restoreId, path, size, stime, status, finishCount, finishTime) SELECT 42, CASE WHEN "
            "i % 100 = 0 THEN 'C:\\odd\\(copy) [' || i || '].txt' ELSE 'C:\\dir\\file' || i || '.txt' END, i, 1, 1, i, "
            "1 FROM n;"
            "INSERT INTO files (restoreId, path, size, stime, status, lastError, failureCount) VALUES "
            "(42, 'C:\\bad\\1', 1, 1, 2, 5, 1), (42, 'C:\\bad\\2', 1, 1, 2, 5, 1), (42, 'C:\\bad\\3', 1, 1, 2, 5, 1), "
            "(42, 'C:\\bad\\4', 1, 1, 2, 5, 1), (42, 'C:\\bad\\5', 1, 1, 2, 5, 1);"
            "COMMIT;";
        ASSERT_EQ(TestPeers::runCommand({"sqlite3", options.databasePath, sql}), 0);
        persister_ = std::make_unique<Ulvo::StatePersister>(environment_, L"", options);
        ASSERT_EQ(environment_->getRestoreModels().size(), 1u);
        restore_ = environment_->getRestoreModels().front();
    }
    void TearDown() override {
        history_.reset();
        persister_.reset();
        ResourcesHelper::destroyInstance();
    }

    // Runs one search to its end and returns its results.
    Ulvo::HistoryModelSearchHelper::ResultList searchFor(const std::wstring& text) {
        auto helper = std::make_shared<Ulvo::HistoryModelSearchHelper>(restore_, text);
        Ulvo::HistoryModelSearchHelper::ResultList results;
        helper->resultsReady.connect(
            [&](Ulvo::HistoryModelSearchHelper*, Ulvo::HistoryModelSearchHelper::ResultList r) { results = r; });
        helper->start();
        helper->join();
        return results;
    }

    // Starts a search on the model and waits for it to be taken over.
    void searchModel(const std::wstring& text) {
        std::mutex mutex;
        std::condition_variable done;
        bool finished = false;
        boost::signals2::scoped_connection connection = history_->searchFinished.connect([&] {
            std::lock_guard<std::mutex> lock(mutex);
            finished = true;
            done.notify_all();
        });
        history_->search(text);
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(done.wait_for(lock, std::chrono::seconds(30), [&] { return finished; }));
    }

    static std::vector<uint32_t> keys(const Ulvo::SearchResults& result) {
        std::vector<uint32_t> ordinals;
        for (const auto& entry : *result.page) ordinals.push_back(entry.first);
        return ordinals;
    }

    TestPeers::TempDir dir_{"history-model-test"};
    TestSupport::ScopedEnvironment env_;
    Ulvo::EnvironmentModel::ptr environment_ = std::make_shared<Ulvo::EnvironmentModel>();
    std::unique_ptr<Ulvo::StatePersister> persister_;
    Ulvo::RestoreModel::ptr restore_;
    Ulvo::HistoryModel::ptr history_;
};

TEST_F(HistoryModelTest, SearchThreadCountsAndPages) {
    load(Ulvo::PAUSED);
    auto results = searchFor(L"");
    ASSERT_EQ(results->size(), 2u);
    EXPECT_EQ((*results)[0].matchCount, 1000);
    EXPECT_TRUE((*results)[0].ids->empty());
    EXPECT_EQ(keys((*results)[0]).front(), 650u);
    EXPECT_EQ(keys((*results)[0]).back(), 1000u);
    // Not ended: no failed side.
    EXPECT_EQ((*results)[1].matchCount, 0);
    EXPECT_TRUE((*results)[1].page->empty());

    // Regular-expression and LIKE characters are literal.
    struct Case {
        std::wstring text;
        int32_t matches;
    } cases[] = {{L"(copy) [", 10}, {L"(copy) [1000]", 1}, {L"[5", 1}, {L".*", 0}, {L"%", 0}, {L"_", 0},
                 {L"\\odd\\", 10}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text.begin(), c.text.end()));
        results = searchFor(c.text);
        EXPECT_EQ((*results)[0].matchCount, c.matches);
        EXPECT_EQ((*results)[0].ids->size(), size_t(c.matches));
        EXPECT_EQ((*results)[0].page->size(), size_t(c.matches));
        for (const auto& entry : *(*results)[0].page)
            EXPECT_NE(entry.second.path.find(c.text), std::wstring::npos);
    }
}

TEST_F(HistoryModelTest, RowsOfARunningAndOfAnEndedRestore) {
    load(Ulvo::PAUSED);
    history_ = Ulvo::HistoryModel::create(restore_);
    // No failed rows before the end; the newest restored file first.
    EXPECT_EQ(history_->getEntryCount(), 1000u);
    EXPECT_EQ(history_->getEntry(0).finishCount, 1000);
    EXPECT_EQ(history_->getEntry(999).path, L"C:\\dir\\file1.txt");
    EXPECT_EQ(history_->getEntry(1).path, L"C:\\dir\\file999.txt");

    restore_->setState(Ulvo::COMPLETED_WITH_FAILURES);
    history_.reset();
    history_ = Ulvo::HistoryModel::create(restore_);
    // The ended restore starts its own empty search; wait for it by searching once more.
    searchModel(L"");
    EXPECT_EQ(history_->getEntryCount(), 1005u);
    for (uint32_t row = 0; row < 5; ++row) EXPECT_EQ(history_->getEntry(row).path.substr(0, 7), L"C:\\bad\\");
    EXPECT_EQ(history_->getEntry(5).finishCount, 1000);
    EXPECT_EQ(history_->getEntry(1004).finishCount, 1);
}

TEST_F(HistoryModelTest, SearchShownTakesLiveFilesThatMatchLiterally) {
    load(Ulvo::PAUSED);
    history_ = Ulvo::HistoryModel::create(restore_);
    searchModel(L"(copy) [");
    EXPECT_EQ(history_->getEntryCount(), 10u);
    EXPECT_EQ(history_->getEntry(0).finishCount, 1000);
    EXPECT_EQ(history_->getEntry(9).finishCount, 100);

    int added = 0;
    history_->entryAdded.connect([&](RestoreFile&) { ++added; });
    RestoreFile file;
    file.path = L"C:\\odd\\(copy) [1001].txt";
    file.finishCount = 1001;
    restore_->fileRestoredSignal(restore_, file);
    // Letter case counts in the live filter.
    file.path = L"C:\\odd\\(COPY) [1002].txt";
    file.finishCount = 1002;
    restore_->fileRestoredSignal(restore_, file);
    EXPECT_EQ(added, 1);
    EXPECT_EQ(history_->getEntryCount(), 11u);
    EXPECT_EQ(history_->getEntry(0).finishCount, 1001);
}

TEST_F(HistoryModelTest, OlderSearchIsSuperseded) {
    load(Ulvo::PAUSED);
    auto older = searchFor(L"file");
    auto newer = searchFor(L"(copy)");
    EXPECT_TRUE(Ulvo::HistoryModelSearchHelper::isSuperseded((*older)[0].generation));
    EXPECT_FALSE(Ulvo::HistoryModelSearchHelper::isSuperseded((*newer)[0].generation));

    history_ = Ulvo::HistoryModel::create(restore_);
    searchModel(L"(copy)");
    // Results of an older generation arriving late change nothing.
    history_->onSearchResults(nullptr, older);
    EXPECT_EQ(history_->getEntryCount(), 10u);
}

}  // namespace
