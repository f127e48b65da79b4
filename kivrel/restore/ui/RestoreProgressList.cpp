/*
 * Hosts one RestoreProgressPanel per restore in a scrolling child dialog. The panels are owned as
 * raw pointers in the order they were added and are deleted in removePanel or the destructor.
 * layout() stacks them from a top offset taken from the scroll position and sets the vertical
 * scroll range. Panels report height changes and opened details through signals. When a panel
 * makes the list change its own height, the list emits resized so the progress dialog can grow the
 * main window. With no panels, controls 1072 and 1057 show instead, and activating 1057 posts
 * kOpenWizard to the top-level window.
 */
#include "kivrel/restore/ui/RestoreProgressList.h"

#include <algorithm>

#include "kivrel/restore/lib/ResourcesHelper.h"
#include "kivrel/restore/models/EnvironmentModel.h"
#include "kivrel/restore/ui/RestoreProgressPanel.h"
#include "platform/comctl32/comctl32.h"
#include "platform/user32/dialog.h"
#include "platform/user32/message.h"
#include "platform/user32/scroll.h"
#include "platform/user32/window.h"

namespace Ulvo {

namespace {

// Asks the main window to open the restore wizard.
constexpr UINT kOpenWizard = 0x8032;

int windowHeight(HWND hwnd) {
    RECT rect{};
    GetWindowRect(hwnd, &rect);
    return rect.bottom - rect.top;
}

}  // namespace

RestoreProgressList::RestoreProgressList(HWND parent, std::shared_ptr<EnvironmentModel> environment)
    : m_environment(std::move(environment)) {
    // Passing this as the init parameter lets WM_INITDIALOG store it before any scroll or notify
    // message arrives.
    m_window = CreateDialogParamW(ResourcesHelper::getModule(), MAKEINTRESOURCEW(146), parent, dialogProc,
                                  reinterpret_cast<LPARAM>(this));
}

RestoreProgressList::~RestoreProgressList() {
    for (RestoreProgressPanel* panel : m_panels) {
        // The slots go before the panel, so nothing emitted while the panel is torn down calls
        // back into this list.
        disconnect(panel);
        delete panel;
    }
    m_panels.clear();
    if (IsWindow(m_window))
        SetWindowLongPtrW(m_window, GWLP_USERDATA, 0);
}

void RestoreProgressList::disconnect(RestoreProgressPanel* panel) {
    panel->resized.disconnect_all_slots();
    panel->detailsOpened.disconnect_all_slots();
}

void RestoreProgressList::addPanel(const std::shared_ptr<RestoreModel>& restore) {
    auto* panel = new RestoreProgressPanel(m_window, m_environment, this, restore);
    m_panels.push_back(panel);
    panel->resized.connect([this](RestoreProgressPanel* resized) { onPanelResized(resized); });
    panel->detailsOpened.connect([this](RestoreProgressPanel* opened) { onPanelDetailsOpened(opened); });
    layout();
}

void RestoreProgressList::removePanel(RestoreProgressPanel* panel) {
    // Unlinked before deletion so layout() below never touches the freed panel; the calling panel
    // no longer exists when this returns.
    m_panels.remove(panel);
    disconnect(panel);
    panel->disconnectModel();
    delete panel;
    layout();
}

void RestoreProgressList::detachPanels() {
    // The panels stay owned and alive; only their signals to the list are cut before each one
    // reports its counts.
    for (RestoreProgressPanel* panel : m_panels) {
        disconnect(panel);
        panel->sendFinalReport();
    }
}

void RestoreProgressList::layout() {
    RECT client{};
    GetClientRect(m_window, &client);
    // A list with no height or no panels clears the scroll range and shows the empty-state text
    // and link.
    if (client.bottom <= 0 || m_panels.empty()) {
        SCROLLINFO info{sizeof(SCROLLINFO), SIF_RANGE, 0, 0, 0, 0, 0};
        SetScrollInfo(m_window, SB_VERT, &info, FALSE);
        ShowWindow(GetDlgItem(m_window, 1072), SW_SHOW);
        ShowWindow(GetDlgItem(m_window, 1057), SW_SHOW);
        return;
    }
    ShowWindow(GetDlgItem(m_window, 1072), SW_HIDE);
    ShowWindow(GetDlgItem(m_window, 1057), SW_HIDE);
    int total = 0;
    for (RestoreProgressPanel* panel : m_panels)
        total += panel->height();
    SCROLLINFO old{sizeof(SCROLLINFO), SIF_PAGE | SIF_POS, 0, 0, 0, 0, 0};
    GetScrollInfo(m_window, SB_VERT, &old);
    SCROLLINFO info{sizeof(SCROLLINFO), SIF_RANGE | SIF_PAGE, 0, 0, 0, 0, 0};
    int top = 0;
    // Example: panels totalling 900 in a 300-high client, with an old page of 300 and an old
    // position of 700, give pulled = min(600, 700) = 600. The first panel starts at −600 and the
    // last ends exactly at the bottom.
    if (client.bottom < total) {
        info.nMax = total;
        info.nPage = UINT(client.bottom);
        // Pulled back so that no empty space shows below the last panel.
        int pulled = std::min(total - int(old.nPage), old.nPos);
        top = pulled > 0 ? -pulled : 0;
    } else {
        // Everything fits: the range collapses to zero, so nothing scrolls and the panels start at
        // 0.
        info.nMax = 0;
        info.nPage = UINT(windowHeight(m_window));
    }
    SetScrollInfo(m_window, SB_VERT, &info, TRUE);
    const int width = client.right;
    RestoreProgressPanel* last = m_panels.back();
    for (RestoreProgressPanel* panel : m_panels) {
        int height = panel->height();
        panel->layout(width);
        MoveWindow(panel->window(), 0, top, width, height, TRUE);
        // Each panel has two separators. The one matching its details state is used and the other
        // is hidden, and the last panel hides its separator so no line follows it.
        int used = panel->detailsShown() ? 1053 : 1052;
        int other = panel->detailsShown() ? 1052 : 1053;
        ShowWindow(GetDlgItem(panel->window(), other), SW_HIDE);
        ShowWindow(GetDlgItem(panel->window(), used), panel == last ? SW_HIDE : SW_SHOW);
        top += height;
    }
}

void RestoreProgressList::onPanelResized(RestoreProgressPanel* panel) {
    // top becomes the summed height of the panels before the changed one; total is the height of
    // all of them.
    int top = 0, total = 0;
    bool before = true;
    for (RestoreProgressPanel* each : m_panels) {
        if (each == panel)
            before = false;
        else if (before)
            top += each->height();
        total += each->height();
    }
    const int bottom = top + panel->height();
    RECT client{};
    GetClientRect(m_window, &client);
    // A panel taller than the visible area, or the only panel, makes the list take that panel's
    // height and tell the dialog, which then resizes the main window.
    if (bottom - top > client.bottom || m_panels.size() == 1) {
        RECT rect{};
        GetWindowRect(m_window, &rect);
        POINT at{rect.left, rect.top};
        if (HWND parent = GetParent(m_window))
            ScreenToClient(parent, &at);
        MoveWindow(m_window, at.x, at.y, client.right, bottom - top, TRUE);
        resized(this);
    }
    layout();
    SCROLLINFO info{sizeof(SCROLLINFO), SIF_PAGE | SIF_POS, 0, 0, 0, 0, 0};
    GetScrollInfo(m_window, SB_VERT, &info);
    // While the opened panel's bottom lies below the scroll position, its top is scrolled into
    // view, clamped to the range. Example: heights 100, 300 and 100 with the middle one opened,
    // page 250, position 0: top 100, total 500, position max(0, min(100, 250)) = 100, so the
    // children move up 100.
    if (panel->detailsShown() && info.nPos < bottom) {
        int position = std::max(0, std::min(top, total - int(info.nPage)));
        if (position != info.nPos) {
            ScrollWindowEx(m_window, 0, info.nPos - position, nullptr, nullptr, nullptr, nullptr,
                           SW_SCROLLCHILDREN | SW_INVALIDATE);
            SetScrollPos(m_window, SB_VERT, position, TRUE);
        }
    }
}

void RestoreProgressList::onPanelDetailsOpened(RestoreProgressPanel* opened) {
    for (RestoreProgressPanel* panel : m_panels) {
        // Closing goes through toggleDetails, which emits detailsOpened only when opening, so this
        // never recurses.
        if (panel != opened && panel->detailsShown())
            panel->toggleDetails();
    }
}

void RestoreProgressList::scrollBy(int delta) {
    // SetScrollPos clamps to the range, so the scroll applied is the difference actually reached.
    // Example: position 50, delta 100 and a limit of 120 move the children up 70.
    int old = GetScrollPos(m_window, SB_VERT);
    SetScrollPos(m_window, SB_VERT, old + delta, TRUE);
    int now = GetScrollPos(m_window, SB_VERT);
    if (now == old)
        return;
    ScrollWindowEx(m_window, 0, old - now, nullptr, nullptr, nullptr, nullptr, SW_SCROLLCHILDREN | SW_INVALIDATE);
    UpdateWindow(m_window);
}

INT_PTR RestoreProgressList::dialogProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_INITDIALOG) {
        SetWindowLongPtrW(hwnd, GWLP_USERDATA, lParam);
        return FALSE;
    }
    auto* list = reinterpret_cast<RestoreProgressList*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (list && (message == WM_VSCROLL || message == WM_MOUSEWHEEL || message == WM_NOTIFY))
        list->handleMessage(message, wParam, lParam);
    return FALSE;
}

