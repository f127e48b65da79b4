/*
 * Shows one restore as a panel: title, progress bar and counts, a state link, start, cancel and
 * details buttons, and a collapsible owner-drawn list view with the files in transfer followed by
 * the history entries. Model slots only post WM_USER with an event code through the shared
 * EventGate. handleEvent does the work on the UI thread and batches progress-type events behind a
 * 100 ms refresh timer. PROGRESS_TIMER redraws each second, COUNTS_TIMER reports hourly while the
 * restore runs, and STATE_DIALOG_TIMER fires once. Result dialogs run inside guarded(), and a
 * removal arriving meanwhile waits for afterDialog(). m_transferLock guards the transfer snapshot.
 */
#include "kivrel/restore/ui/RestoreProgressPanel.h"

#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <iomanip>
#include <iterator>
#include <sstream>

#include "kivrel/restore/lib/FileSystemHelper.h"
#include "kivrel/restore/lib/ResourcesHelper.h"
#include "kivrel/restore/models/EnvironmentModel.h"
#include "kivrel/restore/models/HistoryModel.h"
#include "kivrel/restore/models/PartnerModel.h"
#include "kivrel/restore/models/RestoreModel.h"
#include "kivrel/restore/ui/BrandedDialog.h"
#include "kivrel/restore/ui/DiskIssuesDialog.h"
#include "kivrel/restore/ui/RestoreDialogs.h"
#include "kivrel/restore/ui/RestoreProgressList.h"
#include "kivrel/restore/ui/TextTemplates.h"
#include "platform/comctl32/comctl32.h"
#include "platform/gdi32/gdi32.h"
#include "platform/handle.h"
#include "platform/shell32/shell32.h"
#include "platform/user32/controls.h"
#include "platform/user32/dialog.h"
#include "platform/user32/menu.h"
#include "platform/user32/message.h"
#include "platform/user32/scroll.h"
#include "platform/user32/window.h"
#include "quarnel/string.h"

namespace Ulvo {

namespace {

constexpr UINT kThemeChanged = 0x031A;  // WM_THEMECHANGED
// Id of the one-shot refresh timer; handleEvent starts it and its own tick kills it.
constexpr UINT_PTR kRefreshTimer = 4;
// A busy restore changes its counts thousands of times a second: the view shows them at most this often.
constexpr UINT kRefreshMilliseconds = 100;
// The context menu is tracked with the list view as owner, so this command reaches
// handleListViewMessage through the subclassed procedure.
constexpr UINT kShowInExplorer = 1095;
// Eleven bitmaps, picked by progressIconIndex from 0 to 10.
const int kProgressBitmaps[] = {180, 170, 171, 172, 173, 174, 175, 176, 177, 178, 179};

int width(const RECT& rect) { return rect.right - rect.left; }
int heightOf(const RECT& rect) { return rect.bottom - rect.top; }

std::wstring withoutLongPathPrefix(const std::wstring& path) {
    // A starts-with test: a path like \\?\C:\data\a.txt is shown as C:\data\a.txt, and other paths
    // pass unchanged.
    return path.rfind(L"\\\\?\\", 0) == 0 ? path.substr(4) : path;
}

std::wstring finishTimeText(int64_t seconds) {
    // A finish time of 0 means there is none, and the cell stays empty.
    if (seconds == 0)
        return std::wstring();
    std::time_t time = std::time_t(seconds);
    std::tm local{};
    localtime_r(&time, &local);
    std::wostringstream text;
    text.imbue(getAppLocale());
    // %X gives the locale's time-of-day form; the text is cut to 80 characters.
    text << std::put_time(&local, L"%X");
    return text.str().substr(0, 80);
}

bool restoredOrSkipped(OxbraeErrorCode error, bool vssRow) {
    // These outcomes get the restored icon; on the VSS row one further code does too.
    return error == OxbraeErrorCode::SUCCESS || error == OxbraeErrorCode::INSIGNIFICANT_FILE ||
           error == OxbraeErrorCode::FILE_EXISTS || (vssRow && int32_t(error) == int32_t(0xFF000009));
}

// The running program, which the elevated start runs again.
std::wstring programPath() {
    char path[4096];
    // readlink does not terminate the buffer, so the returned length builds the string; a failure
    // or an empty result gives an empty path.
    ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
    return length > 0 ? Quarnel::toUtf16(std::string(path, size_t(length))) : std::wstring();
}

}  // namespace

int progressIconIndex(uint64_t received, uint64_t size) {
    // An index into kProgressBitmaps by tenths. Example: 37 of 100 bytes gives int(37.0) / 10 = 3.
    // A zero size or a finished file gives 10.
    if (size == 0 || received >= size)
        return 10;
    return int(double(received) / double(size) * 100) / 10;
}

// What the slots reach: the window to post to and one pending flag per event, so that a restore that
// changes faster than the view draws queues one message per event at most. It outlives the panel while
// a slot still runs on another thread.
struct RestoreProgressPanel::EventGate {
    explicit EventGate(HWND window) : window(window) {}
    void post(WORD code) {
        // exchange returns the old flag, so only the first event since the last clear posts. The
        // code travels in the high word of wParam and must be below 8.
        if (!pending[code].exchange(true))
            PostMessageW(window, WM_USER, MAKEWPARAM(0, code), 0);
    }
    // After a clear, the next model event posts again.
    void clear(WORD code) { pending[code] = false; }

