// Window classes and windows: registration rules, the creation and destruction sequences, window data,
// subclassing, text and the thread a window belongs to.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/error.h"
#include "platform/user32/message.h"
#include "platform/user32/window.h"

namespace {

// One recorded message; equality compares window and message only, so a whole sequence can be
// checked against an expected vector in one comparison.
struct Event {
    HWND hwnd;
    UINT message;
    bool operator==(const Event& o) const { return hwnd == o.hwnd && message == o.message; }
};

// Shared by every window whose procedure is logProc, on any thread; SetUp empties it, and tests
// clear it again after making their windows so only the sequence under test remains.
std::vector<Event> events;
UINT refuse = 0;  // WM_NCCREATE or WM_CREATE to refuse

// The four creation and destruction messages are logged before the refusal check, so a refused
// message still appears in events. A refused WM_NCCREATE returns FALSE and a refused WM_CREATE
// returns -1, the two results that make creation fail.
LRESULT logProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_NCCREATE || message == WM_CREATE || message == WM_DESTROY || message == WM_NCDESTROY)
        events.push_back({hwnd, message});
    if (message == refuse)
        return message == WM_NCCREATE ? FALSE : -1;
    return DefWindowProcW(hwnd, message, wParam, lParam);
}

class WindowTest : public ::testing::Test {
protected:
    // Resetting events and refuse here keeps one test's log and refusal out of the next.
    void SetUp() override {
        events.clear();
        refuse = 0;
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = logProc;
        // Two LONG_PTR slots of window memory: WindowDataAndSubclassing writes the second, at byte
        // offset sizeof(LONG_PTR), and probes indexes past the end.
        wc.cbWndExtra = 2 * sizeof(LONG_PTR);
        wc.lpszClassName = L"LogWindow";
        RegisterClassExW(&wc);  // already there after the first test
    }

    // The class is named in lower case, so creation relies on class names matching without regard
    // to case. With a parent the window is a WS_CHILD and its id travels in the HMENU argument,
    // where GetDlgItem finds it.
    HWND make(HWND parent = nullptr, int id = 0) {
        return CreateWindowExW(0, L"logwindow", L"title", parent ? WS_CHILD : WS_OVERLAPPEDWINDOW, 0, 0, 50, 50,
                               parent, reinterpret_cast<HMENU>(intptr_t(id)), nullptr, nullptr);
    }
};

