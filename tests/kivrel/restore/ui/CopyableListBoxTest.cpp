// The copyable list of the summary dialog (template 150 of the Japanese module): Ctrl+C puts every item on
// the clipboard as UTF-8 lines, a path too long for its row is drawn cut and shown whole in a tooltip
// while the mouse is over it, and detaching gives the list box back.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "kivrel/restore/ui/CopyableListBox.h"
#include "kivrel/restore/lib/ResourcesHelper.h"
#include "platform/user32/clipboard.h"
#include "platform/user32/controls.h"
#include "platform/user32/dialog.h"
#include "platform/user32/input.h"
#include "platform/user32/message.h"
#include "platform/user32/window.h"
#include "quarnel/string.h"

namespace {

// The summary dialogs hand their owner-drawn rows to the list box.
INT_PTR summaryDialog(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_DRAWITEM) {
        SendMessageW(GetDlgItem(dialog, 1039), WM_DRAWITEM, wParam, lParam);
        return TRUE;
    }
    return message == WM_INITDIALOG;
}

class CopyableListBoxTest : public ::testing::Test {
protected:
    void SetUp() override {
        ResourcesHelper::createInstance(L"ja", Quarnel::toUtf16(ULVO_BINARY_DIR));
        dialog_ = CreateDialogParamW(ResourcesHelper::getModule(), MAKEINTRESOURCEW(150), nullptr, summaryDialog, 0);
        ASSERT_NE(dialog_, nullptr);
        list_ = GetDlgItem(dialog_, 1039);
        copyable_ = CopyableListBox::attach(dialog_, list_);
    }

    void TearDown() override {
        if (copyable_)
            copyable_->detach();
        DestroyWindow(dialog_);
        ResourcesHelper::destroyInstance();
    }

    void add(const std::wstring& text) { SendMessageW(list_, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(text.c_str())); }

    // Ctrl+C as the keyboard delivers it: the Ctrl key's state comes from the retrieved key messages.
    void pressCtrlC() {
        PostMessageW(list_, WM_KEYDOWN, VK_CONTROL, 0);
        PostMessageW(list_, WM_KEYDOWN, 'C', 0);
        PostMessageW(list_, WM_KEYUP, 'C', 0);
        PostMessageW(list_, WM_KEYUP, VK_CONTROL, 0);
        MSG m;
        while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE))
            DispatchMessageW(&m);
    }

    static std::string clipboardBytes() {
        EXPECT_TRUE(OpenClipboard(nullptr));
        HANDLE block = GetClipboardData(CF_TEXT);
        std::string bytes;
        if (block) {
            // The text and its terminator.
            auto data = static_cast<const char*>(GlobalLock(block));
            bytes.assign(data, strnlen(data, GlobalSize(block)) + 1);
            GlobalUnlock(block);
        }
        CloseClipboard();
        return bytes;
    }

    std::wstring tipText() {
        wchar_t text[512] = L"";
        TOOLINFOW tool{};
        tool.cbSize = sizeof tool;
        tool.lpszText = text;
        SendMessageW(copyable_->tooltip(), TTM_GETTEXTW, 512, reinterpret_cast<LPARAM>(&tool));
        return text;
    }

    void hoverRow(int row) {
        RECT list;
        GetWindowRect(list_, &list);
        SetCursorPos(list.left + 5, list.top + row * kListBoxItemHeight + 3);
        SendMessageW(list_, WM_SETCURSOR, WPARAM(list_), MAKELPARAM(HTCLIENT, WM_MOUSEMOVE));
    }

    HWND dialog_ = nullptr, list_ = nullptr;
    CopyableListBox* copyable_ = nullptr;
};

TEST_F(CopyableListBoxTest, CtrlCCopiesEveryItemAsUtf8Lines) {
    pressCtrlC();
    EXPECT_EQ(clipboardBytes(), std::string(1, '\0')) << "an empty list copies an empty text";
    add(L"C:\\Users\\ユーザー\\文書.txt");
    add(L"D:\\data\\b.bin");
    pressCtrlC();
    EXPECT_EQ(clipboardBytes(), std::string("C:\\Users\\ユーザー\\文書.txt\nD:\\data\\b.bin\n") + '\0');
    // C without Ctrl copies nothing new.
    add(L"E:\\third");
    PostMessageW(list_, WM_KEYDOWN, 'C', 0);
    MSG m;
    while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE))
        DispatchMessageW(&m);
    EXPECT_EQ(clipboardBytes().find("third"), std::string::npos);
    // The clipboard is closed again: another opener gets it.
    EXPECT_TRUE(OpenClipboard(dialog_));
    CloseClipboard();
}

TEST_F(CopyableListBoxTest, CutPathsAreMarkedAndShownWholeInTheTooltip) {
    const std::wstring longPath =
        L"C:\\Users\\someone\\Documents\\Projects\\2026\\quarterly reports\\final\\summary of everything.xlsx";
    add(L"C:\\short.txt");
    add(longPath);
    SendMessageW(list_, WM_PAINT, 0, 0);
    EXPECT_EQ(SendMessageW(list_, LB_GETITEMDATA, 0, 0), 0);
    EXPECT_EQ(SendMessageW(list_, LB_GETITEMDATA, 1, 0), 1);

    HWND tip = copyable_->tooltip();
    ASSERT_NE(tip, nullptr);
    hoverRow(1);
    EXPECT_TRUE(IsWindowVisible(tip));
    EXPECT_EQ(tipText(), longPath);
    hoverRow(0);
    EXPECT_FALSE(IsWindowVisible(tip)) << "a path that fits gets no tooltip";
    hoverRow(1);
    EXPECT_TRUE(IsWindowVisible(tip));
    // The mouse leaves the list.
    SetCursorPos(-100, -100);
    MSG m;
    while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE))
        DispatchMessageW(&m);
    EXPECT_FALSE(IsWindowVisible(tip));
}

TEST_F(CopyableListBoxTest, DetachGivesTheListBoxBack) {
    WNDPROC attached = reinterpret_cast<WNDPROC>(GetWindowLongPtrW(list_, GWLP_WNDPROC));
    copyable_->detach();
    copyable_ = nullptr;
    EXPECT_NE(reinterpret_cast<WNDPROC>(GetWindowLongPtrW(list_, GWLP_WNDPROC)), attached);
    EXPECT_EQ(GetWindowLongPtrW(list_, GWLP_USERDATA), 0);
    add(L"still a list");
    EXPECT_EQ(SendMessageW(list_, LB_GETCOUNT, 0, 0), 1);
}

}  // namespace