    // A copy, so slots still holding the gate can post after the panel is gone; posting to a
    // destroyed window just fails.
    const HWND window;
    std::atomic<bool> pending[8] = {};
};

RestoreProgressPanel::RestoreProgressPanel(HWND parent, std::shared_ptr<EnvironmentModel> environment,
                                           RestoreProgressList* list, std::shared_ptr<RestoreModel> restore)
    : m_environment(std::move(environment)), m_list(list) {
    // WM_INITDIALOG sets m_window before CreateDialogParamW returns, so item() works right after
    // this.
    m_window = CreateDialogParamW(ResourcesHelper::getModule(), MAKEINTRESOURCEW(143), parent, dialogProc,
                                  reinterpret_cast<LPARAM>(this));
    m_warningIcon = std::make_unique<AlphaBitmap>(154, item(1067));
    ShowWindow(m_window, SW_SHOWNORMAL);
    // m_restore is set only after the window exists; messages sent during creation reach
    // handleMessage while it is null and are ignored.
    m_restore = std::move(restore);

    // The label's offset from control 1103 and the bar's height are read from the template once,
    // because layout() later moves these controls and needs the original values.
    m_searchLabelOffset = itemRect(1105).left - itemRect(1103).left;
    RECT bar{};
    GetClientRect(item(1037), &bar);
    m_progressBarHeight = bar.bottom;

    // Starting from true makes toggleDetails collapse the panel, so every panel begins with its
    // details hidden and its height set. The resized signal it emits reaches no list yet, because
    // addPanel connects afterwards.
    m_detailsShown = true;
    toggleDetails();
    updateCancelButton();

    HWND listView = item(1099);
    // The list view is subclassed: its user data points here, and the old procedure is kept so
    // listViewProc can chain to it.
    SetWindowLongPtrW(listView, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    m_listViewPrevious = reinterpret_cast<WNDPROC>(
        SetWindowLongPtrW(listView, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&RestoreProgressPanel::listViewProc)));
    SendMessageW(listView, LVM_SETEXTENDEDLISTVIEWSTYLE, 0,
                 LVS_EX_DOUBLEBUFFER | LVS_EX_FULLROWSELECT | LVS_EX_SUBITEMIMAGES);
    for (int column = 0; column < 4; ++column)
        SendMessageW(listView, LVM_INSERTCOLUMNW, WPARAM(column), 0);

    m_transferIcon = std::make_unique<WindowlessAlphaControl>(168);
    m_restoredIcon = std::make_unique<WindowlessAlphaControl>(167);
    m_failedIcon = std::make_unique<WindowlessAlphaControl>(166);
    for (int bitmap : kProgressBitmaps)
        m_progressIcons.push_back(std::make_unique<WindowlessAlphaControl>(bitmap));
    m_history = m_restore->getHistoryModel();
    // Sizes the list view for the history and any files in transfer before any event arrives.
    updateRowCount();

    m_gate = std::make_shared<EventGate>(m_window);
    // Each slot ignores its arguments and holds its own copy of the gate.
    auto post = [gate = m_gate](WORD code) { return [gate, code](auto&&...) { gate->post(code); }; };
    m_connections = {
        m_restore->totalsChanged.connect(post(TOTALS_CHANGED)),
        m_restore->progressChanged.connect(post(PROGRESS_CHANGED)),
        m_restore->stateChanged.connect(post(STATE_CHANGED)),
        m_restore->cancelled.connect(post(CANCELLED)),
        m_history->entryAdded.connect(post(HISTORY_ENTRY_ADDED)),
        m_history->searchFinished.connect(post(SEARCH_FINISHED)),
        m_history->vssEntryChanged.connect(post(VSS_ENTRY_ADDED)),
    };

    SetDlgItemTextW(m_window, 1051, m_restore->getDisplayName().c_str());
    updateProgress();
    updateStateText();
    updateStartPauseButton();

    // The progress redraw ticks every second. The state-dialog tick fires once, after one second,
    // to show a result for a restore that had already finished.
    updateCountsTimer();
    SetTimer(m_window, PROGRESS_TIMER, 1000, nullptr);
    SetTimer(m_window, STATE_DIALOG_TIMER, 1000, nullptr);
}

RestoreProgressPanel::~RestoreProgressPanel() {
    // Disconnecting first stops new posts. The window may already be destroyed on the cancel path,
    // so IsWindow is checked before clearing both user-data pointers and killing the timers.
    disconnectModel();
    if (IsWindow(m_window)) {
        SetWindowLongPtrW(m_window, GWLP_USERDATA, 0);
        SetWindowLongPtrW(item(1099), GWLP_USERDATA, 0);
        KillTimer(m_window, PROGRESS_TIMER);
        KillTimer(m_window, COUNTS_TIMER);
        KillTimer(m_window, kRefreshTimer);
    }
    m_list = nullptr;
}

void RestoreProgressPanel::disconnectModel() {
    // Called by the destructor and by removePanel; a second call finds nothing left to disconnect.
    for (auto& connection : m_connections)
        connection.disconnect();
    m_connections.clear();
}

HWND RestoreProgressPanel::item(int id) const { return GetDlgItem(m_window, id); }

// The control's rectangle in the panel's client coordinates.
RECT RestoreProgressPanel::itemRect(int id) const {
    RECT rect{};
    GetWindowRect(item(id), &rect);
    POINT topLeft{rect.left, rect.top}, bottomRight{rect.right, rect.bottom};
    ScreenToClient(m_window, &topLeft);
    ScreenToClient(m_window, &bottomRight);
    return RECT{topLeft.x, topLeft.y, bottomRight.x, bottomRight.y};
}

int RestoreProgressPanel::height() const {
    // Outer height, which the list sums to stack the panels.
    RECT rect{};
    GetWindowRect(m_window, &rect);
    return rect.bottom - rect.top;
}

INT_PTR RestoreProgressPanel::dialogProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    // The init parameter is the panel; storing it and m_window here lets the constructor use the
    // window at once. Returning TRUE lets the dialog manager set the default focus.
    if (message == WM_INITDIALOG) {
        SetWindowLongPtrW(hwnd, GWLP_USERDATA, lParam);
        reinterpret_cast<RestoreProgressPanel*>(lParam)->m_window = hwnd;
        return TRUE;
    }
    auto* panel = reinterpret_cast<RestoreProgressPanel*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (!panel)
        return FALSE;
    switch (message) {
    case WM_DRAWITEM:
    case WM_NOTIFY:
    case WM_COMMAND:
    case WM_TIMER:
    case WM_MOUSEWHEEL:
    case kThemeChanged:
    case WM_USER:
        // Only these messages reach the panel; all others get default dialog handling.
        return panel->handleMessage(message, wParam, lParam);
    }
    return FALSE;
}

