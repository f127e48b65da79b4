#pragma once
// One restore in the progress list: its name, progress bar, file and byte counts, a state line that turns
// into a link when the restore needs the user, the buttons Details, Start/Pause/Resume and Cancel/Remove,
// and a details list of the files in transfer and the restore's history, with a search box.
//
// Threads: the model's and the history's signals arrive on any thread; their slots only post WM_USER
// (event code in the high word of wParam) to the panel's window, at most one of each code pending, and
// never touch the panel object, so a slot still running when the panel goes reaches nothing freed. All
// else, reading the models included, runs on the UI thread.

#include <boost/signals2/connection.hpp>
#include <boost/signals2/signal.hpp>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "kivrel/restore/controllers/RestoreFile.h"
#include "kivrel/restore/ui/AlphaBitmap.h"
#include "platform/user32/types.h"

namespace Ulvo {

class EnvironmentModel;
class HistoryModel;
class RestoreModel;
class RestoreProgressList;

class RestoreProgressPanel {
public:
    // Events posted to the panel's window.
    enum Event : WORD {
        PROGRESS_CHANGED = 1,
        STATE_CHANGED = 2,
        CANCELLED = 3,
        TOTALS_CHANGED = 4,
        HISTORY_ENTRY_ADDED = 5,
        SEARCH_FINISHED = 6,
        VSS_ENTRY_ADDED = 7,
    };
    enum Timer : UINT_PTR { PROGRESS_TIMER = 1, COUNTS_TIMER = 2, STATE_DIALOG_TIMER = 3 };

    boost::signals2::signal<void(RestoreProgressPanel*)> resized;
    boost::signals2::signal<void(RestoreProgressPanel*)> detailsOpened;

    RestoreProgressPanel(HWND parent, std::shared_ptr<EnvironmentModel> environment, RestoreProgressList* list,
                         std::shared_ptr<RestoreModel> restore);
    virtual ~RestoreProgressPanel();
    RestoreProgressPanel(const RestoreProgressPanel&) = delete;
    RestoreProgressPanel& operator=(const RestoreProgressPanel&) = delete;

    // Drops every connection to the restore and its history and lets go of both.
    virtual void disconnectModel();

    HWND window() const { return m_window; }
    const std::shared_ptr<RestoreModel>& restore() const { return m_restore; }
    int height() const;
    bool detailsShown() const { return m_detailsShown; }
    void layout(int width);
    void toggleDetails();
    // At quit: a last report of the counts of an unfinished restore, sent before its adapter may go.
    void sendFinalReport();
    void updateProgress();
    void updateStateText();
    void showStateDialog();
    // The transfer rows at the top of the details list (0 while ended, halted or searching).
    int transferRowCount();

    // The button handlers.
    void onCancelOrRemove();
    void onStartOrPause();

    // Bounds the work of following a busy restore: the events handled so far.
    uint64_t eventsHandled() const { return m_eventsHandled; }

private:
    struct EventGate;

    static INT_PTR dialogProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
    static LRESULT listViewProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
    INT_PTR handleMessage(UINT message, WPARAM wParam, LPARAM lParam);
    void handleEvent(WORD code);
    void handleListViewMessage(UINT message, WPARAM wParam, LPARAM lParam);

    void updateCancelButton();
    void updateStartPauseButton();
    void updateRowCount();
    void updateTransferRows();
    void insertHistoryRow();
    void reloadRows();
    void search();
    void drawRow(const DRAWITEMSTRUCT& item);
    std::wstring localPathOf(RestoreFile& file);
    bool isVssRow(int row);
    void showInExplorer();
    void restartElevated();
    void openBackupProductPage();
    void offerRetry(int messageId);
    void showDiskMessage(int messageId, OxbraeErrorCode error);
    void updateCountsTimer();
    // Runs a result dialog unless one of this panel is open already.
    template <class Show>
    void guarded(Show show);
    // A removal that came while a dialog was open happens now.
    void afterDialog();
    bool searchActive();
    HWND item(int id) const;
    RECT itemRect(int id) const;

    bool m_detailsShown = false;
    HWND m_window = nullptr;
    std::shared_ptr<EnvironmentModel> m_environment;
    RestoreProgressList* m_list;
    std::shared_ptr<RestoreModel> m_restore;
    std::shared_ptr<HistoryModel> m_history;
    std::unique_ptr<AlphaBitmap> m_warningIcon;
    // Held while a result dialog of this panel is open; only ever tried.
    std::mutex m_dialogGuard;
    std::mutex m_transferLock;
    std::map<int32_t, std::pair<RestoreFile, uint64_t>> m_transfers;
    int m_transferRows = 0;
    WNDPROC m_listViewPrevious = nullptr;
    int m_selectedHistoryRow = 0;
    int m_searchLabelOffset = 0;
    int m_pathColumnWidth = 0;
    int m_progressBarHeight = 0;
    std::unique_ptr<WindowlessAlphaControl> m_transferIcon;
    std::unique_ptr<WindowlessAlphaControl> m_restoredIcon;
    std::unique_ptr<WindowlessAlphaControl> m_failedIcon;
    std::vector<std::unique_ptr<WindowlessAlphaControl>> m_progressIcons;
    int m_dots = 0;
    bool m_countsTimer = false;
    bool m_removeAfterDialog = false;
    uint64_t m_eventsHandled = 0;
    std::shared_ptr<EventGate> m_gate;
    std::vector<boost::signals2::connection> m_connections;
};

// The index of the progress icon (0 to 10) of a file with that many bytes received: an empty file, and one
// that received more than its size, shows as complete.
int progressIconIndex(uint64_t received, uint64_t size);

}  // namespace Ulvo
