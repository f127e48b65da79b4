// The result, summary and key dialogs of the Japanese module, run modally and answered as a user does:
// the failed files listed by server path, copied with Ctrl+C as UTF-8 lines and retried at the end of
// the queue; the system-state summary built from stored component results; the key dialog with a key
// file, with a file that holds no key and with a directory chosen in place of a file; and a key given
// for a restore whose user is gone.
#include <gtest/gtest.h>

#include <cstring>

#include "corvath/key_manager.h"
#include "kivrel/restore/lib/ResourcesHelper.h"
#include "kivrel/restore/ui/RestoreDialogs.h"
#include "platform/comdlg32/comdlg32.h"
#include "platform/user32/clipboard.h"
#include "quarnel/string.h"
#include "support/peer_process.h"
#include "tests/kivrel/restore/models/ModelFakes.h"
#include "tests/kivrel/restore/ui/ProgressViewHarness.h"

namespace {

using ProgressView::textOf;

std::vector<std::wstring> listItems(HWND dialog) {
    std::vector<std::wstring> items;
    HWND list = GetDlgItem(dialog, 1039);
    for (LRESULT i = 0, n = SendMessageW(list, LB_GETCOUNT, 0, 0); i < n; ++i) {
        wchar_t text[1024] = L"";
        SendMessageW(list, LB_GETTEXT, WPARAM(i), reinterpret_cast<LPARAM>(text));
        items.push_back(text);
    }
    return items;
}

// Returns the clipboard's CF_TEXT block as bytes, or an empty string when no block of that format
// is there; the copy test compares those bytes with UTF-8 literals, so no conversion happens here.
std::string clipboardText() {
    // EXPECT and not ASSERT, because gtest's ASSERT macros only work in functions returning void;
    // a failed open is recorded and the read still goes on.
    EXPECT_TRUE(OpenClipboard(nullptr));
    std::string text;
    if (HANDLE block = GetClipboardData(CF_TEXT))
        text = static_cast<const char*>(GlobalLock(block));
    CloseClipboard();
    return text;
}

// Delivers WM_COMMAND as a control would, with the ID and notification code in wParam and the
// control's window in lParam. Being sent, not posted, the dialog procedure handles it before this
// returns.
void command(HWND dialog, int id, WORD code = BN_CLICKED) {
    SendMessageW(dialog, WM_COMMAND, MAKEWPARAM(WORD(id), code), reinterpret_cast<LPARAM>(GetDlgItem(dialog, id)));
}

class RestoreDialogsTest : public ::testing::Test {
protected:
    // The Japanese resources exist before the harness is built, and TearDown destroys them only
    // after the harness is gone.
    void SetUp() override {
        ResourcesHelper::createInstance(L"ja", Quarnel::toUtf16(ULVO_BINARY_DIR));
        view_ = std::make_unique<ProgressView::Harness>(environment_);
    }
    // The chooser is reset first so no later test picks this test's path; then the view goes
    // before the resources it was built over.
    void TearDown() override {
        Platform::setFileChooser(nullptr);
        view_.reset();
        ResourcesHelper::destroyInstance();
    }
    // Every file request from now until TearDown returns exactly this one path, as if the user
    // picked it, and no dialog is shown.
    void choose(const std::string& path) {
        Platform::setFileChooser([path](const Platform::FileDialogRequest&) {
            return std::optional<std::vector<std::string>>(std::vector<std::string>{path});
        });
    }