INT_PTR RestoreProgressPanel::handleMessage(UINT message, WPARAM wParam, LPARAM lParam) {
    // Null until the constructor stores it, so messages arriving during creation are dropped.
    if (!m_restore)
        return FALSE;
    switch (message) {
    case WM_COMMAND:
        if (HIWORD(wParam) == BN_CLICKED) {
            switch (LOWORD(wParam)) {
            case 1038:
                onCancelOrRemove();
                break;
            case 1094:
                onStartOrPause();
                break;
            case 1096:
                toggleDetails();
                break;
            }
        } else if (HIWORD(wParam) == EN_CHANGE && LOWORD(wParam) == 1104) {
            // Every keystroke in the search box starts a new history search.
            search();
        }
        break;
    case WM_NOTIFY: {
        auto header = reinterpret_cast<const NMHDR*>(lParam);
        // Clicking the state link, or pressing Enter on it, opens the dialog for the current
        // state.
        if (header && header->idFrom == 1049 && (header->code == NM_CLICK || header->code == NM_RETURN))
            showStateDialog();
        break;
    }
    case WM_TIMER:
        switch (wParam) {
        case PROGRESS_TIMER:
            updateProgress();
            break;
        case COUNTS_TIMER:
            if (!m_restore->isEnded())
                m_restore->reportFileCounts();
            break;
        case STATE_DIALOG_TIMER:
            KillTimer(m_window, STATE_DIALOG_TIMER);
            // States numbered from COMPLETED_WITH_FAILURES upward are the ones with a result
            // dialog; handleEvent runs the same test.
            if (m_restore->getState() >= COMPLETED_WITH_FAILURES)
                showStateDialog();
            break;
        case kRefreshTimer:
            KillTimer(m_window, kRefreshTimer);
            // The flags are cleared before redrawing, so an event arriving during the redraw posts
            // again and is not lost.
            for (WORD code : {PROGRESS_CHANGED, TOTALS_CHANGED, HISTORY_ENTRY_ADDED, VSS_ENTRY_ADDED})
                m_gate->clear(code);
            insertHistoryRow();
            updateProgress();
            break;
        }
        break;
    case kThemeChanged:
        // The list view background follows the new system window colour.
        SendMessageW(item(1099), LVM_SETBKCOLOR, 0, LPARAM(GetSysColor(COLOR_WINDOW)));
        InvalidateRect(item(1099), nullptr, TRUE);
        break;
    case WM_DRAWITEM:
        if (wParam == 1099)
            drawRow(*reinterpret_cast<const DRAWITEMSTRUCT*>(lParam));
        break;
    case WM_USER:
        // The event code sits in the high word of wParam, where EventGate::post packs it.
        handleEvent(HIWORD(wParam));
        break;
    }
    return FALSE;
}

void RestoreProgressPanel::handleEvent(WORD code) {
    ++m_eventsHandled;
    switch (code) {
    case PROGRESS_CHANGED:
    case TOTALS_CHANGED:
    case HISTORY_ENTRY_ADDED:
    case VSS_ENTRY_ADDED:
        // Left pending until the refresh, so that nothing more is posted meanwhile.
        SetTimer(m_window, kRefreshTimer, kRefreshMilliseconds, nullptr);
        break;
    case STATE_CHANGED:
        // Cleared first so that a change during this handling posts again. The search is rerun so
        // the rows match the new state once the history reports searchFinished.
        m_gate->clear(code);
        updateStartPauseButton();
        updateCancelButton();
        updateStateText();
        updateTransferRows();
        search();
        updateCountsTimer();
        if (m_restore->getState() >= COMPLETED_WITH_FAILURES)
            showStateDialog();
        break;
    case CANCELLED:
        m_gate->clear(code);
        // A result dialog of this panel still runs on the stack: the panel goes once it closed.
        if (!m_dialogGuard.try_lock()) {
            m_removeAfterDialog = true;
            return;
        }
        // Unlocked at once; the lock only tested whether a dialog was open.
        m_dialogGuard.unlock();
        // The window goes before removePanel deletes the object, and nothing touches a member
        // after that call.
        DestroyWindow(m_window);
        // Deletes this panel.
        m_list->removePanel(this);
        return;
    case SEARCH_FINISHED:
        m_gate->clear(code);
        // The rows are rebuilt from the search result.
        reloadRows();
        break;
    }
}

void RestoreProgressPanel::updateCountsTimer() {
    // The hourly count report ends with the restore, and comes back when it is started again.
    bool wanted = !m_restore->isEnded();
    // m_countsTimer mirrors whether COUNTS_TIMER is set, so SetTimer and KillTimer run only on a
    // change; 3600000 ms is one hour.
    if (wanted == m_countsTimer)
        return;
    m_countsTimer = wanted;
    if (wanted)
        SetTimer(m_window, COUNTS_TIMER, 3600000, nullptr);
    else
        KillTimer(m_window, COUNTS_TIMER);
}

