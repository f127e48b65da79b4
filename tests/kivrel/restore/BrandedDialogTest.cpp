// Branded dialogs of the Japanese module, run modally as the program runs them and answered the way a user
// answers them (keys reaching the dialog's message loop): the result of OK and Escape, the Yes/No labels
// for one dialog only, the texts each dialog fills in, and the brand picture on its control.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "kivrel/restore/BrandedDialog.h"
#include "kivrel/restore/lib/ResourcesHelper.h"
#include "platform/user32_dialog.h"
#include "platform/user32_message.h"
#include "platform/user32_window.h"
#include "quarnel/string.h"
#include "support/peer_process.h"
#include "support/resource_module.h"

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

}  // namespace
