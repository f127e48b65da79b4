// The restore model's states and transitions: what each operation does from each kind of state, what it
// emits and what it reports to the account service, and how finish settles the end state.
#include <gtest/gtest.h>

#include <functional>

#include "ModelFakes.h"
#include "kivrel/restore/controllers/RestoreExpanderOnline.h"

using namespace Ulvo;
using ModelFakes::Restore;
using ModelFakes::SignalRecorder;
using Strings = std::vector<std::string>;

namespace {

struct Transition {
    const char* name;
    int32_t from;
    bool vssPaused;
    std::function<void(RestoreModel&)> action;
    int32_t to;
    Strings signals;
    Strings reports;  // calls to the account-service adapter
};

TEST(RestoreModelState, TransitionTable) {
    auto start = [](RestoreModel& m) { m.start(false); };
    auto pause = [](RestoreModel& m) { m.pause(); };
    auto resume = [](RestoreModel& m) { m.resume(); };
    auto cancel = [](RestoreModel& m) { m.cancel(); };
    auto finish = [](RestoreModel& m) { m.finish(); };
    const Transition table[] = {
        {"start pending", PENDING, false, start, RUNNING, {"state"}, {}},
        {"start ended", COMPLETED, false, start, RUNNING, {"state"}, {}},
        {"start running", RUNNING, false, start, RUNNING, {}, {}},
        {"pause running", RUNNING, false, pause, PAUSED, {"state"}, {"counts"}},
        {"pause system state", VSS_RUNNING, false, pause, PAUSED, {"state"}, {"counts"}},
        {"pause halted", NETWORK_ERROR, false, pause, NETWORK_ERROR, {}, {}},
        {"pause ended", COMPLETED, false, pause, COMPLETED, {}, {}},
        {"resume paused", PAUSED, false, resume, RUNNING, {"state"}, {}},
        {"resume paused system state", PAUSED, true, resume, VSS_RUNNING, {"state"}, {"counts"}},
        {"resume incomplete system state", VSS_INCOMPLETE, false, resume, VSS_RUNNING, {"state"}, {"counts"}},
        {"resume error", DISK_FULL, false, resume, RUNNING, {"state"}, {}},
        {"resume running", RUNNING, false, resume, RUNNING, {}, {}},
        {"cancel running", RUNNING, false, cancel, CANCELLED, {"endTime", "state", "cancelled"},
         {"counts", "status 42 cancelled", "transfer"}},
        {"cancel ended", COMPLETED, false, cancel, CANCELLED, {"endTime", "state", "cancelled"}, {"counts"}},
        {"finish running", RUNNING, false, finish, COMPLETED, {"state", "endTime"},
         {"counts", "status 42 completed", "transfer"}},
    };
    for (const Transition& t : table) {
        SCOPED_TRACE(t.name);
        Restore r;
        r.model->setTotals(1, 1);
        r.model->setState(t.from);
        r.model->vssPaused = t.vssPaused;
        r.adapter->clear();
        SignalRecorder signals(*r.model);
        t.action(*r.model);
        EXPECT_EQ(r.model->getState(), t.to);
        EXPECT_EQ(signals.names(), t.signals);
        EXPECT_EQ(r.adapter->calls(), t.reports);
    }
}

TEST(RestoreModelState, EnteringAStateReportsCountsAndWritesSupportLogsForStops) {
    struct Case {
        int32_t state;
        bool counts;
        bool supportLog;
    };
    const Case cases[] = {
        {RUNNING, false, false},       {RESTARTING_ELEVATED, false, false}, {PAUSED, true, false},
        {COMPLETED, true, false},      {NETWORK_ERROR, true, true},         {PRIVATE_KEY_FAILED, true, true},
        {VSS_INCOMPLETE, true, true},  {NOT_ENOUGH_SPACE, true, true},      {DESTINATION_MISSING, true, true},
        {RETRY_DECLINED, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.state);
        ModelFakes::SupportLogCounter logs;
        Restore r;
        r.model->setTotals(1, 1);
        r.adapter->clear();
        r.model->setState(c.state);
        EXPECT_EQ(r.adapter->calls(), c.counts ? Strings{"counts"} : Strings{});
        EXPECT_EQ(logs.written.load(), c.supportLog ? 1 : 0);
        // the same state again changes, emits and reports nothing
        SignalRecorder signals(*r.model);
        r.model->setState(c.state);
        EXPECT_TRUE(signals.names().empty());
        EXPECT_EQ(logs.written.load(), c.supportLog ? 1 : 0);
    }
}

TEST(RestoreModelState, CountsAreReportedOnlyOnceTotalsAreKnown) {
    Restore r;
    r.model->setState(PAUSED);
    EXPECT_TRUE(r.adapter->calls().empty());
}

class DeviceModel : public ModelFakes::TestModel {
public:
    using TestModel::TestModel;
    int32_t kind() const override { return 3; }
};

struct FinishCase {
    const char* name;
    bool hasFailures;
    std::vector<RestoreFile> failed;
    bool vssWanted, vssCompleted;
    int32_t vssResult;
    int32_t from;
    bool device;
    int32_t to;
    bool reported;  // "completed" sent and end time set
};

RestoreFile failedFile(uint64_t size, int32_t error, int32_t failures) {
    RestoreFile f = ModelFakes::file(L"C:/f", size);
    f.lastError = static_cast<OxbraeErrorCode>(error);
    f.failureCount = failures;
    return f;
}

TEST(RestoreModelState, FinishSettlesTheEndState) {
    const int32_t allRestored = int32_t(0xFF000009);
    const FinishCase cases[] = {
        {"no failures, system state not done", false, {}, true, false, 0, RUNNING, false, COMPLETED, true},
        {"system state restored", true, {}, true, true, allRestored, RUNNING, false, COMPLETED, true},
        {"system state not completed", true, {}, true, false, 0, RUNNING, false, VSS_INCOMPLETE, true},
        {"system state failed", true, {}, true, true, -35, RUNNING, false, VSS_INCOMPLETE, true},
        {"failure flag alone", true, {}, false, false, 0, RUNNING, false, COMPLETED, true},
        // an empty file that failed is a failed file all the same
        {"failed empty file", true, {failedFile(0, -5, 2)}, false, false, 0, RUNNING, false,
         COMPLETED_WITH_FAILURES, true},
        {"failed file given up", true, {failedFile(5, -5, 2)}, false, false, 0, RUNNING, false,
         COMPLETED_WITH_FAILURES, true},
        {"key failure", true, {failedFile(5, -46, 2)}, false, false, 0, RUNNING, false, PRIVATE_KEY_FAILED, false},
        {"key failure after retry declined", true, {failedFile(5, -46, 2)}, false, false, 0, RETRY_DECLINED, false,
         COMPLETED_WITH_FAILURES, true},
        {"device file failed once", true, {failedFile(5, -5, 1)}, false, false, 0, RUNNING, true,
         COMPLETED_WITH_FAILURES, true},
    };
    for (const FinishCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto user = std::make_shared<UserModel>();
        auto partner = std::make_shared<PartnerModel>(user, 1, L"p");
        std::shared_ptr<RestoreModel> model =
            c.device ? std::make_shared<DeviceModel>(partner, 42, L"", L"", L"", 1, L"", L"")
                     : std::make_shared<ModelFakes::TestModel>(partner, 42, L"", L"", L"", 1, L"", L"");
        auto adapter = std::make_shared<ModelFakes::FakeVossicAdapter>();
        model->setVossicAdapter(adapter);
        model->setState(c.from);
        model->hasFailures = c.hasFailures;
        model->vssIncluded = c.vssWanted;
        model->vssNeeded = c.vssWanted;
        model->vssCompleted = c.vssCompleted;
        model->vssResult = c.vssResult;
        model->appendFileLists({}, RestoreModel::FileList(c.failed.begin(), c.failed.end()));
        adapter->clear();
        model->finish();
        EXPECT_EQ(model->getState(), c.to);
        Strings calls = adapter->calls();
        bool completedSent = std::find(calls.begin(), calls.end(), "status 42 completed") != calls.end();
        EXPECT_EQ(completedSent, c.reported);
        EXPECT_EQ(model->getEndTime() != 0, c.reported);
    }
}

TEST(RestoreModelState, FinishRetriesFilesThatFailedOnce) {
    Restore r;
    r.model->setTotals(1, 5);
    r.model->setState(RUNNING);
    r.model->hasFailures = true;
    r.model->appendFileLists({}, {failedFile(5, -5, 1)});
    SignalRecorder signals(*r.model);
    r.model->finish();
    EXPECT_EQ(r.model->getState(), RUNNING);
    EXPECT_EQ(r.model->getFailedFiles()->size(), 0u);
    RestoreFile again = r.model->nextFile();
    EXPECT_EQ(again.path, L"C:/f");
    EXPECT_EQ(signals.names(), (Strings{"requeued"}));
}

TEST(RestoreModelState, CancelEndsTheRestoreEvenWhenItsAccountIsGone) {
    Restore r;
    r.model->setTotals(1, 1);
    r.model->setState(RUNNING);
    r.partner->setRestoreList({r.model});
    r.model->restartExpansion(false);
    r.adapter->clear();
    std::weak_ptr<PartnerModel> partner = r.partner;
    r.partner.reset();
    ASSERT_TRUE(partner.expired());
    SignalRecorder signals(*r.model);
    r.model->cancel();
    EXPECT_EQ(r.model->getState(), CANCELLED);
    EXPECT_EQ(r.model->expanders.at(0)->cancels.load(), 1);
    EXPECT_EQ(signals.names(), (Strings{"endTime", "state", "cancelled"}));
    // reported after it ended; without the account no transfer log
    EXPECT_EQ(r.adapter->calls(), (Strings{"counts", "status 42 cancelled"}));
}

TEST(RestoreModelState, CancelLeavesTheAccountsRestoreList) {
    Restore r;
    r.partner->setRestoreList({r.model});
    r.model->cancel();
    EXPECT_TRUE(r.partner->getRestoreList().empty());
}

TEST(RestoreModelState, RestartExpansionStartsAtMostThreeExpanders) {
    Restore r;
    for (int i = 0; i < 4; ++i) r.model->restartExpansion(true);
    EXPECT_EQ(r.model->getExpansionAttempts(), 4);
    ASSERT_EQ(r.model->expanders.size(), 3u);
    EXPECT_EQ(r.model->expanders[0]->joins.load(), 1);
    EXPECT_EQ(r.model->expanders[1]->joins.load(), 1);
    // the fourth call stops the third and starts none
    EXPECT_EQ(r.model->expanders[2]->cancels.load(), 1);
    for (auto& expander : r.model->expanders) EXPECT_EQ(expander->starts.load(), 1);
}

TEST(RestoreModelState, StartTimeIsSetOncePerRun) {
    Restore r;
    SignalRecorder signals(*r.model);
    r.model->setStartTime(100);
    r.model->setStartTime(200);
    EXPECT_EQ(r.model->getStartTime(), 100);
    r.model->start(true);
    r.model->setStartTime(300);
    EXPECT_EQ(r.model->getStartTime(), 300);
    EXPECT_EQ(signals.names(), (Strings{"startTime", "state", "startTime"}));
}

TEST(RestoreModelState, LostConnectionWhileReportingIsANetworkError) {
    Restore r;
    r.model->setState(RUNNING);
    r.adapter->restoreStatusFailed(42, "completed", OxbraeErrorCode::SERVICE_UNAVAILABLE);
    EXPECT_EQ(r.model->getState(), RUNNING);
    r.adapter->restoreStatusFailed(42, "completed", OxbraeErrorCode::NO_INTERNET_CONNECTION);
    EXPECT_EQ(r.model->getState(), NETWORK_ERROR);
    // a replaced adapter no longer reaches the model
    auto old = r.adapter;
    r.model->setVossicAdapter(std::make_shared<ModelFakes::FakeVossicAdapter>());
    r.model->setState(RUNNING);
    old->restoreStatusFailed(42, "completed", OxbraeErrorCode::NO_INTERNET_CONNECTION);
    EXPECT_EQ(r.model->getState(), RUNNING);
}

TEST(RestoreModelState, FinishingExpansionPublishesTotalsWithSystemStateWhenWanted) {
    for (bool wanted : {false, true}) {
        SCOPED_TRACE(wanted);
        Restore r;
        r.model->expandedFileCount = 3;
        r.model->expandedSize = 300;
        r.model->expandedVssFileCount = 2;
        r.model->expandedVssSize = 20;
        r.model->vssIncluded = true;
        r.model->vssNeeded = wanted;
        r.model->addVssFile(ModelFakes::file(L"C:/Windows/system32/config/SYSTEM"));
        r.model->addVssFile(ModelFakes::file(L"VSS\\writer\\x"));
        r.adapter->clear();
        SignalRecorder signals(*r.model);
        r.model->addVssRestoreDummyFile();
        EXPECT_EQ(r.model->getTotalFileCount(), wanted ? 5 : 3);
        EXPECT_EQ(r.model->getTotalSize(), wanted ? 320u : 300u);
        EXPECT_TRUE(r.model->expansionCompleted.load());
        EXPECT_EQ(r.model->getFileLists().first->size(), wanted ? 2u : 0u);
        EXPECT_EQ(signals.names(), (Strings{"totals", "expansionComplete"}));
        EXPECT_EQ(r.adapter->calls(), Strings{"counts"});
    }
}

TEST(RestoreModelState, OnlyAnOnlineRestoreMakesTheOnlineExpander) {
    struct ArchiveModel : RestoreModel {
        using RestoreModel::RestoreModel;
        int32_t kind() const override { return 1; }
    };
    auto user = std::make_shared<UserModel>();
    auto partner = std::make_shared<PartnerModel>(user, 7, L"Partner");
    auto online = std::make_shared<RestoreModel>(partner, 1, L"n", L"", L"m", 9, L"h", L"");
    EXPECT_TRUE(std::dynamic_pointer_cast<OnlineRestoreExpander>(online->makeExpander()));
    auto archive = std::make_shared<ArchiveModel>(partner, 2, L"n", L"", L"m", 9, L"h", L"");
    EXPECT_FALSE(archive->makeExpander());
}

}  // namespace