// Any text in the search box counts as an active search.
bool RestoreProgressPanel::searchActive() { return GetWindowTextLengthW(item(1104)) > 0; }

void RestoreProgressPanel::updateProgress() {
    RestoreModel& restore = *m_restore;
    // Until the totals are known, the counts line shows a placeholder and the bar keeps its
    // position.
    if (!restore.getTotalsKnown()) {
        SetDlgItemTextW(m_window, 1048, loadDialogString(104).c_str());
    } else {
        restore.updateRemainingMinutes();
        int32_t processed = restore.getProcessedCount(), total = restore.getTotalFileCount();
        uint64_t downloaded = restore.getDownloadedBytes(), size = restore.getTotalSize();
        if (size != 0)
            SendDlgItemMessageW(m_window, 1037, PBM_SETPOS, WPARAM(int(double(downloaded) / double(size) * 100)), 0);
        SetDlgItemTextW(m_window, 1048,
                        formatFileProgress(uint32_t(processed), uint32_t(total), loadDialogString(111), L"").c_str());
        std::wstring bytes = loadDialogString(187);
        std::wstring sizeTemplate = loadDialogString(144);
        replaceAll(bytes, L"%numbytes%", formatByteSize(downloaded, sizeTemplate, getAppLocale()));
        replaceAll(bytes, L"%totalbytes%", formatByteSize(size, sizeTemplate, getAppLocale()));
        SetDlgItemTextW(m_window, 1050, bytes.c_str());
    }
    int32_t state = restore.getState();
    // Only running states refresh the state text here, so the remaining time and the VSS dots
    // advance once per call.
    if (state == RUNNING || (state == VSS_RUNNING && restore.vssIncluded && restore.vssNeeded))
        updateStateText();
    updateTransferRows();
}

void RestoreProgressPanel::updateStateText() {
    RestoreModel& restore = *m_restore;
    // Hidden first and shown at the end only for states that keep icon true: VSS_INCOMPLETE and
    // the failure and error states, but not NOT_ENOUGH_SPACE or DESTINATION_MISSING, which get
    // text alone.
    ShowWindow(item(1067), SW_HIDE);
    int32_t state = restore.getState();
    std::wstring text;
    bool icon = true;
    switch (state) {
    case PENDING:
    case CANCELLED:
    case RESTARTING_ELEVATED:
    case RETRY_DECLINED:
        text = loadDialogString(107);
        icon = false;
        break;
    case RUNNING:
        text = restore.getTotalsKnown() ? formatTimeRemaining(uint32_t(restore.getRemainingMinutes()), L"")
                                        : loadDialogString(118);
        icon = false;
        break;
    case PAUSED:
        text = loadDialogString(108);
        icon = false;
        break;
    case VSS_RUNNING: {
        static const wchar_t* const kDots[] = {L"..", L"....", L"......"};
        // m_dots counts the calls and cycles through 2, 4 and 6 dots: calls 0 to 3 give .., ....,
        // ......, ..
        text = loadDialogString(301) + kDots[m_dots++ % 3];
        icon = false;
        break;
    }
    case VSS_INCOMPLETE:
        text = loadDialogString(302);
        break;
    case COMPLETED:
        text = formatMessage(loadDialogString(121), {loadDialogString(182)});
        icon = false;
        break;
    case COMPLETED_WITH_FAILURES:
        // The number shown is the count of files that loadAllFiles returns in this state.
        text = formatFailedFiles(uint32_t(restore.loadAllFiles()->size()), L"");
        break;
    case NETWORK_ERROR:
        text = loadDialogString(123);
        break;
    case AUTHENTICATION_FAILED:
        text = loadDialogString(124);
        break;
    case WRONG_PRIVATE_KEY:
    case PRIVATE_KEY_FAILED:
        text = loadDialogString(128);
        break;
    case DISK_FULL:
        text = loadDialogString(125);
        break;
    case DISK_MISSING:
        text = loadDialogString(126);
        break;
    case ACCESS_DENIED:
        text = loadDialogString(127);
        break;
    case DEFINITION_UNREADABLE:
        text = loadDialogString(143);
        break;
    case NOT_ENOUGH_SPACE:
        text = loadDialogString(148);
        icon = false;
        break;
    case DESTINATION_MISSING:
        text = loadDialogString(126);
        icon = false;
        break;
    default:
        icon = false;
        break;
    }
    SetDlgItemTextW(m_window, 1049, text.c_str());
    if (icon)
        ShowWindow(item(1067), SW_SHOW);
}

void RestoreProgressPanel::updateCancelButton() {
    SetDlgItemTextW(m_window, 1038, loadDialogString(m_restore->isEnded() ? 155 : 191).c_str());
}

void RestoreProgressPanel::updateStartPauseButton() {
    int32_t state = m_restore->getState();
    HWND button = item(1094);
    // Ended restores have no start button, except VSS_INCOMPLETE and COMPLETED_WITH_FAILURES,
    // which can run again.
    if (m_restore->isEnded() && state != VSS_INCOMPLETE && state != COMPLETED_WITH_FAILURES) {
        ShowWindow(button, SW_HIDE);
        return;
    }
    ShowWindow(button, SW_SHOW);
    unsigned text = 153;
    // The label is 106 for a halted or partly failed restore, 105 for the environment's active
    // restore, and 153 otherwise.
    if (m_restore->isHalted() || state == COMPLETED_WITH_FAILURES)
        text = 106;
    else if (m_environment->getActiveRestoreModel() == m_restore)
        text = 105;
    SetWindowTextW(button, loadDialogString(text).c_str());
}

