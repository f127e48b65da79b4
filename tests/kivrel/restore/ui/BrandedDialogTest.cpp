// Branded dialogs of the Japanese module, run modally as the program runs them and answered the way a user
// answers them (keys reaching the dialog's message loop): the result of OK and Escape, the Yes/No labels
// for one dialog only, the texts each dialog fills in, the brand picture on its control, and the
// disk-issues dialog that checks the restore's volumes again every second.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "kivrel/restore/ui/BrandedDialog.h"
#include "kivrel/restore/ui/DiskIssuesDialog.h"
#include "kivrel/restore/lib/ResourcesHelper.h"
#include "platform/comdlg32/comdlg32.h"
#include "platform/user32/controls.h"
#include "platform/user32/dialog.h"
#include "platform/user32/message.h"
#include "platform/user32/window.h"
#include "quarnel/string.h"
#include "support/peer_process.h"
#include "support/resource_module.h"
#include "tests/kivrel/restore/models/ModelFakes.h"

namespace {

// Runs once the modal dialog is up (from a timer its loop dispatches), with the dialog's window.
std::function<void(HWND)> whenShown;

void onTimer(HWND, UINT, UINT_PTR id, DWORD) {
    KillTimer(nullptr, id);
    HWND dialog = GetActiveWindow() ? GetActiveWindow() : FindWindowW(L"#32770", nullptr);
    if (whenShown)
        whenShown(dialog);
}

std::wstring textOf(HWND dialog, int id) {
    wchar_t text[512];
    GetDlgItemTextW(dialog, id, text, 512);
    return text;
}

void press(HWND dialog, int key) { PostMessageW(GetFocus() ? GetFocus() : dialog, WM_KEYDOWN, WPARAM(key), 0); }

class BrandedDialogTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A quit that an earlier test left on this thread (the environment model posts one) would end each
        // modal dialog at once.
        MSG quit;
        while (PeekMessageW(&quit, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE)) {
        }
    }
    void TearDown() override {
        whenShown = nullptr;
        ResourcesHelper::destroyInstance();
    }

    // Shows the dialog; `answer` runs when it is up.
    static INT_PTR run(Ulvo::BrandedDialog* dialog, int templateId, int yesNo, std::function<void(HWND)> answer) {
        whenShown = std::move(answer);
        SetTimer(nullptr, 0, 20, onTimer);
        return Ulvo::BrandedDialog::show(dialog, templateId, nullptr, yesNo);
    }
};

TEST_F(BrandedDialogTest, ErrorDialogAnswersOneForOkAndTwoForEscape) {
    ResourcesHelper::createInstance(L"ja", Quarnel::toUtf16(ULVO_BINARY_DIR));
    std::wstring message, title;
    whenShown = [&](HWND dialog) {
        message = textOf(dialog, 1059);
        wchar_t caption[64];
        GetWindowTextW(dialog, caption, 64);
        title = caption;
        EXPECT_NE(GetWindowLongPtrW(GetDlgItem(dialog, 1060), GWLP_USERDATA), 0) << "no brand picture";
        press(dialog, VK_RETURN);
    };
    SetTimer(nullptr, 0, 20, onTimer);
    EXPECT_EQ(Ulvo::showErrorDialog(L"接続できませんでした", nullptr), 1);
    EXPECT_EQ(message, L"接続できませんでした");
    EXPECT_EQ(title, L"Ulvo Oxbrae");
    whenShown = [](HWND dialog) { press(dialog, VK_ESCAPE); };
    SetTimer(nullptr, 0, 20, onTimer);
    EXPECT_EQ(Ulvo::showErrorDialog(L"x", nullptr), 2);
}

TEST_F(BrandedDialogTest, YesNoLabelsOnlyForTheDialogShownWithTheFlag) {
    ResourcesHelper::createInstance(L"ja", Quarnel::toUtf16(ULVO_BINARY_DIR));
    std::wstring first[2], second[2];
    auto record = [](std::wstring* out) {
        return [out](HWND dialog) {
            out[0] = textOf(dialog, 1);
            out[1] = textOf(dialog, 2);
            press(dialog, VK_ESCAPE);
        };
    };
    EXPECT_EQ(run(new Ulvo::ErrorDialog(L"?"), 151, 1, record(first)), 2);
    EXPECT_EQ(run(new Ulvo::ErrorDialog(L"?"), 151, 0, record(second)), 2);
    EXPECT_EQ(first[0], L"はい");
    EXPECT_EQ(first[1], L"いいえ");
    EXPECT_EQ(second[0], L"OK(&O)");
    EXPECT_EQ(second[1], L"キャンセル(&C)");
}

