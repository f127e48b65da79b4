// The owner-data, owner-drawn list view: a paint fills its background and asks the parent to draw each
// visible row, top row first, in that row's rectangle; what the parent draws is the list's pixels; the
// wheel moves the rows it asks for.
#include <gtest/gtest.h>

#include <vector>

#include "platform/comctl32/comctl32.h"
#include "platform/gdi32/gdi32.h"
#include "platform/user32/message.h"
#include "platform/user32/scroll.h"
#include "platform/user32/window.h"

namespace {

struct Drawn {
    UINT type, id, row;
    RECT rect;
};
std::vector<Drawn> drawn;

// Draws row n as a block of blue n in the row's first pixels.
LRESULT ownerProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_DRAWITEM) {
        auto item = reinterpret_cast<const DRAWITEMSTRUCT*>(lParam);
        drawn.push_back({item->CtlType, item->CtlID, item->itemID, item->rcItem});
        HBRUSH brush = CreateSolidBrush(RGB(0, 0, BYTE(item->itemID)));
        RECT mark{0, item->rcItem.top, 4, item->rcItem.bottom};
        FillRect(static_cast<HDC>(item->hDC), &mark, brush);
        DeleteObject(brush);
        return TRUE;
    }
    return DefWindowProcW(hwnd, message, wParam, lParam);
}

class OwnerDrawnListView : public ::testing::Test {
protected:
    void SetUp() override {
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = ownerProc;
        wc.lpszClassName = L"ListOwner";
        RegisterClassExW(&wc);  // already there after the first test
        owner = CreateWindowExW(0, L"ListOwner", L"", WS_OVERLAPPED, 0, 0, 300, 300, nullptr, nullptr, nullptr,
                                nullptr);
        // Four whole rows and part of a fifth.
        list = CreateWindowExW(0, L"SysListView32", L"",
                               WS_CHILD | WS_VISIBLE | LVS_REPORT | LVS_OWNERDATA | LVS_OWNERDRAWFIXED |
                                   LVS_NOCOLUMNHEADER,
                               0, 0, 200, 4 * kListViewRowHeight + 5, owner, reinterpret_cast<HMENU>(1099), nullptr,
                               nullptr);
        ASSERT_NE(list, nullptr);
        drawn.clear();
    }
    void TearDown() override { DestroyWindow(owner); }

    std::vector<UINT> paintedRows() {
        drawn.clear();
        SendMessageW(list, WM_PAINT, 0, 0);
        std::vector<UINT> rows;
        for (const Drawn& d : drawn)
            rows.push_back(d.row);
        return rows;
    }

    HWND owner = nullptr, list = nullptr;
};

TEST_F(OwnerDrawnListView, PaintAsksTheParentForEachVisibleRow) {
    EXPECT_TRUE(paintedRows().empty());
    SendMessageW(list, LVM_SETITEMCOUNT, 20, 0);
    EXPECT_EQ(paintedRows(), (std::vector<UINT>{0, 1, 2, 3, 4}));
    for (const Drawn& d : drawn) {
        EXPECT_EQ(d.type, ODT_LISTVIEW);
        EXPECT_EQ(d.id, 1099u);
        RECT expected{0, LONG(d.row) * kListViewRowHeight, 200, LONG(d.row + 1) * kListViewRowHeight};
        EXPECT_EQ(d.rect.top, expected.top);
        EXPECT_EQ(d.rect.bottom, expected.bottom);
        EXPECT_EQ(d.rect.right, expected.right);
    }
    // The parent's drawing is what the list shows, on the list's background.
    std::vector<uint32_t> pixels;
    int width, height;
    ASSERT_TRUE(Platform::windowPixels(list, pixels, width, height));
    EXPECT_EQ(pixels[size_t(3 * kListViewRowHeight + 1) * size_t(width)], 3u);
    EXPECT_EQ(pixels[size_t(3 * kListViewRowHeight + 1) * size_t(width) + 10], 0x00FFFFFFu);
    SendMessageW(list, LVM_SETBKCOLOR, 0, LPARAM(RGB(100, 100, 100)));
    paintedRows();
    ASSERT_TRUE(Platform::windowPixels(list, pixels, width, height));
    EXPECT_EQ(pixels[10], 0x00646464u);

    // Fewer rows than fit: only those.
    SendMessageW(list, LVM_SETITEMCOUNT, 2, 0);
    EXPECT_EQ(paintedRows(), (std::vector<UINT>{0, 1}));
}

TEST_F(OwnerDrawnListView, WheelAndEnsureVisibleMoveTheRowsPainted) {
    SendMessageW(list, LVM_SETITEMCOUNT, 20, 0);
    SendMessageW(list, WM_MOUSEWHEEL, MAKEWPARAM(0, WORD(-WHEEL_DELTA)), 0);
    EXPECT_EQ(SendMessageW(list, LVM_GETTOPINDEX, 0, 0), 3);
    EXPECT_EQ(paintedRows().front(), 3u);
    EXPECT_EQ(drawn.front().rect.top, 0);
    // Never past the last page, nor above the first row.
    for (int i = 0; i < 10; ++i)
        SendMessageW(list, WM_MOUSEWHEEL, MAKEWPARAM(0, WORD(-WHEEL_DELTA)), 0);
    EXPECT_EQ(SendMessageW(list, LVM_GETTOPINDEX, 0, 0), 16);
    EXPECT_EQ(paintedRows().back(), 19u);
    SendMessageW(list, WM_MOUSEWHEEL, MAKEWPARAM(0, WORD(10 * WHEEL_DELTA)), 0);
    EXPECT_EQ(SendMessageW(list, LVM_GETTOPINDEX, 0, 0), 0);
    SendMessageW(list, LVM_ENSUREVISIBLE, 10, FALSE);
    EXPECT_EQ(paintedRows().front(), 7u);
}

TEST_F(OwnerDrawnListView, InsertedAndDeletedRowsAreCounted) {
    LVITEMW item{};
    const struct {
        UINT message;
        int row;
        LRESULT result;
        int count;
    } steps[] = {
        {LVM_INSERTITEMW, 0, 0, 1},       {LVM_INSERTITEMW, 5, 1, 2},  // past the end: appended
        {LVM_INSERTITEMW, -1, -1, 2},     {LVM_DELETEITEM, 0, TRUE, 1},
        {LVM_DELETEITEM, 1, FALSE, 1},    {LVM_INSERTITEMW, 1, 1, 2},
        {LVM_DELETEALLITEMS, 0, TRUE, 0}, {LVM_DELETEITEM, 0, FALSE, 0},
    };
    for (const auto& step : steps) {
        item.iItem = step.row;
        LRESULT result = step.message == LVM_INSERTITEMW
                             ? SendMessageW(list, step.message, 0, reinterpret_cast<LPARAM>(&item))
                             : SendMessageW(list, step.message, WPARAM(step.row), 0);
        EXPECT_EQ(result, step.result) << step.message << " " << step.row;
        EXPECT_EQ(SendMessageW(list, LVM_GETITEMCOUNT, 0, 0), step.count);
    }
}

}  // namespace