void RestoreProgressPanel::onCancelOrRemove() {
    // An unfinished restore needs a yes (1) from the dialog; an ended one is removed at once.
    if (!m_restore->isEnded() && showRestoreDialog(m_environment, m_restore, 138, m_list->window(), false) != 1)
        return;
    // Cancels the restore, whose cancelled signal then removes this panel.
    m_environment->removeRestoreModel(m_restore);
}

void RestoreProgressPanel::onStartOrPause() {
    RestoreModel& restore = *m_restore;
    int32_t state = restore.getState();
    // Anything that is neither halted, pending nor COMPLETED_WITH_FAILURES is running, and is
    // paused.
    if (!restore.isHalted() && state != PENDING && state != COMPLETED_WITH_FAILURES) {
        restore.pause();
        return;
    }
    std::shared_ptr<RestoreModel> active = m_environment->getActiveRestoreModel();
    // Only one restore runs: another active one is paused, once the user agrees, before this one
    // starts.
    if (active && active != m_restore) {
        if (showRestoreDialog(m_environment, active, 152, m_list->window(), true) != 1)
            return;
        active->pause();
    }
    if (state == PENDING) {
        restore.start(false);
    } else if (state == COMPLETED_WITH_FAILURES) {
        restore.requeueFailedFiles();
        restore.start(true);
    } else {
        // With vssCompleted cleared, isVssRow, drawRow and showStateDialog no longer treat the VSS
        // step as done.
        if (state == VSS_INCOMPLETE)
            restore.vssCompleted = false;
        restore.resume();
    }
}

void RestoreProgressPanel::toggleDetails() {
    // detailsOpened comes before the resize, so the list closes any other open panel first;
    // closing emits nothing.
    m_detailsShown = !m_detailsShown;
    if (m_detailsShown)
        detailsOpened(this);
    for (int id : {1099, 1103, 1105, 1104})
        ShowWindow(item(id), m_detailsShown ? SW_SHOW : SW_HIDE);
    SetDlgItemTextW(m_window, 1096, loadDialogString(m_detailsShown ? 193 : 192).c_str());
    // Open: the panel ends 10 below the list view. Closed: it is cut 10 above control 1103, which
    // hides the search row and the list.
    int newHeight = m_detailsShown ? itemRect(1099).bottom + 10 : itemRect(1103).top - 10;
    RECT rect{};
    GetWindowRect(m_window, &rect);
    POINT topLeft{rect.left, rect.top};
    // The position is kept in the parent's client coordinates; only the height changes.
    if (HWND parent = GetParent(m_window))
        ScreenToClient(parent, &topLeft);
    MoveWindow(m_window, topLeft.x, topLeft.y, width(rect), newHeight, TRUE);
    if (m_detailsShown)
        updateTransferRows();
    resized(this);
}

void RestoreProgressPanel::layout(int w) {
    // m is the title's left margin, r the right edge of control 1103, and s the search label's
    // width. Below the minimum nothing moves: with m 10, r 200 and s 50, any w up to 370 returns.
    const int m = itemRect(1051).left;
    const int r = itemRect(1103).right;
    const int s = width(itemRect(1105));
    if (w <= s + 3 * m + 90 + r)
        return;
    auto place = [this](int id, int x, int y, int cx, int cy) { MoveWindow(item(id), x, y, cx, cy, TRUE); };
    RECT title = itemRect(1051), bar = itemRect(1037), link = itemRect(1049);
    // The title and the bar span the width with a margin on each side; the bar keeps the height
    // saved at construction.
    place(1051, title.left, title.top, w - 2 * m, heightOf(title));
    place(1037, bar.left, bar.top, w - 2 * m, m_progressBarHeight);
    place(1049, link.left, link.top, w - m - link.left, heightOf(link));
    RECT details = itemRect(1096), start = itemRect(1094), cancel = itemRect(1038);
    // The start and cancel buttons move to the right edge only when all three buttons and four
    // margins fit.
    if (width(details) + width(start) + width(cancel) + 4 * m <= w) {
        place(1038, w - width(cancel) - m, cancel.top, width(cancel), heightOf(cancel));
        place(1094, w - 2 * m - width(start) - width(cancel), start.top, width(start), heightOf(start));
    }
    RECT label = itemRect(1105), edit = itemRect(1104);
    // Wide: the label follows 1103 at its original offset and the edit fills the rest. Narrow: the
    // edit is 90 wide at the right, with the label just before it.
    if (w >= 2 * m + 90 + m_searchLabelOffset + s + r) {
        place(1105, r + m_searchLabelOffset, label.top, s, heightOf(label));
        int left = s + r + m + m_searchLabelOffset;
        place(1104, left, edit.top, w - m - left, heightOf(edit));
    } else {
        place(1104, w - m - 90, edit.top, 90, heightOf(edit));
        place(1105, w - 2 * m - 90 - s, label.top, s, heightOf(label));
    }
    RECT list = itemRect(1099);
    int listWidth = itemRect(1104).right - list.left;
    place(1099, list.left, list.top, listWidth, heightOf(list));
    // The path column takes what the list width leaves after 190, so a 600-wide list gives 410.
    // drawRow reuses m_pathColumnWidth, so its cells match these columns.
    m_pathColumnWidth = listWidth - 190;
    const int columns[] = {70, 25, m_pathColumnWidth, 70};
    for (int column = 0; column < 4; ++column)
        SendDlgItemMessageW(m_window, 1099, LVM_SETCOLUMNWIDTH, WPARAM(column), columns[column]);
    for (int id : {1052, 1053}) {
        // Both separators get the list's width at 1 pixel high.
        RECT line = itemRect(id);
        place(id, line.left, line.top, listWidth, 1);
    }
    InvalidateRect(m_window, nullptr, TRUE);
}