TEST_F(BrandedDialogTest, AboutShowsTitleAndVersion) {
    ResourcesHelper::createInstance(L"ja", Quarnel::toUtf16(ULVO_BINARY_DIR));
    const wchar_t version[] = L"バージョン 0.0.1";
    std::wstring shownVersion, shownTitle;
    EXPECT_EQ(run(new Ulvo::AboutDialog(version), 103, 0,
                  [&](HWND dialog) {
                      shownVersion = textOf(dialog, 1070);
                      shownTitle = textOf(dialog, 1071);
                      press(dialog, VK_RETURN);
                  }),
              1);
    EXPECT_EQ(shownVersion, version);
    EXPECT_EQ(shownTitle, L"Ulvo Oxbrae");
}

TEST_F(BrandedDialogTest, HandOffReplacesEveryProductPlaceholder) {
    TestPeers::TempDir dir;
    TestPeers::runCommand({"mkdir", "-p", dir.file("ja")});
    TestPeers::buildResourceModule(dir.file("ja"), R"(LANGUAGE 0x11, 0x01
STRINGTABLE
BEGIN
    103 "Ulvo Oxbrae"
    109 "HANDOFFTEST"
END
161 DIALOGEX 0, 0, 323, 179
STYLE 0x80C80080
FONT 9, "MS Shell Dlg"
BEGIN
    CONTROL "%OXBRAE% を起動しました。%OXBRAE% は自動で始まります。", 1091, "Static", 0, 87, 7, 226, 33
    CONTROL "", 1093, "Static", 0x0E, 87, 51, 209, 114
    CONTROL "OK", 1, "Button", 0x10001, 256, 158, 59, 14
END
)");
    ResourcesHelper::createInstance(L"ja", Quarnel::toUtf16(dir.path()));
    EXPECT_EQ(Ulvo::showVantryHandoff(), 0) << "the main window's class is not registered yet";
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = DefWindowProcW;
    wc.hInstance = ResourcesHelper::getModule();
    wc.lpszClassName = L"HANDOFFTEST";
    ASSERT_NE(RegisterClassExW(&wc), 0);
    std::wstring text;
    whenShown = [&](HWND dialog) {
        text = textOf(dialog, 1091);
        press(dialog, VK_RETURN);
    };
    SetTimer(nullptr, 0, 20, onTimer);
    EXPECT_EQ(Ulvo::showVantryHandoff(), 1);
    EXPECT_EQ(text, L"Ulvo Oxbrae を起動しました。Ulvo Oxbrae は自動で始まります。");
    EXPECT_EQ(FindWindowW(L"HANDOFFTEST", nullptr), nullptr) << "the hidden owner window is left behind";
    UnregisterClassW(L"HANDOFFTEST", ResourcesHelper::getModule());
}