    std::shared_ptr<Ulvo::EnvironmentModel> environment_ = std::make_shared<Ulvo::EnvironmentModel>();
    std::unique_ptr<ProgressView::Harness> view_;
    // A fresh fake restore per test, whose model, user and partner the tests reach directly.
    ModelFakes::Restore restore_;
    TestPeers::TempDir dir_{"restore-dialogs"};
};

TEST_F(RestoreDialogsTest, FailedFilesAreListedCopiedAndRetriedAtTheEndOfTheQueue) {
    Ulvo::RestoreModel& model = *restore_.model;
    // Queued before the failures are added, so the drain at the end shows the retried files going
    // behind what was already waiting.
    model.queueFile(ModelFakes::file(L"C:\\still\\queued.txt"));
    model.appendFileLists({}, {ModelFakes::file(L"C:\\データ\\報告書.txt"), ModelFakes::file(L"C:\\b\\second.bin")});
    std::vector<std::wstring> items;
    // Runs inside the dialog's modal loop. The four keys and then IDOK are posted, so that loop
    // dispatches them in order, and the copy is done before the dialog ends with 1.
    view_->answers.push_back([&](HWND dialog) {
        items = listItems(dialog);
        HWND list = GetDlgItem(dialog, 1039);
        for (auto [message, key] : {std::pair{WM_KEYDOWN, VK_CONTROL}, {WM_KEYDOWN, int('C')}, {WM_KEYUP, int('C')},
                                    {WM_KEYUP, VK_CONTROL}})
            PostMessageW(list, message, WPARAM(key), 0);
        PostMessageW(dialog, WM_COMMAND, IDOK, 0);
    });
    // The dialog ends with 1, which the call returns. Accepting it puts the model back to RUNNING
    // and empties its failed list, as the checks below require.
    EXPECT_EQ(Ulvo::showSummaryErrorDialog(environment_, restore_.model, nullptr), 1);
    EXPECT_EQ(items, (std::vector<std::wstring>{L"C:\\データ\\報告書.txt", L"C:\\b\\second.bin"}));
    EXPECT_EQ(clipboardText(), "C:\\データ\\報告書.txt\nC:\\b\\second.bin\n");
    EXPECT_EQ(view_->shown.at(0).message.find(L"いくつかのファイルをリストアできませんでした") != std::wstring::npos, true);
    EXPECT_EQ(model.getState(), Ulvo::RUNNING);
    EXPECT_TRUE(model.getFailedFiles()->empty());
    std::vector<std::wstring> order;
    // A file with an empty path marks the end of the queue; the order must be the waiting file
    // first, then both failures in their listed order.
    for (RestoreFile file = model.nextFile(); !file.path.empty(); file = model.nextFile())
        order.push_back(file.path);
    EXPECT_EQ(order, (std::vector<std::wstring>{L"C:\\still\\queued.txt", L"C:\\データ\\報告書.txt", L"C:\\b\\second.bin"}));
}

TEST_F(RestoreDialogsTest, SystemStateSummaryFromStoredComponentResults) {
    Ulvo::RestoreModel& model = *restore_.model;
    model.vssIncluded = model.vssNeeded = model.vssCompleted = true;
    auto result = [](std::wstring writer, int64_t set, int32_t outcome, int32_t flags) {
        Ulvo::VssComponentResult r;
        r.writerName = std::move(writer);
        r.componentName = L"Component";
        r.backupSetId = set;
        r.backupSetName = L"[VSS] System";
        r.componentResult = outcome;
        r.restoreFlags = flags;
        return r;
    };
    // The table traces three cases. Two writers that succeed give one line each: set 0 by writer
    // and component, set 5 by its set name. A failed restore with flags 2|4 adds the two dialog
    // strings 311 and 312, and 0x80070005 shows by its name. With no results, -35 shows as
    // 0xffffffdd, its 32-bit two's complement.
    const struct {
        std::vector<Ulvo::VssComponentResult> results;
        int32_t status;
        std::vector<std::wstring> lines;
    } cases[] = {
        {{result(L"Registry Writer", 0, 2, 0), result(L"COM+ Writer", 5, 2, 0)},
         0,
         {L"Registry Writer - Component  :  リストア OK", L"[VSS] System  :  リストア OK", L"",
          L"VSS 最終ステータス: 2OK"}},
        {{result(L"Registry Writer", 0, 1, 2 | 4)},
         int32_t(0x80070005),
         {L"Registry Writer - Component  :  失敗 (リストアされたファイルはありません)", L"",
          Ulvo::formatMessage(L"%s%s", {Ulvo::loadDialogString(311), Ulvo::loadDialogString(312)}), L"",
          L"VSS 最終ステータス: E_ACCESSDENIED"}},
        {{}, -35, {L"VSS 最終ステータス: 0xffffffdd"}},
    };
    for (const auto& c : cases) {
        // One model serves all cases, and each call replaces the previous results; otherwise the
        // third case could not be a single line.
        model.setVssComponentResults(c.results);
        model.vssResult = c.status;
        EXPECT_EQ(Ulvo::vssSummaryLines(model), c.lines);
    }
    // Shown as the list of the summary dialog, whose one button reads "OK".
    std::vector<std::wstring> items;
    std::wstring button;
    view_->answers.push_back([&](HWND dialog) {
        items = listItems(dialog);
        button = textOf(dialog, IDCANCEL);
        EndDialog(dialog, 2);
    });
    // The model still holds the third case, so the dialog's list must hold exactly its one status
    // line.
    Ulvo::showVssRestoreSummaryDialog(environment_, restore_.model, nullptr, true);
    EXPECT_EQ(items, cases[2].lines);
    EXPECT_EQ(button, L"OK");
}

TEST_F(RestoreDialogsTest, KeyFileImportedAndGivenToTheUser) {
    TestPeers::writeFile(dir_.file("key.txt"), "correct horse battery staple");
    TestPeers::writeFile(dir_.file("empty.txt"), "");
    TestPeers::runCommand({"mkdir", "-p", dir_.file("folder")});
    // The expectation comes from the key manager's own reading of the same file, so the test
    // assumes no key format.
    const auto expected = Corvath::KeyManager::loadKeyFile(dir_.file("key.txt"));
    std::wstring afterEmpty, afterFolder, path;
    // Three picks in one session of the key dialog. The empty file and the folder each open an
    // error over it, which the harness ends with 2, and the path field 1063 stays empty; only the
    // key file fills it.
    view_->answers.push_back([&](HWND dialog) {
        // A file without keys, then a folder: the error is shown and nothing is taken.
        choose(dir_.file("empty.txt"));
        command(dialog, 1038);
        afterEmpty = textOf(dialog, 1063);
        choose(dir_.file("folder"));
        command(dialog, 1038);
        afterFolder = textOf(dialog, 1063);
        choose(dir_.file("key.txt"));
        command(dialog, 1038);
        path = textOf(dialog, 1063);
        command(dialog, IDOK);
    });
    EXPECT_EQ(Ulvo::showErrorKeyDialog(environment_, restore_.model, nullptr), 1);
    // shown[0] is the key dialog itself, and [1] and [2] are the two errors, in the order of the
    // picks.
    ASSERT_EQ(view_->shown.size(), 3u);
    EXPECT_EQ(view_->shown[1].message, L"ファイルにキーが含まれていませんでした。\n有効なキー ファイルを指定してください。");
    EXPECT_EQ(view_->shown[2].message, L"有効なキー ファイル名を入力してください。");
    EXPECT_EQ(afterEmpty, L"");
    EXPECT_EQ(afterFolder, L"");
    EXPECT_EQ(path, Quarnel::toUtf16(dir_.file("key.txt")));
    std::vector<Ulvo::UserKeyHash> keys = restore_.user->getUserKeys();
    ASSERT_EQ(keys.size(), expected.size());
    for (size_t i = 0; i < keys.size(); ++i)
        EXPECT_EQ(keys[i].material, expected[i].second);
}

TEST_F(RestoreDialogsTest, TypingAKeyDropsTheImportedFileAndAnEmptyKeyIsRefused) {
    TestPeers::writeFile(dir_.file("key.txt"), "from the file");
    std::wstring pathAfterTyping;
    view_->answers.push_back([&](HWND dialog) {
        choose(dir_.file("key.txt"));
        command(dialog, 1038);
        // Typing into the key field must clear the path that the import put in field 1063.
        SetDlgItemTextW(dialog, 1065, L"x");
        pathAfterTyping = textOf(dialog, 1063);
        SetDlgItemTextW(dialog, 1065, L"");
        command(dialog, IDOK);  // refused: the error shows and the dialog stays
        SetDlgItemTextW(dialog, 1065, L"typed key");
        command(dialog, IDOK);
    });
    EXPECT_EQ(Ulvo::showErrorKeyDialog(environment_, restore_.model, nullptr), 1);
    EXPECT_EQ(pathAfterTyping, L"");
    ASSERT_EQ(view_->shown.size(), 2u);
    EXPECT_EQ(view_->shown[1].message, L"有効なキーを入力してください。");
    // The typed key was stored; the empty attempt before it added only the error at shown[1].
    EXPECT_FALSE(restore_.user->getUserKeys().empty());
}

TEST_F(RestoreDialogsTest, KeyForARestoreWhoseUserIsGoneIsAnError) {
    // A modeless copy of template 148 whose procedure only answers TRUE to WM_INITDIALOG, so the
    // key field can be filled without a modal loop.
    HWND dialog = CreateDialogParamW(ResourcesHelper::getModule(), MAKEINTRESOURCEW(148), nullptr,
                                     [](HWND, UINT message, WPARAM, LPARAM) -> INT_PTR { return message == WM_INITDIALOG; }, 0);
    ASSERT_NE(dialog, nullptr);
    SetDlgItemTextW(dialog, 1065, L"a key");
    // A global flag, cleared so an import from an earlier test does not carry into this call.
    Ulvo::keyFileImported = false;
    // Kept so the user can still be checked after the partner is dropped; the call must give 165
    // and store no key.
    auto user = restore_.user;
    restore_.partner.reset();
    EXPECT_EQ(Ulvo::applyKeyFromDialog(dialog, restore_.model, false), 165);
    EXPECT_TRUE(user->getUserKeys().empty());
    DestroyWindow(dialog);
}

}  // namespace