int RestoreProgressPanel::transferRowCount() {
    // m_transferLock guards both m_transfers and m_transferRows.
    std::lock_guard<std::mutex> lock(m_transferLock);
    return m_transferRows;
}

void RestoreProgressPanel::updateRowCount() {
    int rows;
    {
        std::lock_guard<std::mutex> lock(m_transferLock);
        m_transfers.clear();
        m_restore->getFilesInTransfer(m_transfers);
        // Transfer rows come first and count only for a restore that has not ended and has no
        // active search; the item count is the history entries plus those rows.
        m_transferRows = m_restore->isEnded() || searchActive() ? 0 : int(m_transfers.size());
        rows = m_transferRows;
    }
    SendDlgItemMessageW(m_window, 1099, LVM_SETITEMCOUNT, WPARAM(m_history->getEntryCount() + uint32_t(rows)), 0);
}

void RestoreProgressPanel::updateTransferRows() {
    if (!m_detailsShown)
        return;
    HWND listView = item(1099);
    // Halted or searching: the old transfer rows are removed by deleting item 0 repeatedly, then
    // the count falls back to the history alone.
    if (m_restore->isHalted() || searchActive()) {
        int rows;
        {
            std::lock_guard<std::mutex> lock(m_transferLock);
            rows = m_transferRows;
            m_transferRows = 0;
        }
        for (int i = 0; i < rows; ++i)
            SendMessageW(listView, LVM_DELETEITEM, 0, 0);
        SendMessageW(listView, LVM_SETITEMCOUNT, WPARAM(m_history->getEntryCount()), 0);
        return;
    }
    int before, after;
    {
        std::lock_guard<std::mutex> lock(m_transferLock);
        before = m_transferRows;
        m_transfers.clear();
        m_restore->getFilesInTransfer(m_transfers);
        m_transferRows = m_restore->isEnded() ? 0 : int(m_transfers.size());
        after = m_transferRows;
    }
    // A changed count rebuilds the rows at the top. An unchanged count only redraws the transfer
    // rows when one of them is scrolled into view.
    if (after != before) {
        for (int i = 0; i < before; ++i)
            SendMessageW(listView, LVM_DELETEITEM, 0, 0);
        for (int i = 0; i < after; ++i) {
            LVITEMW row{};
            row.iItem = i;
            SendMessageW(listView, LVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&row));
        }
        SendMessageW(listView, LVM_SETITEMCOUNT, WPARAM(uint32_t(after) + m_history->getEntryCount()), 0);
    } else if (SendMessageW(listView, LVM_GETTOPINDEX, 0, 0) < after) {
        SendMessageW(listView, LVM_REDRAWITEMS, 0, after);
    }
}

void RestoreProgressPanel::insertHistoryRow() {
    // Several files may have been added since the last refresh: the rows follow the history's count.
    SendDlgItemMessageW(m_window, 1099, LVM_SETITEMCOUNT,
                        WPARAM(m_history->getEntryCount() + uint32_t(transferRowCount())), 0);
}

void RestoreProgressPanel::reloadRows() {
    // A finished search rebuilds everything: all rows go, then the counts and the transfer rows
    // are read again.
    SendDlgItemMessageW(m_window, 1099, LVM_DELETEALLITEMS, 0, 0);
    updateRowCount();
    updateTransferRows();
}

void RestoreProgressPanel::search() {
    // At most 259 characters of the search text are used.
    wchar_t text[260] = L"";
    GetDlgItemTextW(m_window, 1104, text, 260);
    m_history->search(text);
}

std::wstring RestoreProgressPanel::localPathOf(RestoreFile& file) {
    // A stored local path wins, minus its long-path prefix; otherwise the model works the path
    // out.
    if (!file.localPath.empty())
        return withoutLongPathPrefix(file.localPath);
    return m_restore->localPathFor(file, true);
}

bool RestoreProgressPanel::isVssRow(int row) {
    // True only for row 0, with no transfer rows, when VSS was included, needed and completed.
    // drawRow repeats this test inline because it already holds m_transferLock, which
    // transferRowCount would take again.
    return row == 0 && transferRowCount() == 0 && m_restore->vssIncluded && m_restore->vssNeeded &&
           m_restore->vssCompleted;
}