// The retry at the end runs the failed files again: they leave the processed count before any of them can
// be handed out, by the persister's slot or else by the model, so that the retry itself brings the count to
// the total and ends the restore; a refill from the database meanwhile does not bring them twice.
TEST(RestoreModelState, RetriedFilesEndTheRestoreAgain) {
    for (bool persisted : {false, true}) {
        for (bool succeedsOnRetry : {true, false}) {
            SCOPED_TRACE(std::string(persisted ? "persisted, " : "") +
                         (succeedsOnRetry ? "restored on retry" : "failed again"));
            Restore r;
            r.model->setTotals(2, 10);
            r.model->setState(RUNNING);
            RestoreFile a = ModelFakes::file(L"C:/a", 5), b = ModelFakes::file(L"C:/b", 5);
            r.model->queueFile(a);
            r.model->queueFile(b);
            a = r.model->nextFile();
            b = r.model->nextFile();
            r.model->fileRestored(a);
            // As the persister does: the stored failed file queued again, taken out of the count, and
            // refilled from the database when the queue runs dry.
            std::wstring handedOutDuringRequeue = L"none asked";
            boost::signals2::scoped_connection requeued, refill;
            if (persisted) {
                requeued = r.model->failedFilesRequeued.connect([&](RestoreModel::ptr m) {
                    m->setProgress(m->getProcessedCount() - 1, 5);
                    handedOutDuringRequeue = m->nextFile().path;
                });
                refill = r.model->needMoreFiles.connect([&](RestoreModel::ptr m) { m->appendFileLists({b}, {}); });
            }
            r.model->hasFailures = true;
            b.failureCount = 1;
            r.model->fileFailed(b);
            if (persisted) EXPECT_EQ(handedOutDuringRequeue, L"");
            EXPECT_EQ(r.model->getState(), RUNNING);
            EXPECT_EQ(r.model->getProcessedCount(), 1);
            EXPECT_EQ(r.model->getFailedCount(), 0);

            RestoreFile retried = r.model->nextFile();
            ASSERT_EQ(retried.path, L"C:/b");
            EXPECT_EQ(r.model->nextFile().path, L"");
            if (succeedsOnRetry) {
                r.model->fileRestored(retried);
            } else {
                retried.failureCount = 2;
                r.model->fileFailed(retried);
            }
            EXPECT_EQ(r.model->getState(), succeedsOnRetry ? COMPLETED : COMPLETED_WITH_FAILURES);
            EXPECT_EQ(r.model->getProcessedCount(), 2);
            EXPECT_EQ(r.model->getFailedCount(), succeedsOnRetry ? 0 : 1);
        }
    }
}