// Each refused case changes one field of a copy of good. "Other" avoids the duplicate-name error
// so the intended error is the one reported.
TEST_F(WindowTest, ClassRegistrationRefusesBadAndDuplicateClasses) {
    WNDCLASSEXW good{};
    good.cbSize = sizeof good;
    good.lpfnWndProc = DefWindowProcW;
    good.lpszClassName = L"Registered";
    ASSERT_NE(RegisterClassExW(&good), 0);

    struct Case {
        const char* what;
        WNDCLASSEXW wc;
        DWORD error;
    } cases[] = {
        {"same name, other case", [&] { auto w = good; w.lpszClassName = L"REGISTERED"; return w; }(),
         ERROR_CLASS_ALREADY_EXISTS},
        {"no procedure", [&] { auto w = good; w.lpszClassName = L"Other"; w.lpfnWndProc = nullptr; return w; }(),
         ERROR_INVALID_PARAMETER},
        {"no name", [&] { auto w = good; w.lpszClassName = L""; return w; }(), ERROR_INVALID_PARAMETER},
        {"wrong size", [&] { auto w = good; w.cbSize = 4; w.lpszClassName = L"Other"; return w; }(),
         ERROR_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        // Clearing the error first keeps an earlier code from satisfying the check.
        SetLastError(0);
        EXPECT_EQ(RegisterClassExW(&c.wc), 0) << c.what;
        EXPECT_EQ(GetLastError(), c.error) << c.what;
    }

    // A live window of the class blocks unregistering. Once it is destroyed, unregistering
    // succeeds exactly once, and the name is then unknown both to a second unregister and to
    // creation.
    HWND hwnd = CreateWindowExW(0, L"Registered", L"", 0, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(hwnd, nullptr);
    EXPECT_FALSE(UnregisterClassW(L"Registered", nullptr));
    EXPECT_EQ(GetLastError(), ERROR_CLASS_HAS_WINDOWS);
    DestroyWindow(hwnd);
    EXPECT_TRUE(UnregisterClassW(L"Registered", nullptr));
    EXPECT_FALSE(UnregisterClassW(L"Registered", nullptr));
    EXPECT_EQ(GetLastError(), ERROR_CLASS_DOES_NOT_EXIST);
    EXPECT_EQ(CreateWindowExW(0, L"Registered", L"", 0, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_CLASS_DOES_NOT_EXIST);
}

TEST_F(WindowTest, DestroyNotifiesParentsFirstThenFinishesChildrenFirst) {
    HWND parent = make();
    HWND first = make(parent, 1);
    HWND second = make(parent, 2);
    HWND grandchild = make(first, 3);
    events.clear();
    // A message queued for a window that is then destroyed must be dropped with it; the
    // PeekMessageW below checks that the queue is empty.
    PostMessageW(second, WM_USER, 0, 0);
    ASSERT_TRUE(DestroyWindow(parent));
    // WM_DESTROY runs top-down in creation order: parent, first, grandchild, second. WM_NCDESTROY
    // runs in the opposite order, so second finishes first and parent last.
    std::vector<Event> expected{{parent, WM_DESTROY},        {first, WM_DESTROY},       {grandchild, WM_DESTROY},
                                {second, WM_DESTROY},        {second, WM_NCDESTROY},    {grandchild, WM_NCDESTROY},
                                {first, WM_NCDESTROY},       {parent, WM_NCDESTROY}};
    EXPECT_EQ(events, expected);
    for (HWND h : {parent, first, second, grandchild})
        EXPECT_FALSE(IsWindow(h));
    MSG m;
    EXPECT_FALSE(PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) << "a message to a destroyed window was kept";
}

// Whichever message is refused, make returns null. The handle logged with WM_NCCREATE must no
// longer be a window, and the last logged message is WM_NCDESTROY, so a refused creation still
// tears the window down.
TEST_F(WindowTest, RefusedCreationLeavesNoWindow) {
    for (UINT refused : {WM_NCCREATE, WM_CREATE}) {
        events.clear();
        refuse = refused;
        EXPECT_EQ(make(), nullptr);
        ASSERT_FALSE(events.empty());
        EXPECT_FALSE(IsWindow(events.front().hwnd));
        EXPECT_EQ(events.back().message, UINT(WM_NCDESTROY));
    }
}

TEST_F(WindowTest, WindowDataAndSubclassing) {
    HWND hwnd = make();
    EXPECT_EQ(SetWindowLongPtrW(hwnd, GWLP_USERDATA, 1234), 0);
    EXPECT_EQ(GetWindowLongPtrW(hwnd, GWLP_USERDATA), 1234);
    EXPECT_EQ(SetWindowLongPtrW(hwnd, sizeof(LONG_PTR), 99), 0);
    EXPECT_EQ(GetWindowLongPtrW(hwnd, sizeof(LONG_PTR)), 99);
    // With 8-byte LONG_PTR the valid extra bytes are 0 to 15. Index 16 starts just past them,
    // index 9 would run one byte past the end, and 1000 is far out; each write returns 0 with
    // ERROR_INVALID_INDEX.
    for (int badIndex : {int(2 * sizeof(LONG_PTR)), int(sizeof(LONG_PTR) + 1), 1000}) {
        SetLastError(0);
        EXPECT_EQ(SetWindowLongPtrW(hwnd, badIndex, 1), 0);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_INDEX) << badIndex;
    }

    // Static so that the lambda needs no capture and can therefore become a plain WNDPROC through
    // unary plus.
    static WNDPROC previous;
    previous = reinterpret_cast<WNDPROC>(GetWindowLongPtrW(hwnd, GWLP_WNDPROC));
    // Every message is forwarded unchanged except WM_SETTEXT, whose text is replaced by "changed",
    // so the stored title shows which procedure handled the call.
    auto subclass = [](HWND h, UINT message, WPARAM w, LPARAM l) -> LRESULT {
        if (message == WM_SETTEXT)
            return CallWindowProcW(previous, h, message, w, reinterpret_cast<LPARAM>(L"changed"));
        return CallWindowProcW(previous, h, message, w, l);
    };
    // The old procedure is returned on replacement, and it must be logProc itself.
    EXPECT_EQ(SetWindowLongPtrW(hwnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(+subclass)),
              reinterpret_cast<LONG_PTR>(logProc));
    SetWindowTextW(hwnd, L"ignored");
    wchar_t text[16];
    // 7 is the length of "changed", not of the text that was passed.
    EXPECT_EQ(GetWindowTextW(hwnd, text, 16), 7);
    EXPECT_EQ(std::wstring(text), L"changed");
    SetWindowLongPtrW(hwnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(previous));
    DestroyWindow(hwnd);
}

TEST_F(WindowTest, TextIsTruncatedToTheBufferAndReadableFromAnotherThread) {
    HWND hwnd = make();
    SetWindowTextW(hwnd, L"日本語のタイトル");
    wchar_t small[4];
    // Four wide characters hold three characters plus the terminating null, while the full title
    // is 8 UTF-16 units.
    EXPECT_EQ(GetWindowTextW(hwnd, small, 4), 3);
    EXPECT_EQ(std::wstring(small), L"日本語");
    EXPECT_EQ(GetWindowTextLengthW(hwnd), 8);

    std::wstring fromWorker;
    // The worker posts WM_NULL as its last step, so the loop ends only after its cross-thread text
    // request has been answered.
    bool done = false;
    std::thread worker([&] {
        wchar_t buffer[32];
        GetWindowTextW(hwnd, buffer, 32);  // served by this thread's message loop
        fromWorker = buffer;
        SetLastError(0);
        // Only the owning thread may destroy a window.
        EXPECT_FALSE(DestroyWindow(hwnd));
        EXPECT_EQ(GetLastError(), ERROR_WINDOW_OF_OTHER_THREAD);
        PostMessageW(hwnd, WM_NULL, 0, 0);
    });
    MSG m;
    // Pumping here lets the worker's blocking GetWindowTextW complete; the > 0 test also stops the
    // loop on WM_QUIT or an error.
    while (!done && GetMessageW(&m, nullptr, 0, 0) > 0) {
        done = m.message == WM_NULL;
        DispatchMessageW(&m);
    }
    worker.join();
    EXPECT_EQ(fromWorker, L"日本語のタイトル");
    DestroyWindow(hwnd);
}

TEST_F(WindowTest, TreeQueriesAndFocus) {
    HWND top = make();
    HWND a = make(top, 10), b = make(top, 20);
    // Ids are the values make passed through the HMENU argument. A missing id yields null and
    // ERROR_CONTROL_ID_NOT_FOUND.
    EXPECT_EQ(GetDlgItem(top, 20), b);
    EXPECT_EQ(GetDlgItem(top, 30), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_CONTROL_ID_NOT_FOUND);
    EXPECT_EQ(GetParent(a), top);
    EXPECT_EQ(GetAncestor(b, GA_ROOT), top);
    // Siblings are ordered as created, so a is the first child and b follows it.
    EXPECT_EQ(GetWindow(top, GW_CHILD), a);
    EXPECT_EQ(GetWindow(a, GW_HWNDNEXT), b);
    EXPECT_EQ(GetWindow(b, GW_HWNDPREV), a);
    EXPECT_TRUE(IsChild(top, b));
    EXPECT_EQ(FindWindowW(L"LogWindow", L"title"), top);

    SetFocus(a);
    EXPECT_EQ(GetFocus(), a);
    EnableWindow(a, FALSE);
    EXPECT_EQ(GetFocus(), nullptr) << "a disabled window keeps the focus";
    SetFocus(b);
    // Destroying the window that has the focus leaves no window with focus.
    DestroyWindow(b);
    EXPECT_EQ(GetFocus(), nullptr);
    DestroyWindow(top);
}

TEST_F(WindowTest, WindowsOfAThreadThatEndsGoWithItWithoutRunningTheirProcedures) {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = logProc;
    wc.lpszClassName = L"ThreadBound";
    ASSERT_NE(RegisterClassExW(&wc), 0);
    HWND top = nullptr, child = nullptr, owned = nullptr;
    // The worker makes a top-level window, a child and an owned popup, and also a timer and a
    // posted message. It then exits without cleaning up.
    std::thread([&] {
        top = CreateWindowExW(0, L"ThreadBound", L"bound", WS_OVERLAPPEDWINDOW, 0, 0, 50, 50, nullptr, nullptr,
                              nullptr, nullptr);
        child = CreateWindowExW(0, L"ThreadBound", L"", WS_CHILD, 0, 0, 5, 5, top, nullptr, nullptr, nullptr);
        owned = CreateWindowExW(0, L"ThreadBound", L"", WS_POPUP, 0, 0, 5, 5, top, nullptr, nullptr, nullptr);
        SetTimer(top, 1, 10, nullptr);
        PostMessageW(top, WM_USER, 0, 0);
        // Ends without destroying them.
    }).join();
    ASSERT_TRUE(top && child && owned);
    // Once the thread has ended, none of its windows exist, the class has no windows left and
    // unregisters, and events holds only creation messages, so no destruction message reached
    // logProc.
    for (HWND hwnd : {top, child, owned})
        EXPECT_FALSE(IsWindow(hwnd));
    EXPECT_EQ(FindWindowW(L"ThreadBound", L"bound"), nullptr);
    EXPECT_TRUE(UnregisterClassW(L"ThreadBound", nullptr)) << GetLastError();
    for (const Event& e : events)
        EXPECT_TRUE(e.message == WM_NCCREATE || e.message == WM_CREATE) << e.message;
}

}  // namespace