void RestoreProgressPanel::drawRow(const DRAWITEMSTRUCT& drawn) {
    auto dc = static_cast<HDC>(drawn.hDC);
    const int row = int(drawn.itemID);
    const RECT& rect = drawn.rcItem;
    // Each owner-drawn row is first cleared to the window colour, so a row that returns early
    // stays blank.
    FillRect(dc, &rect, GetSysColorBrush(COLOR_WINDOW));
    SetTextColor(dc, GetSysColor(COLOR_WINDOWTEXT));
    SetBkMode(dc, TRANSPARENT);
    RECT cells[4];
    const int widths[] = {70, 25, m_pathColumnWidth, 70};
    // The cells use the column widths set in layout(), inset 3 pixels at the sides and 2 at top
    // and bottom. Example: with rect.left 0, the first two cells run 3–67 and 73–92.
    for (int x = rect.left, column = 0; column < 4; x += widths[column], ++column)
        cells[column] = RECT{x + 3, rect.top + 2, x + widths[column] - 3, rect.bottom - 2};
    const std::wstring sizeTemplate = loadDialogString(144);
    auto drawText = [dc](const std::wstring& text, RECT cell, UINT format) {
        DrawTextW(dc, text.c_str(), -1, &cell, format);
    };

    std::lock_guard<std::mutex> lock(m_transferLock);
    // Transfer rows are keyed in m_transfers by their row index; a missing key leaves the row
    // blank.
    if (row < m_transferRows && !m_restore->isHalted() && !searchActive()) {
        auto entry = m_transfers.find(row);
        if (entry == m_transfers.end())
            return;
        RestoreFile& file = entry->second.first;
        uint64_t received = entry->second.second;
        // The progress icon in tenths of the file, then the transfer icon, the path and the bytes
        // received so far.
        m_progressIcons[size_t(progressIconIndex(received, file.size))]->paint(dc, cells[0]);
        m_transferIcon->paint(dc, cells[1]);
        drawText(localPathOf(file), cells[2], DT_PATH_ELLIPSIS);
        drawText(formatByteSize(received, sizeTemplate, getAppLocale()), cells[3], DT_RIGHT);
        return;
    }
    // History rows come after the transfer rows, so row − m_transferRows is the history index.
    RestoreFile file = m_history->getEntry(uint32_t(row - m_transferRows));
    bool vss = row == 0 && m_transferRows == 0 && m_restore->vssIncluded && m_restore->vssNeeded &&
               m_restore->vssCompleted;
    drawText(finishTimeText(file.finishTime), cells[0], DT_LEFT);
    // The VSS row gets its own text colours and shows the model's path, with no size.
    if (vss) {
        SetTextColor(dc, RGB(0, 128, 255));
        SetBkColor(dc, RGB(100, 100, 100));
    }
    (restoredOrSkipped(file.lastError, vss) ? m_restoredIcon : m_failedIcon)->paint(dc, cells[1]);
    if (vss) {
        drawText(file.path, cells[2], DT_PATH_ELLIPSIS);
        return;
    }
    drawText(localPathOf(file), cells[2], DT_PATH_ELLIPSIS);
    drawText(formatByteSize(file.size, sizeTemplate, getAppLocale()), cells[3], DT_RIGHT);
}

LRESULT RestoreProgressPanel::listViewProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    auto* panel = reinterpret_cast<RestoreProgressPanel*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (!panel)
        return DefWindowProcW(hwnd, message, wParam, lParam);
    // The previous procedure is copied before the handler runs, and every message is passed on
    // afterwards so the list view keeps its own behaviour.
    WNDPROC previous = panel->m_listViewPrevious;
    panel->handleListViewMessage(message, wParam, lParam);
    return CallWindowProcW(previous, hwnd, message, wParam, lParam);
}

void RestoreProgressPanel::handleListViewMessage(UINT message, WPARAM wParam, LPARAM lParam) {
    if (!m_restore)
        return;
    // The context menu's command arrives here, sent to the list view that owned the menu.
    if (message == WM_COMMAND && LOWORD(wParam) == kShowInExplorer) {
        showInExplorer();
        return;
    }
    if (message != WM_LBUTTONDOWN && message != WM_LBUTTONDBLCLK && message != WM_RBUTTONDOWN)
        return;
    LVHITTESTINFO hit{};
    // Client coordinates from lParam, read as signed so that points left of or above the view stay
    // negative.
    hit.pt = POINT{short(LOWORD(lParam)), short(HIWORD(lParam))};
    int row = int(SendMessageW(item(1099), LVM_HITTEST, 0, reinterpret_cast<LPARAM>(&hit)));
    if (row < 0)
        return;
    // Any click on the VSS row opens its summary, passing whether the state differs from
    // VSS_INCOMPLETE.
    if (isVssRow(row)) {
        guarded([&] {
            showVssRestoreSummaryDialog(m_environment, m_restore, m_list->window(),
                                        m_restore->getState() != VSS_INCOMPLETE);
        });
        return;
    }
    // Single left clicks and transfer rows do nothing; the history row is remembered for the
    // double-click or the menu command.
    if (message == WM_LBUTTONDOWN || row < transferRowCount())
        return;
    m_selectedHistoryRow = row - transferRowCount();
    if (message == WM_LBUTTONDBLCLK) {
        showInExplorer();
        return;
    }
    HMENU menu = CreatePopupMenu();
    AppendMenuW(menu, MF_STRING, kShowInExplorer, loadDialogString(194).c_str());
    POINT at = hit.pt;
    ClientToScreen(item(1099), &at);
    // TrackPopupMenu returns once the menu closes; a chosen item comes back as WM_COMMAND to the
    // list view.
    TrackPopupMenu(menu, 0, at.x, at.y, 0, item(1099), nullptr);
    DestroyMenu(menu);
}

void RestoreProgressPanel::showInExplorer() {
    RestoreFile entry = m_history->getEntry(uint32_t(m_selectedHistoryRow));
    // Empty paths, and paths the shell cannot parse, open nothing.
    if (entry.path.empty())
        return;
    PIDLIST_ABSOLUTE shown = ILCreateFromPathW(localPathOf(entry).c_str());
    if (!shown)
        return;
    SHOpenFolderAndSelectItems(shown, 0, nullptr, 0);
    ILFree(shown);
}

void RestoreProgressPanel::afterDialog() {
    if (m_removeAfterDialog) {
        // The CANCELLED handling that handleEvent deferred is posted again instead of run here,
        // because this still runs inside guarded()'s caller, which would otherwise return into a
        // deleted panel.
        m_removeAfterDialog = false;
        PostMessageW(m_window, WM_USER, MAKEWPARAM(0, CANCELLED), 0);
    }
}

