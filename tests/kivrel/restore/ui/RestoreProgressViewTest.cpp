// The progress view of the Japanese module, headless, over restore models whose account side is a fake:
// the controller's one dialog, the state line and buttons of every state, the Start/Pause/Resume and
// Cancel/Remove rules, one panel with details at a time, the hourly count report that ends with the
// restore, a removed restore let go of, and the elevated restart through the replaced launcher.
#include <gtest/gtest.h>

#include <unistd.h>

#include <set>
#include <thread>

#include "kivrel/restore/lib/ResourcesHelper.h"
#include "kivrel/restore/ui/RestoreDialogs.h"
#include "platform/shell32/shell32.h"
#include "quarnel/string.h"
#include "tests/kivrel/restore/models/ModelFakes.h"
#include "tests/kivrel/restore/ui/ProgressViewHarness.h"

namespace {

using ProgressView::textOf;
using ProgressView::visible;

class RestoreProgressViewTest : public ::testing::Test {
protected:
    void SetUp() override {
        ResourcesHelper::createInstance(L"ja", Quarnel::toUtf16(ULVO_BINARY_DIR));
        // Pages the view opens are recorded, not opened.
        Platform::setShellLauncher([this](const std::vector<std::string>& argv, const std::string&) {
            started_.push_back(argv);
            return DWORD(0);
        });
    }
    // The view goes before the launcher and resources it may still use while being destroyed.
    void TearDown() override {
        view_.reset();
        Platform::setShellLauncher(nullptr);
        ResourcesHelper::destroyInstance();
    }
    // Built lazily, so a test chooses whether its restores are added before the view exists or
    // after; both orders occur below.
    ProgressView::Harness& view() {
        if (!view_)
            view_ = std::make_unique<ProgressView::Harness>(environment_);
        return *view_;
    }
    // Sets the state and waits until the panel has shown it.
    void enter(Ulvo::RestoreModel& model, int32_t state) {
        model.setState(state);
        // A single pass of pump. Where the panel's text may need longer, the tests wait afterwards
        // with pumpUntil.
        view().pump();
    }

