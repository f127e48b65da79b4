// The standard scroll bars of a window: what the owner sets is kept within the range as Windows keeps it,
// a bar the window lacks cannot be read, the children move when the window scrolls, and a drag of the
// thumb reaches the window as the scroll requests a program handles.
#include <gtest/gtest.h>

#include <vector>

#include "platform/error.h"
#include "platform/user32/scroll.h"
#include "platform/user32/window.h"

namespace {

std::vector<WPARAM> requests;

LRESULT scrolledProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_VSCROLL)
        requests.push_back(wParam);
    return DefWindowProcW(hwnd, message, wParam, lParam);
}

class ScrollBarTest : public ::testing::Test {
protected:
    void SetUp() override {
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = scrolledProc;
        wc.lpszClassName = L"ScrolledWindow";
        RegisterClassExW(&wc);  // already there after the first test
        window = CreateWindowExW(0, L"ScrolledWindow", L"", WS_OVERLAPPED | WS_VSCROLL, 0, 0, 200, 100, nullptr,
                                 nullptr, nullptr, nullptr);
        ASSERT_NE(window, nullptr);
        requests.clear();
    }
    void TearDown() override { DestroyWindow(window); }

    SCROLLINFO read() {
        SCROLLINFO info{sizeof info, SIF_ALL, -1, -1, 999, -1, -1};
        EXPECT_TRUE(GetScrollInfo(window, SB_VERT, &info));
        return info;
    }

    HWND window = nullptr;
};

TEST_F(ScrollBarTest, PageAndPositionStayWithinTheRange) {
    SCROLLINFO info = read();
    EXPECT_EQ(info.nMin, 0);
    EXPECT_EQ(info.nMax, 100);
    EXPECT_EQ(info.nPage, 0u);
    EXPECT_EQ(info.nPos, 0);
    const struct {
        UINT mask;
        int min, max;
        UINT page;
        int position;
        int expectedMax;
        UINT expectedPage;
        int expectedPosition;
    } cases[] = {
        {SIF_RANGE | SIF_PAGE, 0, 400, 100, 0, 400, 100, 0},
        {SIF_POS, 0, 0, 0, 250, 400, 100, 250},
        {SIF_POS, 0, 0, 0, 350, 400, 100, 301},  // the last page ends at the range's end
        {SIF_POS, 0, 0, 0, -20, 400, 100, 0},
        {SIF_POS, 0, 0, 0, 301, 400, 100, 301},
        // A smaller range pulls the position back; a page larger than the range is cut to it.
        {SIF_RANGE, 0, 200, 0, 0, 200, 100, 101},
        {SIF_RANGE | SIF_PAGE, 0, 50, 80, 0, 50, 51, 0},
        {SIF_RANGE | SIF_PAGE, 0, 0, 100, 0, 0, 1, 0},
    };
    for (const auto& c : cases) {
        SCROLLINFO set{sizeof set, c.mask, c.min, c.max, c.page, c.position, 0};
        EXPECT_EQ(SetScrollInfo(window, SB_VERT, &set, TRUE), c.expectedPosition);
        info = read();
        EXPECT_EQ(info.nMax, c.expectedMax);
        EXPECT_EQ(info.nPage, c.expectedPage);
        EXPECT_EQ(info.nPos, c.expectedPosition);
    }
    SCROLLINFO set{sizeof set, SIF_RANGE | SIF_PAGE, 0, 400, 100, 0, 0};
    SetScrollInfo(window, SB_VERT, &set, FALSE);
    EXPECT_EQ(SetScrollPos(window, SB_VERT, 120, TRUE), 0);
    EXPECT_EQ(GetScrollPos(window, SB_VERT), 120);
}

TEST_F(ScrollBarTest, AWindowWithoutTheBarHasNoneToRead) {
    SCROLLINFO info{sizeof info, SIF_ALL, 0, 0, 0, 0, 0};
    SetLastError(0);
    EXPECT_FALSE(GetScrollInfo(window, SB_HORZ, &info));
    EXPECT_EQ(GetLastError(), ERROR_NO_SCROLLBARS);
    // Setting it makes one, as on Windows.
    info.fMask = SIF_RANGE;
    info.nMax = 10;
    SetScrollInfo(window, SB_HORZ, &info, FALSE);
    EXPECT_TRUE(GetScrollInfo(window, SB_HORZ, &info));
}

TEST_F(ScrollBarTest, ScrollingMovesTheChildren) {
    HWND first = CreateWindowExW(0, L"Static", L"", WS_CHILD, 0, 0, 200, 150, window, nullptr, nullptr, nullptr);
    HWND second = CreateWindowExW(0, L"Static", L"", WS_CHILD, 0, 150, 200, 80, window, nullptr, nullptr, nullptr);
    EXPECT_EQ(ScrollWindowEx(window, 0, -60, nullptr, nullptr, nullptr, nullptr, SW_SCROLLCHILDREN | SW_INVALIDATE),
              SIMPLEREGION);
    EXPECT_TRUE(ScrollWindow(window, 0, 20, nullptr, nullptr));
    for (auto [child, top] : {std::pair{first, -40L}, std::pair{second, 110L}}) {
        POINT origin{0, 0};
        ClientToScreen(child, &origin);
        POINT parent{0, 0};
        ClientToScreen(window, &parent);
        EXPECT_EQ(origin.y - parent.y, top);
    }
    // Without SW_SCROLLCHILDREN only the pixels would move.
    ScrollWindowEx(window, 0, -60, nullptr, nullptr, nullptr, nullptr, SW_INVALIDATE);
    POINT origin{0, 0}, parent{0, 0};
    ClientToScreen(first, &origin);
    ClientToScreen(window, &parent);
    EXPECT_EQ(origin.y - parent.y, -40);
}

TEST_F(ScrollBarTest, ADraggedThumbArrivesAsTrackThenPositionThenEnd) {
    SCROLLINFO set{sizeof set, SIF_RANGE | SIF_PAGE, 0, 400, 100, 0, 0};
    SetScrollInfo(window, SB_VERT, &set, FALSE);
    Platform::userScrolls(window, SB_VERT, 500);
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0], MAKEWPARAM(SB_THUMBTRACK, 301));
    EXPECT_EQ(requests[1], MAKEWPARAM(SB_THUMBPOSITION, 301));
    EXPECT_EQ(requests[2], MAKEWPARAM(SB_ENDSCROLL, 0));
    SCROLLINFO info{sizeof info, SIF_TRACKPOS | SIF_POS, 0, 0, 0, 0, 0};
    ASSERT_TRUE(GetScrollInfo(window, SB_VERT, &info));
    EXPECT_EQ(info.nTrackPos, 301);
    EXPECT_EQ(info.nPos, 0) << "the program moves the position itself";
}

}  // namespace