template <class Show>
void RestoreProgressPanel::guarded(Show show) {
    // A second request while a dialog of this panel is open is dropped.
    if (!m_dialogGuard.try_lock())
        return;
    show();
    m_dialogGuard.unlock();
    // afterDialog runs after the unlock, so the reposted removal finds no dialog open.
    afterDialog();
}

void RestoreProgressPanel::offerRetry(int messageId) {
    guarded([&] {
        if (showRestoreDialog(m_environment, m_restore, messageId, m_list->window(), false) == 1)
            m_restore->start(true);
    });
}

void RestoreProgressPanel::showDiskMessage(int messageId, OxbraeErrorCode error) {
    std::wstring root;
    // The first file that failed with this error gives the drive root for %drive%; if there is
    // none, the root stays empty.
    for (RestoreFile& file : *m_restore->loadAllFiles()) {
        if (file.lastError == error) {
            root = FileSystemHelper::getRootPath(m_restore->localPathFor(file, true));
            break;
        }
    }
    std::wstring text = loadDialogString(unsigned(messageId));
    replaceAll(text, L"%drive%", root);
    guarded([&] {
        if (showRestoreMessageDialog(m_environment, m_restore, text, m_list->window()) == 1)
            m_restore->start(true);
    });
}

void RestoreProgressPanel::showStateDialog() {
    RestoreModel& restore = *m_restore;
    HWND parent = m_list->window();
    bool vssDone = restore.vssIncluded && restore.vssNeeded && restore.vssCompleted;
    switch (restore.getState()) {
    // Each failed or unfinished state opens its own dialog. COMPLETED opens a web page instead,
    // and other states do nothing.
    case VSS_INCOMPLETE:
        // Shows the VSS summary once that step completed; otherwise a retry is offered.
        if (vssDone)
            guarded([&] { showVssRestoreSummaryDialog(m_environment, m_restore, parent, false); });
        else
            offerRetry(158);
        break;
    case COMPLETED:
        openBackupProductPage();
        break;
    case COMPLETED_WITH_FAILURES:
        // A partial failure shows the error summary only once expansion completed; before that, a
        // retry is offered.
        if (restore.expansionCompleted)
            guarded([&] { showSummaryErrorDialog(m_environment, m_restore, parent); });
        else
            offerRetry(158);
        break;
    case NETWORK_ERROR:
        offerRetry(130);
        break;
    case AUTHENTICATION_FAILED:
        guarded([&] { showErrorPasswordDialog(m_environment, m_restore, parent); });
        break;
    case WRONG_PRIVATE_KEY:
        guarded([&] {
            if (showErrorKeyDialog(m_environment, m_restore, parent) == 1) {
                m_restore->requeueFailedFiles();
                m_restore->start(true);
            }
        });
        break;
    case DISK_FULL:
        showDiskMessage(129, OxbraeErrorCode::DISK_FULL);
        break;
    case DISK_MISSING:
        showDiskMessage(132, OxbraeErrorCode::DISK_MISSING);
        break;
    case ACCESS_DENIED:
        guarded([&] { restartElevated(); });
        break;
    case DEFINITION_UNREADABLE:
        guarded([&] { showRestoreDialog(m_environment, m_restore, 161, parent, false); });
        break;
    case PRIVATE_KEY_FAILED:
        guarded([&] { showPrivateKeySummaryErrorDialog(m_environment, m_restore, parent); });
        break;
    case NOT_ENOUGH_SPACE:
    case DESTINATION_MISSING:
        guarded([&] {
            INT_PTR result = showDiskIssuesDialog(m_restore, parent, 1);
            // Continuing or resolving marks the restore ready to download and starts it afresh
            // with start(false).
            if (result == DISK_ISSUES_CONTINUE || result == DISK_ISSUES_RESOLVED) {
                m_restore->readyToDownload = true;
                m_restore->start(false);
            }
        });
        break;
    }
}

void RestoreProgressPanel::restartElevated() {
    if (showRestoreDialog(m_environment, m_restore, 133, m_list->window(), false) != 1)
        return;
    // The state and the environment learn of the restart before the elevated copy starts.
    m_restore->setState(RESTARTING_ELEVATED);
    m_environment->restartRequested();
    std::wstring program = programPath();
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    info.fMask = SEE_MASK_NOCLOSEPROCESS;
    // runas asks for elevation. The copy gets /elevate, and on success this process quits.
    info.lpVerb = L"runas";
    info.lpFile = program.c_str();
    info.lpParameters = L"/elevate";
    info.nShow = SW_SHOWNORMAL;
    // Refused (the user declined the prompt): the restore stays waiting for a restart.
    if (!ShellExecuteExW(&info))
        return;
    if (info.hProcess)
        CloseHandle(info.hProcess);
    m_environment->quit();
}

void RestoreProgressPanel::openBackupProductPage() {
    auto partner = m_restore->getPartner().lock();
    // The partner may be gone; only a live partner with id −1 picks the first string.
    std::wstring address = loadDialogString(partner && partner->partnerId == -1 ? 140 : 141);
    ShellExecuteW(m_window, L"open", address.c_str(), nullptr, nullptr, SW_SHOW);
}

void RestoreProgressPanel::sendFinalReport() {
    // The hourly timer stops for good, even for a restore that has already ended.
    KillTimer(m_window, COUNTS_TIMER);
    m_countsTimer = false;
    if (!m_restore || m_restore->isEnded())
        return;
    // The adapter's job keeps the model until the report is sent, and the adapter outlives its jobs.
    m_restore->reportFileCounts();
}

}  // namespace Ulvo
