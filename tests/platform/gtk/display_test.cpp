// Dialogs of the resource module shown with GTK on a virtual screen (Xvfb): xdotool types into an edit
// control and clicks a button, and the dialog procedure sees the notifications; Japanese text is drawn as
// glyphs, which a screenshot tells from the boxes drawn when no Japanese font is installed. Each case runs
// in a child process (virtual_screen.h).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/comctl32/comctl32.h"
#include "platform/comdlg32/comdlg32.h"
#include "platform/gdi32/gdi32.h"
#include "platform/gtk/display.h"
#include "platform/module.h"
#include "platform/resource.h"
#include "platform/user32/controls.h"
#include "platform/user32/dialog.h"
#include "platform/user32/message.h"
#include "platform/user32/scroll.h"
#include "platform/user32/window.h"
#include "support/peer_process.h"
#include "tests/platform/gtk/virtual_screen.h"

namespace {

const char* const kModule = ULVO_BINARY_DIR "/ja/Kivrel.dll.mui";

using TestScreens::haveProgram;
using TestScreens::runChild;
using TestScreens::VirtualScreen;

TEST(Display, TypingAndClickingReachTheDialogProcedure) {
    if (!haveProgram("Xvfb") || !haveProgram("xdotool"))
        GTEST_SKIP() << "Xvfb and xdotool are needed";
    VirtualScreen screen;
    std::string output;
    EXPECT_EQ(runChild(screen, "DISABLED_TypeAndClick", "", &output), 0) << output;
}

TEST(Display, FileChooserTakesATypedPath) {
    if (!haveProgram("Xvfb") || !haveProgram("xdotool"))
        GTEST_SKIP() << "Xvfb and xdotool are needed";
    VirtualScreen screen;
    TestPeers::TempDir dir;
    TestPeers::writeFile(dir.file("a.key"), "x");
    mkdir(dir.file("sub").c_str(), 0700);
    std::string output;
    EXPECT_EQ(runChild(screen, "DISABLED_ChooseFileAndFolder", "ULVO_CHOOSE=" + dir.path(), &output), 0) << output;
}

TEST(Display, ScrollBarWheelAndDrawnRows) {
    if (!haveProgram("Xvfb") || !haveProgram("xdotool"))
        GTEST_SKIP() << "Xvfb and xdotool are needed";
    VirtualScreen screen;
    std::string output;
    EXPECT_EQ(runChild(screen, "DISABLED_ScrollAndDrawRows", "", &output), 0) << output;
}

// The pixels of the Japanese static text of the hand-off dialog, as the child wrote them.
std::vector<uint32_t> japaneseTextPixels(const VirtualScreen& screen, const std::string& environment,
                                         const TestPeers::TempDir& dir, const std::string& name) {
    std::string output, shot = dir.file(name);
    EXPECT_EQ(runChild(screen, "DISABLED_ShowJapaneseText", "ULVO_SHOT=" + shot + " " + environment, &output), 0)
        << output;
    std::ifstream in(shot, std::ios::binary);
    std::vector<uint32_t> pixels;
    uint32_t pixel;
    while (in.read(reinterpret_cast<char*>(&pixel), sizeof pixel))
        pixels.push_back(pixel);
    return pixels;
}

// The top-left width x height pixels of a shot whose first two words are its width and height: the
// text's rectangle depends on the font its dialog was measured with.
std::vector<uint32_t> cropped(const std::vector<uint32_t>& shot, uint32_t width, uint32_t height) {
    std::vector<uint32_t> out;
    for (uint32_t y = 0; shot.size() >= 2 && y < height && y < shot[1]; ++y) {
        for (uint32_t x = 0; x < width && x < shot[0]; ++x)
            out.push_back(shot[2 + size_t(y) * shot[0] + x]);
    }
    return out;
}

TEST(Display, JapaneseTextIsDrawnAsGlyphs) {
    if (!haveProgram("Xvfb") || !haveProgram("fc-list"))
        GTEST_SKIP() << "Xvfb and fontconfig are needed";
    std::string fonts;
    TestPeers::runCommand({"fc-list", ":lang=ja"}, &fonts);
    if (fonts.empty())
        GTEST_SKIP() << "no Japanese font installed";
    VirtualScreen screen;
    TestPeers::TempDir dir;
    // A font configuration that knows only the Latin fonts: Japanese characters get the missing-glyph boxes.
    TestPeers::writeFile(dir.file("latin.conf"),
                         "<?xml version=\"1.0\"?><!DOCTYPE fontconfig SYSTEM \"fonts.dtd\"><fontconfig>"
                         "<dir>/usr/share/fonts/truetype/dejavu</dir><cachedir>" +
                             dir.file("cache") + "</cachedir></fontconfig>");
    auto japanese = japaneseTextPixels(screen, "", dir, "japanese.raw");
    auto latin = japaneseTextPixels(screen, "FONTCONFIG_FILE=" + dir.file("latin.conf"), dir, "latin.raw");
    ASSERT_GE(japanese.size(), 2u);
    ASSERT_GE(latin.size(), 2u);
    uint32_t width = std::min(japanese[0], latin[0]), height = std::min(japanese[1], latin[1]);
    auto withFont = cropped(japanese, width, height), withoutFont = cropped(latin, width, height);
    ASSERT_FALSE(withFont.empty());
    ASSERT_EQ(withFont.size(), withoutFont.size());

    auto dark = [](uint32_t p) { return ((p >> 16 & 0xFF) + (p >> 8 & 0xFF) + (p & 0xFF)) < 3 * 128; };
    size_t ink = 0, differing = 0;
    for (size_t i = 0; i < withFont.size(); ++i) {
        ink += dark(withFont[i]);
        differing += withFont[i] != withoutFont[i];
    }
    EXPECT_GT(ink, 200u) << "no text drawn";
    // Glyphs and boxes share little: most of the inked area differs.
    EXPECT_GT(differing, ink / 2) << "the text looks the same without a Japanese font";
}

// Child: the password dialog (template 147) is shown; xdotool types into its edit control and clicks OK.
struct TypingState {
    int changes = 0;
    std::wstring typed;
    std::thread driver;
};
TypingState typing;

INT_PTR typingDialog(HWND dialog, UINT message, WPARAM wParam, LPARAM) {
    switch (message) {
    case WM_INITDIALOG: {
        SetWindowTextW(dialog, L"ulvo-typing-test");
        SetTimer(dialog, 1, 30000, nullptr);  // a hung driver fails the test instead of hanging it
        RECT dialogRect, ok;
        GetWindowRect(dialog, &dialogRect);
        GetWindowRect(GetDlgItem(dialog, IDOK), &ok);
        int x = (ok.left + ok.right) / 2 - dialogRect.left, y = (ok.top + ok.bottom) / 2 - dialogRect.top;
        typing.driver = std::thread([x, y] {
            // "type" takes every argument after it as text, so the click is a command of its own.
            const std::vector<std::string> find{"xdotool", "search", "--sync", "--onlyvisible", "--name",
                                                "ulvo-typing-test"};
            std::vector<std::string> typeText = find, click = find;
            typeText.insert(typeText.end(), {"windowfocus", "--sync", "%1", "type", "--delay", "40", "Secret42"});
            click.insert(click.end(), {"mousemove", "--window", "%1", std::to_string(x), std::to_string(y), "click", "1"});
            for (const auto& command : {typeText, click}) {
                std::string output;
                EXPECT_EQ(TestPeers::runCommand(command, &output), 0) << output;
            }
        });
        return TRUE;
    }
    case WM_COMMAND:
        if (LOWORD(wParam) == 1056 && HIWORD(wParam) == EN_CHANGE)
            ++typing.changes;
        if (LOWORD(wParam) == IDOK || LOWORD(wParam) == IDCANCEL) {
            wchar_t text[64];
            GetDlgItemTextW(dialog, 1056, text, 64);
            typing.typed = text;
            EndDialog(dialog, LOWORD(wParam));
        }
        return TRUE;
    case WM_TIMER:
        EndDialog(dialog, -2);
        return TRUE;
    }
    return FALSE;
}

TEST(DisplayChild, DISABLED_TypeAndClick) {
    ASSERT_TRUE(Platform::startDisplay());
    HMODULE module = LoadLibraryExW(L"" ULVO_BINARY_DIR "/ja/Kivrel.dll.mui", nullptr, LOAD_LIBRARY_AS_DATAFILE);
    ASSERT_NE(module, nullptr) << kModule;
    INT_PTR result = DialogBoxParamW(module, MAKEINTRESOURCEW(147), nullptr, typingDialog, 0);
    typing.driver.join();
    EXPECT_EQ(result, IDOK);
    EXPECT_EQ(typing.typed, L"Secret42");
    EXPECT_GE(typing.changes, 8);
    FreeLibrary(module);
}

// Child: the hand-off dialog (template 161) is shown and its Japanese text written to $ULVO_SHOT.
TEST(DisplayChild, DISABLED_ShowJapaneseText) {
    ASSERT_TRUE(Platform::startDisplay());
    HMODULE module = LoadLibraryExW(L"" ULVO_BINARY_DIR "/ja/Kivrel.dll.mui", nullptr, LOAD_LIBRARY_AS_DATAFILE);
    ASSERT_NE(module, nullptr) << kModule;
    HWND dialog = CreateDialogParamW(
        module, MAKEINTRESOURCEW(161), nullptr, [](HWND, UINT m, WPARAM, LPARAM) -> INT_PTR { return m == WM_INITDIALOG; },
        0);
    ASSERT_NE(dialog, nullptr);
    ShowWindow(dialog, SW_SHOW);
    // Long enough for the window to be mapped and drawn.
    SetTimer(dialog, 1, 700, nullptr);
    MSG m;
    while (GetMessageW(&m, nullptr, 0, 0) > 0 && m.message != WM_TIMER)
        DispatchMessageW(&m);
    std::vector<uint32_t> pixels;
    int width, height;
    ASSERT_TRUE(Platform::captureWindow(dialog, pixels, width, height));
    RECT dialogRect, text;
    GetWindowRect(dialog, &dialogRect);
    GetWindowRect(GetDlgItem(dialog, 1091), &text);
    std::ofstream out(getenv("ULVO_SHOT"), std::ios::binary);
    uint32_t size[2] = {uint32_t(std::min<LONG>(text.right, dialogRect.left + width) - text.left),
                        uint32_t(std::min<LONG>(text.bottom, dialogRect.top + height) - text.top)};
    out.write(reinterpret_cast<const char*>(size), sizeof size);
    for (LONG y = text.top - dialogRect.top; y < text.bottom - dialogRect.top && y < height; ++y) {
        for (LONG x = text.left - dialogRect.left; x < text.right - dialogRect.left && x < width; ++x)
            out.write(reinterpret_cast<const char*>(&pixels[size_t(y) * size_t(width) + size_t(x)]), 4);
    }
    DestroyWindow(dialog);
    FreeLibrary(module);
}

// Child: GTK's chooser answers the open dialog and the folder browser with a path typed into its location
// entry (Ctrl+L, the path, Return). Every wait of the driver is bounded: when a step fails, or the chooser
// has not answered in time, it presses Escape, so the dialog is cancelled instead of waiting for a user.
std::atomic<bool> chooserAnswered{false};

std::thread answerChooser(const std::string& title, const std::string& path) {
    chooserAnswered = false;
    return std::thread([title, path] {
        // Ctrl+A replaces what a first attempt left in the entry; a loaded machine may need a second one.
        const std::vector<std::vector<std::string>> steps = {
            {"timeout", "20", "xdotool", "search", "--sync", "--onlyvisible", "--name", title, "windowfocus", "--sync",
             "%1", "key", "--delay", "100", "ctrl+l", "sleep", "0.5", "key", "ctrl+a"},
            {"timeout", "20", "xdotool", "type", "--delay", "20", path},
            {"timeout", "20", "xdotool", "sleep", "0.3", "key", "Return"},
        };
        for (int attempt = 0; attempt < 2 && !chooserAnswered; ++attempt) {
            for (const auto& step : steps) {
                std::string output;
                if (TestPeers::runCommand(step, &output) != 0)
                    ADD_FAILURE() << output;
            }
            for (int i = 0; i < 100 && !chooserAnswered; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        if (!chooserAnswered) {
            ADD_FAILURE() << "the chooser did not take " << path;
            for (int i = 0; i < 3 && !chooserAnswered; ++i)
                TestPeers::runCommand({"timeout", "5", "xdotool", "key", "--delay", "300", "Escape"});
        }
    });
}

TEST(DisplayChild, DISABLED_ChooseFileAndFolder) {
    ASSERT_TRUE(Platform::startDisplay());
    const std::string folder = getenv("ULVO_CHOOSE");
    std::wstring wideFolder(folder.begin(), folder.end());

    std::vector<wchar_t> buffer(2048, L'\0');
    OPENFILENAMEW open{};
    open.lStructSize = OPENFILENAME_SIZE_VERSION_400W;
    open.lpstrFilter = L"All\0*.*\0";
    open.nFilterIndex = 1;
    open.lpstrFile = buffer.data();
    open.nMaxFile = DWORD(buffer.size());
    open.lpstrTitle = L"ulvo-open-test";
    open.Flags = OFN_FILEMUSTEXIST | OFN_PATHMUSTEXIST;
    std::thread driver = answerChooser("ulvo-open-test", folder + "/a.key");
    BOOL opened = GetOpenFileNameW(&open);
    chooserAnswered = true;
    driver.join();
    EXPECT_TRUE(opened) << CommDlgExtendedError();
    EXPECT_EQ(std::wstring(buffer.data()), wideFolder + L"/a.key");

    wchar_t name[MAX_PATH] = L"";
    BROWSEINFOW browse{};
    browse.pszDisplayName = name;
    browse.lpszTitle = L"ulvo-folder-test";
    browse.ulFlags = BIF_RETURNONLYFSDIRS | BIF_NEWDIALOGSTYLE | BIF_UAHINT;
    driver = answerChooser("ulvo-folder-test", getenv("ULVO_FOLDER_TYPED") ? getenv("ULVO_FOLDER_TYPED") : folder + "/sub");
    PIDLIST_ABSOLUTE item = SHBrowseForFolderW(&browse);
    chooserAnswered = true;
    driver.join();
    ASSERT_NE(item, nullptr);
    wchar_t path[MAX_PATH];
    EXPECT_TRUE(SHGetPathFromIDListW(item, path));
    EXPECT_EQ(std::wstring(path), wideFolder + L"/sub");
    EXPECT_STREQ(name, L"sub");
    ILFree(item);
}

// Child: the progress list (template 146, a scrolled child dialog) on a window of its own, with an
// owner-drawn list view in it. Its scroll bar is shown beside its children and narrows its client area;
// xdotool turns the wheel over the list view and over the dialog, and clicks the bar; each arrives as its
// message; the rows the dialog draws are text drawn with the screen's fonts.
struct ScrollState {
    std::vector<WPARAM> scrolls;
    std::vector<short> wheel;
    int rowsDrawn = 0;
    WNDPROC rowsProc = nullptr;
    std::vector<std::pair<UINT, int>> clicks;  // the message and the row under it
};
ScrollState scrolling;

LRESULT clickedRows(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_LBUTTONDOWN || message == WM_LBUTTONDBLCLK || message == WM_RBUTTONDOWN) {
        LVHITTESTINFO hit{{short(LOWORD(lParam)), short(HIWORD(lParam))}, 0, -1, 0, 0};
        scrolling.clicks.emplace_back(message, int(SendMessageW(hwnd, LVM_HITTEST, 0, reinterpret_cast<LPARAM>(&hit))));
    }
    return CallWindowProcW(scrolling.rowsProc, hwnd, message, wParam, lParam);
}

INT_PTR scrolledList(HWND, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_INITDIALOG:
        return TRUE;
    case WM_VSCROLL:
        scrolling.scrolls.push_back(wParam);
        return TRUE;
    case WM_MOUSEWHEEL:
        scrolling.wheel.push_back(short(HIWORD(wParam)));
        return TRUE;
    case WM_DRAWITEM: {
        auto item = reinterpret_cast<const DRAWITEMSTRUCT*>(lParam);
        HDC dc = static_cast<HDC>(item->hDC);
        FillRect(dc, &item->rcItem, GetSysColorBrush(COLOR_WINDOW));
        SetTextColor(dc, GetSysColor(COLOR_WINDOWTEXT));
        SetBkMode(dc, TRANSPARENT);
        std::wstring text = L"ファイル " + std::to_wstring(item->itemID) + L".txt";
        RECT r = item->rcItem;
        r.left += 4;
        DrawTextW(dc, text.c_str(), -1, &r, DT_PATH_ELLIPSIS);
        ++scrolling.rowsDrawn;
        return TRUE;
    }
    }
    return FALSE;
}

TEST(DisplayChild, DISABLED_ScrollAndDrawRows) {
    ASSERT_TRUE(Platform::startDisplay());
    HMODULE module = LoadLibraryExW(L"" ULVO_BINARY_DIR "/ja/Kivrel.dll.mui", nullptr, LOAD_LIBRARY_AS_DATAFILE);
    ASSERT_NE(module, nullptr) << kModule;
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = DefWindowProcW;
    wc.lpszClassName = L"UlvoScrollTest";
    ASSERT_NE(RegisterClassExW(&wc), 0);
    HWND top = CreateWindowExW(0, L"UlvoScrollTest", L"ulvo-scroll-test", WS_OVERLAPPED | WS_VISIBLE, 0, 0, 420, 320,
                               nullptr, nullptr, nullptr, nullptr);
    HWND list = CreateDialogParamW(module, MAKEINTRESOURCEW(146), top, scrolledList, 0);
    ASSERT_NE(list, nullptr);
    MoveWindow(list, 0, 0, 400, 300, TRUE);
    ShowWindow(list, SW_SHOW);
    HWND rows = CreateWindowExW(0, L"SysListView32", L"",
                                WS_CHILD | WS_VISIBLE | LVS_REPORT | LVS_OWNERDATA | LVS_OWNERDRAWFIXED |
                                    LVS_NOCOLUMNHEADER,
                                10, 60, 300, 120, list, reinterpret_cast<HMENU>(1099), nullptr, nullptr);
    SendMessageW(rows, LVM_SETITEMCOUNT, 40, 0);
    scrolling.rowsProc = reinterpret_cast<WNDPROC>(
        SetWindowLongPtrW(rows, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(clickedRows)));

    // The bar hides while nothing is to scroll, as the list sets it without panels (without a redraw).
    RECT client;
    SCROLLINFO info{sizeof info, SIF_RANGE, 0, 0, 0, 0, 0};
    SetScrollInfo(list, SB_VERT, &info, FALSE);
    GetClientRect(list, &client);
    EXPECT_EQ(client.right, 400);
    info = SCROLLINFO{sizeof info, SIF_RANGE | SIF_PAGE, 0, 999, 300, 0, 0};
    SetScrollInfo(list, SB_VERT, &info, TRUE);
    GetClientRect(list, &client);
    EXPECT_LT(client.right, 400) << "the bar takes its width from the client area";
    EXPECT_GT(client.right, 370);

    POINT origin{0, 0}, rowsAt{0, 0};
    ClientToScreen(top, &origin);
    ClientToScreen(rows, &rowsAt);
    const int rowsX = rowsAt.x - origin.x + 50, rowsY = rowsAt.y - origin.y + 30;
    const int barX = client.right + (400 - client.right) / 2;
    std::thread driver([&] {
        const std::vector<std::string> find{"timeout", "20", "xdotool", "search", "--sync", "--onlyvisible", "--name",
                                            "ulvo-scroll-test"};
        auto at = [&](int x, int y, const std::string& button) {
            std::vector<std::string> command = find;
            command.insert(command.end(), {"mousemove", "--window", "%1", std::to_string(x), std::to_string(y), "sleep",
                                           "0.2", "click", button, "sleep", "0.3"});
            std::string output;
            EXPECT_EQ(TestPeers::runCommand(command, &output), 0) << output;
        };
        at(rowsX, rowsY, "5");  // the wheel over the rows scrolls them
        at(rowsX, rowsY, "3");
        std::vector<std::string> twice = find;
        twice.insert(twice.end(), {"mousemove", "--window", "%1", std::to_string(rowsX), std::to_string(rowsY),
                                   "click", "--repeat", "2", "--delay", "80", "1", "sleep", "0.3"});
        EXPECT_EQ(TestPeers::runCommand(twice), 0);
        at(200, 250, "5");      // over the dialog it reaches the dialog
        at(barX, 280, "1");     // a click low on the bar moves the thumb there
        PostMessageW(top, WM_APP, 0, 0);
    });
    SetTimer(top, 1, 30000, nullptr);  // a hung driver fails the test instead of hanging it
    MSG m;
    while (GetMessageW(&m, nullptr, 0, 0) > 0 && m.message != WM_APP && m.message != WM_TIMER)
        DispatchMessageW(&m);
    driver.join();

    EXPECT_EQ(SendMessageW(rows, LVM_GETTOPINDEX, 0, 0), 3);
    EXPECT_EQ(scrolling.wheel, std::vector<short>{-WHEEL_DELTA}) << "the rows keep their own wheel turns";
    ASSERT_FALSE(scrolling.scrolls.empty());
    EXPECT_EQ(LOWORD(scrolling.scrolls.front()), SB_THUMBTRACK);
    EXPECT_GT(HIWORD(scrolling.scrolls.front()), 300);
    EXPECT_GT(scrolling.rowsDrawn, 0);
    // The rows under the clicks: the second visible row once the wheel moved them by three.
    const std::vector<std::pair<UINT, int>> clicks = {
        {WM_RBUTTONDOWN, 4}, {WM_LBUTTONDOWN, 4}, {WM_LBUTTONDOWN, 4}, {WM_LBUTTONDBLCLK, 4}};
    EXPECT_EQ(scrolling.clicks, clicks);

    // Glyphs have the soft edges of anti-aliased text; the blocks drawn without a screen have none.
    std::vector<uint32_t> pixels;
    int width, height;
    ASSERT_TRUE(Platform::captureWindow(top, pixels, width, height));
    size_t soft = 0, dark = 0;
    for (int y = rowsAt.y - origin.y; y < rowsAt.y - origin.y + kListViewRowHeight; ++y) {
        for (int x = rowsAt.x - origin.x; x < rowsAt.x - origin.x + 200; ++x) {
            uint32_t p = pixels[size_t(y) * size_t(width) + size_t(x)];
            uint32_t grey = ((p >> 16 & 0xFF) + (p >> 8 & 0xFF) + (p & 0xFF)) / 3;
            dark += grey < 100;
            soft += grey >= 100 && grey < 220;
        }
    }
    EXPECT_GT(dark, 20u) << "no text in the first row";
    EXPECT_GT(soft, 20u) << "the row's text is not drawn as glyphs";
    DestroyWindow(top);
    FreeLibrary(module);
}

}  // namespace