    std::shared_ptr<Ulvo::EnvironmentModel> environment_ = std::make_shared<Ulvo::EnvironmentModel>();
    std::unique_ptr<ProgressView::Harness> view_;
    std::vector<std::vector<std::string>> started_;
};

TEST_F(RestoreProgressViewTest, ControllerShowsOneDialogAndLeavesNoConnectionBehind) {
    ModelFakes::Restore first;
    HWND dialog = view().controller->dialogWindow();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(GetParent(dialog), view().mainWindow);
    // With no restore, items 1072 and 1057 show; adding one must hide 1072 and reuse the same
    // dialog.
    EXPECT_TRUE(visible(view().list().window(), 1072)) << "no restore: the text and the start link";
    EXPECT_TRUE(visible(view().list().window(), 1057));
    environment_->addRestoreModel(first.model);
    EXPECT_EQ(view().controller->dialogWindow(), dialog) << "a second restore made a second dialog";
    EXPECT_EQ(view().list().panels().size(), 1u);
    EXPECT_FALSE(visible(view().list().window(), 1072));
    // Destroying the harness must leave no slot connected on the environment's signals or on the
    // model's stateChanged.
    view_.reset();
    EXPECT_EQ(environment_->restoreAdded.num_slots(), 0u);
    EXPECT_EQ(environment_->quitting.num_slots(), 0u);
    EXPECT_EQ(first.model->stateChanged.num_slots(), 0u) << "a deleted panel still listens to its restore";
}

TEST_F(RestoreProgressViewTest, StateLineAndButtonsFollowEveryState) {
    ModelFakes::Restore restore;
    ModelFakes::SupportLogCounter logs;
    environment_->addRestoreModel(restore.model);
    Ulvo::RestoreModel& model = *restore.model;
    HWND panel = view().panel()->window();
    struct Case {
        int32_t state;
        std::wstring line;  // empty: not checked here
        bool icon;
        const wchar_t* startButton;  // null: hidden
        const wchar_t* cancelButton;
    };
    // All states run in this order on one model, ending in RUNNING. An empty line is a prefix of
    // any text, so it would match anything.
    const Case cases[] = {
        {Ulvo::PAUSED, L"一時停止しました", false, L"再開(&R)", L"キャンセル(&C)"},
        {Ulvo::VSS_INCOMPLETE, L"<a>未完了 - VSSファイルのリストアでエラーが生じました</a>", true, L"再開(&R)", L"削除(&M)"},
        {Ulvo::COMPLETED, L"完了。  <a>インストールします: Ulvo オンライン バックアップ</a>", false, nullptr, L"削除(&M)"},
        {Ulvo::COMPLETED_WITH_FAILURES, L"<a>不完全 -- 0 ファイル 失敗</a>", true, L"再開(&R)", L"削除(&M)"},
        {Ulvo::NETWORK_ERROR, L"<a>エラー -- インターネット接続エラー</a>", true, L"再開(&R)", L"キャンセル(&C)"},
        {Ulvo::AUTHENTICATION_FAILED, L"<a>エラー -- パスワードが正しくありません</a>", true, L"再開(&R)", L"キャンセル(&C)"},
        {Ulvo::WRONG_PRIVATE_KEY, L"<a>エラー -- 秘密キーが正しくありません</a>", true, L"再開(&R)", L"キャンセル(&C)"},
        {Ulvo::DISK_FULL, L"<a>エラー -- ディスクがいっぱいです</a>", true, L"再開(&R)", L"キャンセル(&C)"},
        {Ulvo::DISK_MISSING, L"<a>エラー -- ディスクが見つかりません</a>", true, L"再開(&R)", L"キャンセル(&C)"},
        {Ulvo::ACCESS_DENIED, L"<a>エラー -- ディスクのアクセス権が不十分です</a>", true, L"再開(&R)", L"キャンセル(&C)"},
        {Ulvo::DEFINITION_UNREADABLE, L"<a>エラー -- リストア定義を読み取れませんでした</a>", true, L"再開(&R)", L"キャンセル(&C)"},
        {Ulvo::RESTARTING_ELEVATED, L"保留中...", false, L"再開(&R)", L"キャンセル(&C)"},
        {Ulvo::PRIVATE_KEY_FAILED, L"<a>エラー -- 秘密キーが正しくありません</a>", true, nullptr, L"削除(&M)"},
        {Ulvo::RETRY_DECLINED, L"保留中...", false, nullptr, L"削除(&M)"},
        {Ulvo::VSS_RUNNING, L"VSSファイルのリストア", false, L"一時停止(&P)", L"キャンセル(&C)"},
        {Ulvo::RUNNING, L"計算中...", false, L"一時停止(&P)", L"キャンセル(&C)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.state);
        enter(model, c.state);
        // A prefix test via rfind at 0, so longer texts with trailing details still match.
        // pumpUntil waits up to 30 seconds.
        ASSERT_TRUE(view().pumpUntil([&] { return textOf(panel, 1049).rfind(c.line, 0) == 0; }))
            << Quarnel::toUtf8(textOf(panel, 1049));
        EXPECT_EQ(visible(panel, 1067), c.icon);
        // A null start button means it must be hidden; the cancel button's text is checked in
        // every state.
        EXPECT_EQ(visible(panel, 1094), c.startButton != nullptr);
        if (c.startButton) {
            EXPECT_EQ(textOf(panel, 1094), c.startButton);
        }
        EXPECT_EQ(textOf(panel, 1038), c.cancelButton);
    }
    // Once a second the system-state phase adds dots, cycling through three lengths.
    enter(model, Ulvo::VSS_RUNNING);
    model.vssIncluded = model.vssNeeded = true;
    // Distinct texts are collected until three are seen, one of them the name followed by six
    // dots.
    std::set<std::wstring> seen;
    ASSERT_TRUE(view().pumpUntil([&] {
        seen.insert(textOf(panel, 1049));
        return seen.size() == 3;
    }));
    EXPECT_TRUE(seen.count(L"VSSファイルのリストア......"));
}

TEST_F(RestoreProgressViewTest, StartPauseResumeAndTheQuestionBeforeStartingAnother) {
    ModelFakes::Restore running, pending;
    environment_->addRestoreModel(running.model);
    ASSERT_EQ(running.model->getState(), Ulvo::RUNNING);
    HWND first = view().panel(0)->window();
    EXPECT_EQ(textOf(first, 1094), L"一時停止(&P)");
    // The same button pauses and resumes a running restore.
    view().click(first, 1094);
    EXPECT_EQ(running.model->getState(), Ulvo::PAUSED);
    view().click(first, 1094);
    EXPECT_EQ(running.model->getState(), Ulvo::RUNNING);

    // Starting a pending restore while another runs asks first; No leaves both as they were.
    environment_->addRestoreModel(pending.model);
    ASSERT_EQ(pending.model->getState(), Ulvo::PENDING);
    HWND second = view().panel(1)->window();
    EXPECT_EQ(textOf(second, 1094), L"開始(&S)");
    // No answer is queued, so the question ends with 2 and both states must stay unchanged.
    view().click(second, 1094);
    ASSERT_EQ(view().shown.size(), 1u);
    EXPECT_EQ(view().shown[0].message, L"現在のリストアを一時停止し、このリストアを開始しますか?");
    EXPECT_EQ(running.model->getState(), Ulvo::RUNNING);
    EXPECT_EQ(pending.model->getState(), Ulvo::PENDING);
    // Answered with 1: the running restore is paused and the pending one starts.
    view().answers.push_back([](HWND dialog) { EndDialog(dialog, 1); });
    view().click(second, 1094);
    EXPECT_EQ(running.model->getState(), Ulvo::PAUSED);
    EXPECT_EQ(pending.model->getState(), Ulvo::RUNNING);

    // Start after a restore with failures puts the failed files back in the queue.
    RestoreFile failed = ModelFakes::file(L"C:\\a\\failed.txt");
    // Completed first so no other restore runs, and the later click asks nothing.
    running.model->setState(Ulvo::COMPLETED);
    pending.model->appendFileLists({}, {failed});
    pending.model->setState(Ulvo::COMPLETED_WITH_FAILURES);
    ASSERT_TRUE(view().pumpUntil([&] { return textOf(second, 1094) == L"再開(&R)"; }));
    view().click(second, 1094);
    EXPECT_EQ(pending.model->getState(), Ulvo::RUNNING);
    EXPECT_EQ(pending.model->getFailedFiles()->size(), 0u);
    // The failed file returns through the queue and is counted as failed no more.
    EXPECT_EQ(pending.model->nextFile().path, failed.path);
}

TEST_F(RestoreProgressViewTest, CancelAsksRemoveDoesNotAndTheRemovedRestoreIsLetGo) {
    ModelFakes::Restore running, ended;
    environment_->addRestoreModel(running.model);
    environment_->addRestoreModel(ended.model);
    ended.model->setState(Ulvo::COMPLETED);
    view().pump();
    // Reference count before removal; the panel must drop its share once removed.
    const long before = running.model.use_count();
    HWND first = view().panel(0)->window();

    view().click(first, 1038);  // answered with Cancel
    ASSERT_EQ(view().shown.size(), 1u);
    EXPECT_EQ(view().shown[0].message.find(L"のリストアをキャンセルしますか?") != std::wstring::npos, true);
    EXPECT_EQ(running.model->getState(), Ulvo::RUNNING);

    view().answers.push_back([](HWND dialog) { EndDialog(dialog, 1); });
    // Answered with 1. Removal may finish in a later message, so the test waits for the list to
    // shrink.
    view().click(first, 1038);
    ASSERT_TRUE(view().pumpUntil([&] { return view().list().panels().size() == 1; }));
    EXPECT_EQ(running.model->getState(), Ulvo::CANCELLED);
    EXPECT_LT(running.model.use_count(), before) << "the removed panel still holds its restore";
    EXPECT_EQ(running.model->progressChanged.num_slots(), 0u);
    // A signal from another thread after the removal reaches nothing.
    std::thread([&] { running.model->setProgress(1, 10); }).join();
    view().pump();

    // Cleared so only dialogs opened by this click are counted.
    view().shown.clear();
    view().click(view().panel(0)->window(), 1038);
    EXPECT_TRUE(view().shown.empty()) << "an ended restore is removed without asking";
    ASSERT_TRUE(view().pumpUntil([&] { return view().list().panels().empty(); }));
    EXPECT_TRUE(visible(view().list().window(), 1072));
}

TEST_F(RestoreProgressViewTest, OnlyOnePanelShowsItsDetails) {
    ModelFakes::Restore a, b;
    environment_->addRestoreModel(a.model);
    environment_->addRestoreModel(b.model);
    Ulvo::RestoreProgressPanel* first = view().panel(0);
    Ulvo::RestoreProgressPanel* second = view().panel(1);
    // Collapsed height, which the first panel must return to once the second one opens.
    const int closed = first->height();
    view().click(first->window(), 1096);
    EXPECT_TRUE(first->detailsShown());
    EXPECT_GT(first->height(), closed);
    EXPECT_EQ(textOf(first->window(), 1096), L"詳細の非表示(&D)");
    view().click(second->window(), 1096);
    EXPECT_TRUE(second->detailsShown());
    EXPECT_FALSE(first->detailsShown());
    EXPECT_EQ(first->height(), closed);
    EXPECT_EQ(textOf(first->window(), 1096), L"詳細の表示(&D)");
}

TEST_F(RestoreProgressViewTest, HourlyCountReportEndsWithTheRestoreAndReturnsWithIt) {
    ModelFakes::Restore restore;
    environment_->addRestoreModel(restore.model);
    HWND panel = view().panel()->window();
    enter(*restore.model, Ulvo::COMPLETED);
    // KillTimer fails when no such timer is running. This probes that COMPLETED stopped the report
    // and RUNNING started it again (the probe also kills it).
    EXPECT_FALSE(KillTimer(panel, Ulvo::RestoreProgressPanel::COUNTS_TIMER)) << "reports continue after the end";
    enter(*restore.model, Ulvo::RUNNING);
    EXPECT_TRUE(KillTimer(panel, Ulvo::RestoreProgressPanel::COUNTS_TIMER));
}

TEST_F(RestoreProgressViewTest, ProgressIconStaysWithinItsElevenPictures) {
    // The table shows whole tenths rounded down: 9 of 100 is 0, 10 is 1, 99 is 9, and 100 is 10.
    // 500 of 100 stays at 10, a size of 0 counts as 10, and 1 of UINT64_MAX is 0.
    const struct {
        uint64_t received, size;
        int index;
    } cases[] = {{0, 100, 0}, {9, 100, 0}, {10, 100, 1}, {99, 100, 9}, {100, 100, 10},
                 {0, 0, 10}, {500, 100, 10}, {1, UINT64_MAX, 0}};
    for (const auto& c : cases)
        EXPECT_EQ(Ulvo::progressIconIndex(c.received, c.size), c.index) << c.received << " of " << c.size;
}

TEST_F(RestoreProgressViewTest, ElevatedRestartRunsTheProgramThroughTheLauncher) {
    std::vector<std::vector<std::string>>& started = started_;
    ModelFakes::Restore restore;
    environment_->addRestoreModel(restore.model);
    int restarts = 0, quits = 0;
    boost::signals2::scoped_connection restart = environment_->restartRequested.connect([&] { ++restarts; });
    boost::signals2::scoped_connection quit = environment_->quitting.connect([&] { ++quits; });
    // The first dialog that ACCESS_DENIED brings up is answered with 1.
    view().answers.push_back([](HWND dialog) { EndDialog(dialog, 1); });
    enter(*restore.model, Ulvo::ACCESS_DENIED);
    ASSERT_TRUE(view().pumpUntil([&] { return quits == 1; }));
    char self[4096];
    // readlink does not terminate the path, so the length it returns bounds the string built
    // below.
    ssize_t length = readlink("/proc/self/exe", self, sizeof self);
    ASSERT_EQ(started.size(), 1u);
    // The relaunch goes through pkexec with this process's own executable and /elevate.
    EXPECT_EQ(started[0], (std::vector<std::string>{"pkexec", std::string(self, size_t(length)), "/elevate"}));
    EXPECT_EQ(restarts, 1);
    EXPECT_EQ(restore.model->getState(), Ulvo::RESTARTING_ELEVATED);
    MSG message;
    // WM_QUIT messages left on this thread's queue are removed, so no later harness pumps them.
    while (PeekMessageW(&message, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE)) {
    }
}

}  // namespace
