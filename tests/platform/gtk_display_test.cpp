// Dialogs of the resource module shown with GTK on a virtual screen (Xvfb): xdotool types into an edit
// control and clicks a button, and the dialog procedure sees the notifications; Japanese text is drawn as
// glyphs, which a screenshot tells from the boxes drawn when no Japanese font is installed.
//
// GTK belongs to one thread of one process, and the other tests run headless, so each case runs in a child
// process of this test program (the DisplayChild tests, which only run when asked for by name).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/comdlg32.h"
#include "platform/gtk_display.h"
#include "platform/module.h"
#include "platform/resource.h"
#include "platform/user32_controls.h"
#include "platform/user32_dialog.h"
#include "platform/user32_message.h"
#include "platform/user32_window.h"
#include "support/peer_process.h"

namespace {

const char* const kModule = ULVO_BINARY_DIR "/ja/Kivrel.dll.mui";

bool haveProgram(const char* name) { return TestPeers::runShell(".", std::string("command -v ") + name) == 0; }

// An X server of its own for the test, on a display number nothing else uses.
class VirtualScreen {
public:
    VirtualScreen() {
        for (int n = 100 + getpid() % 300; n < 1000 && !server_; ++n) {
            std::string socket = "/tmp/.X11-unix/X" + std::to_string(n);
            struct stat st;
            if (stat(socket.c_str(), &st) == 0 || stat(("/tmp/.X" + std::to_string(n) + "-lock").c_str(), &st) == 0)
                continue;
            server_ = std::make_unique<TestPeers::PeerProcess>(std::vector<std::string>{
                "Xvfb", ":" + std::to_string(n), "-screen", "0", "1024x768x24", "-nolisten", "tcp"});
            for (int i = 0; i < 200 && stat(socket.c_str(), &st) != 0; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            display_ = ":" + std::to_string(n);
        }
    }

    const std::string& display() const { return display_; }

private:
    std::unique_ptr<TestPeers::PeerProcess> server_;
    std::string display_;
};

// Runs one DisplayChild test in a child process on the screen; returns its exit status.
int runChild(const VirtualScreen& screen, const std::string& test, const std::string& environment,
             std::string* output) {
    std::string self(4096, '\0');
    self.resize(size_t(readlink("/proc/self/exe", self.data(), self.size())));
    // A child that hangs is ended, so that the test fails instead of hanging.
    return TestPeers::runShell(".",
                               "DISPLAY=" + screen.display() + " GDK_BACKEND=x11 NO_AT_BRIDGE=1 GSETTINGS_BACKEND=memory " +
                                   "LSAN_OPTIONS=suppressions=" ULVO_SOURCE_DIR "/tests/platform/gtk_lsan.supp " + environment +
                                   " exec timeout -k 5 90 '" + self +
                                   "' --gtest_also_run_disabled_tests --gtest_filter=DisplayChild." +
                                   test,
                               output);
}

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
    auto withFont = japaneseTextPixels(screen, "", dir, "japanese.raw");
    auto withoutFont = japaneseTextPixels(screen, "FONTCONFIG_FILE=" + dir.file("latin.conf"), dir, "latin.raw");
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
        const std::vector<std::vector<std::string>> steps = {
            {"timeout", "20", "xdotool", "search", "--sync", "--onlyvisible", "--name", title, "windowfocus", "--sync",
             "%1", "key", "--delay", "100", "ctrl+l"},
            {"timeout", "20", "xdotool", "type", "--delay", "20", path},
            {"timeout", "20", "xdotool", "sleep", "0.3", "key", "Return"},
        };
        for (const auto& step : steps) {
            std::string output;
            int status = TestPeers::runCommand(step, &output);
            EXPECT_EQ(status, 0) << output;
            if (status != 0)
                break;
        }
        for (int i = 0; i < 100 && !chooserAnswered; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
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

}  // namespace