void RestoreProgressList::handleMessage(UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_VSCROLL: {
        SCROLLINFO info{sizeof(SCROLLINFO), SIF_ALL, 0, 0, 0, 0, 0};
        GetScrollInfo(m_window, SB_VERT, &info);
        int delta = 0;
        // Lines move 10 pixels and pages a quarter of the whole range (a range of 0–900 gives
        // 225). Thumb dragging moves by the distance to the track position. Other codes leave
        // delta 0, which scrollBy ignores.
        switch (LOWORD(wParam)) {
        case SB_LINEUP:
            delta = -10;
            break;
        case SB_LINEDOWN:
            delta = 10;
            break;
        case SB_PAGEUP:
            delta = -(info.nMax - info.nMin) / 4;
            break;
        case SB_PAGEDOWN:
            delta = (info.nMax - info.nMin) / 4;
            break;
        case SB_THUMBTRACK:
            delta = info.nTrackPos - info.nPos;
            break;
        }
        scrollBy(delta);
        break;
    }
    case WM_MOUSEWHEEL:
        // One wheel notch of 120 gives 20 pixels with the sign flipped, so rolling forward scrolls
        // up.
        scrollBy(short(HIWORD(wParam)) / -6);
        break;
    case WM_NOTIFY: {
        auto header = reinterpret_cast<const NMHDR*>(lParam);
        // Clicking the link, or pressing Enter on it, asks the top-level window rather than the
        // dialog to open the wizard.
        if (header && header->idFrom == 1057 && (header->code == NM_CLICK || header->code == NM_RETURN))
            PostMessageW(GetAncestor(m_window, GA_ROOT), kOpenWizard, 0, 0);
        break;
    }
    }
}

}  // namespace Ulvo