TEST_F(BrandedDialogTest, DiskIssuesTextListsMissingVolumesThenThoseShortOfSpace) {
    ResourcesHelper::createInstance(L"ja", Quarnel::toUtf16(ULVO_BINARY_DIR));
    const Ulvo::VolumeSizes needed = {{L"C:\\", 3ull << 30}, {L"E:\\", 7}, {L"F:\\", 9}};
    const struct {
        Ulvo::VolumeSizes missing, shortOfSpace;
        const wchar_t* text;
    } cases[] = {
        {{}, {}, L""},
        {{{L"E:\\", 7}}, {}, L"ボリュームが見つかりません:\nE:\\"},
        {{{L"E:\\", 7}, {L"F:\\", 9}}, {}, L"ボリュームが見つかりません:\nE:\\\nF:\\"},
        {{}, {{L"C:\\", 1024}}, L"ディスク容量が不足:\nC:\\\n     必須: 3 GB   空き容量: 1 KB"},
        {{{L"E:\\", 7}},
         {{L"C:\\", 1024}},
         L"ボリュームが見つかりません:\nE:\\\n\nディスク容量が不足:\nC:\\\n     必須: 3 GB   空き容量: 1 KB"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Ulvo::buildDiskIssuesText(needed, c.missing, c.shortOfSpace), c.text);
}

class DiskIssuesDialogTest : public BrandedDialogTest {
protected:
    void SetUp() override {
        ResourcesHelper::createInstance(L"ja", Quarnel::toUtf16(ULVO_BINARY_DIR));
        later = dir.file("later");
        restore.model->setVolumeSizes({{Quarnel::toUtf16(later), 5}});
    }
    void TearDown() override {
        Platform::setFileChooser({});
        BrandedDialogTest::TearDown();
    }

    // Shows the dialog; `answer` runs when it is up. A dialog still open after five seconds is cancelled,
    // so that a re-check that never ends it fails the test instead of hanging it.
    INT_PTR show(int mode, std::function<void(HWND)> answer) {
        whenShown = [answer](HWND dialog) {
            SetTimer(dialog, 99, 5000, [](HWND d, UINT, UINT_PTR, DWORD) { PostMessageW(d, WM_KEYDOWN, VK_ESCAPE, 0); });
            if (answer)
                answer(dialog);
        };
        UINT_PTR timer = SetTimer(nullptr, 0, 20, onTimer);
        INT_PTR result = Ulvo::showDiskIssuesDialog(restore.model, nullptr, mode);
        KillTimer(nullptr, timer);  // left when the dialog never came up
        return result;
    }

    TestPeers::TempDir dir;
    std::string later;  // a volume that is missing until the test makes it
    ModelFakes::Restore restore{false};
};

TEST_F(DiskIssuesDialogTest, ClosesByItselfOnceTheMissingVolumeAppears) {
    restore.model->setState(Ulvo::DESTINATION_MISSING);
    std::wstring shown;
    EXPECT_EQ(show(1,
                   [&](HWND dialog) {
                       shown = textOf(dialog, 1084);
                       TestPeers::runCommand({"mkdir", later});
                   }),
              Ulvo::DISK_ISSUES_RESOLVED);
    EXPECT_EQ(shown, L"ボリュームが見つかりません:\n" + Quarnel::toUtf16(later));
    EXPECT_EQ(restore.model->getState(), Ulvo::PENDING);
}

TEST_F(DiskIssuesDialogTest, WithoutAnIssueItEndsAtOnce) {
    // A destination of its own takes the files away from the missing volume of their original places.
    restore.model->setDestination(Quarnel::toUtf16(dir.path()));
    restore.model->setTotals(1, 5);
    restore.model->setState(Ulvo::NOT_ENOUGH_SPACE);
    EXPECT_EQ(show(0, [](HWND) { ADD_FAILURE() << "the dialog came up"; }), Ulvo::DISK_ISSUES_RESOLVED);
    EXPECT_EQ(restore.model->getState(), Ulvo::PENDING);
    // A destination too small for the restore is an issue.
    restore.model->setTotals(1, ~0ull >> 1);
    std::wstring shown;
    EXPECT_EQ(show(0,
                   [&](HWND dialog) {
                       shown = textOf(dialog, 1084);
                       press(dialog, VK_ESCAPE);
                   }),
              Ulvo::DISK_ISSUES_CANCELLED);
    EXPECT_EQ(shown.rfind(L"ディスク容量が不足:\n/\n     必須: ", 0), 0u) << Quarnel::toUtf8(shown);
}

TEST_F(DiskIssuesDialogTest, ButtonsAnswerByMode) {
    const std::string chosen = dir.file("chosen");
    TestPeers::runCommand({"mkdir", chosen});
    const struct {
        const char* name;
        int mode;
        int button;
        std::optional<std::vector<std::string>> folder;  // what the folder browser answers
        INT_PTR result;
        std::wstring destination;
    } cases[] = {
        {"continue", 0, 1081, std::nullopt, Ulvo::DISK_ISSUES_CONTINUE, L""},
        {"cancel", 1, IDCANCEL, std::nullopt, Ulvo::DISK_ISSUES_CANCELLED, L""},
        {"change location before the start", 0, 1083, std::nullopt, Ulvo::DISK_ISSUES_CHANGE_LOCATION, L""},
        {"new location of a stopped restore", 1, 1083, std::vector<std::string>{chosen}, Ulvo::DISK_ISSUES_RESOLVED,
         Quarnel::toUtf16(chosen)},
        // Browsing cancelled: the dialog stays open for the Escape that follows.
        {"browsing cancelled", 1, 1083, std::nullopt, Ulvo::DISK_ISSUES_CANCELLED, L""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        restore.model->setDestination(L"");
        Platform::FileDialogRequest request;
        Platform::setFileChooser([&](const Platform::FileDialogRequest& r) {
            request = r;
            return c.folder;
        });
        EXPECT_EQ(show(c.mode,
                       [&](HWND dialog) {
                           PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(c.button, BN_CLICKED),
                                        LPARAM(GetDlgItem(dialog, c.button)));
                           press(dialog, VK_ESCAPE);  // reaches only a dialog the button left open
                       }),
                  c.result);
        EXPECT_EQ(restore.model->getDestination(), c.destination);
        if (c.mode == 1 && c.button == 1083) {
            EXPECT_TRUE(request.folders);
            EXPECT_EQ(request.title, L"リストア先フォルダを選択してください");
        }
    }
}

}  // namespace
