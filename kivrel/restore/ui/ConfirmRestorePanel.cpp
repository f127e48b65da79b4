/*
 * Runs the confirm page. Activating the page takes the restore currently selected in the user
 * model, subscribes to its totals and fills the labels. Finish first checks for disk issues. A
 * restore whose kind is non-zero gets its hand-over message posted at once; any other restore is
 * reported "in_progress" through the account adapter, and the page waits for the adapter's status
 * signals. Those signals arrive on the adapter's thread and only post WM_USER messages with the
 * event in the high word. onUserMessage then, on the UI thread, hands the restore to the
 * environment model and presses Finish, or shows a message. m_finishing keeps the hand-over from
 * happening twice.
 */
#include "kivrel/restore/ui/ConfirmRestorePanel.h"

#include "kivrel/restore/lib/AccountAdapter.h"
#include "kivrel/restore/lib/ResourcesHelper.h"
#include "kivrel/restore/models/EnvironmentModel.h"
#include "kivrel/restore/models/RestoreModel.h"
#include "kivrel/restore/models/UserModel.h"
#include "kivrel/restore/ui/BrandedDialog.h"
#include "kivrel/restore/ui/DiskIssuesDialog.h"
#include "kivrel/restore/ui/NewRestorePanel.h"
#include "kivrel/restore/ui/RestoreSummary.h"
#include "platform/user32/controls.h"
#include "platform/user32/message.h"
#include "platform/user32/window.h"

namespace Ulvo {

namespace {

// The message of a failed status report.
unsigned statusFailureMessage(LPARAM code) {
    // Maps the failure code to a dialog string id. Any code not listed falls back to 1494, the
    // same message onUserMessage shows for a completion it cannot match.
    switch (uint32_t(code)) {
    case 0x80000007:
        return 157;
    case 0x80000021:
        return 162;
    case 0x80000024:
        return 160;
    default:
        return 1494;
    }
}

}  // namespace

// Both connections are dropped under the lock, because the adapter's thread (through a slot) and
// the UI thread (through the destructor or a new listening) can both call this; disconnecting a
// connection that is already disconnected does nothing.
void ConfirmRestorePanel::StatusListening::stop() {
    std::lock_guard<std::mutex> guard(lock);
    reported.disconnect();
    failed.disconnect();
}

ConfirmRestorePanel::ConfirmRestorePanel(int index, std::shared_ptr<EnvironmentModel> environment,
                                         std::shared_ptr<UserModel> user)
    : WizardPanel(index, 145), m_environment(std::move(environment)), m_user(std::move(user)) {}

// Drops the totals connections and the status slots, so neither the restore nor the adapter calls
// back for this panel once it is gone.
ConfirmRestorePanel::~ConfirmRestorePanel() {
    disconnectSignals();
    stopStatusListening();
}

void ConfirmRestorePanel::disconnectSignals() { dropAll(m_restoreConnections); }

void ConfirmRestorePanel::stopStatusListening() {
    if (m_status) m_status->stop();
}

// Without a restore the labels keep whatever they showed. An empty destination shows string 150
// instead, and overwriteExisting picks string 184 or 185.
void ConfirmRestorePanel::fillPage() {
    if (!m_restore) return;
    SetDlgItemTextW(m_window, 1044, m_restore->getRestoreName().c_str());
    SetDlgItemTextW(m_window, 1040, m_restore->creationDateText(getAppLocale(), true, std::wstring()).c_str());
    const std::wstring destination = m_restore->getDestination();
    SetDlgItemTextW(m_window, 1021, destination.empty() ? loadDialogString(150).c_str() : destination.c_str());
    SetDlgItemTextW(m_window, 1022, loadDialogString(m_restore->overwriteExisting ? 184 : 185).c_str());
    SetDlgItemTextW(m_window, 1041, m_restore->getMachineName().c_str());
    showRestoreSummary(m_restore, m_window);
}

void ConfirmRestorePanel::onSetActive() {
    setButtons(PSWIZB_BACK | PSWIZB_FINISH);
    std::shared_ptr<RestoreModel> restore = selectedRestoreOf(m_user);
    // Reconnects only when the selection changed, so activating the page again for the same
    // restore does not pile up duplicate totals connections.
    if (restore != m_restore) {
        disconnectSignals();
        m_restore = restore;
        if (m_restore) listen(m_restore->totalsChanged, EVENT_PARTNERS_OR_TOTALS, m_restoreConnections);
    }
    fillPage();
}

bool ConfirmRestorePanel::checkDiskIssues() {
    // Returns false only when the user chose to change location, in which case the wizard has
    // already moved to the options page. Cancelling or resolving the issues counts as going on.
    if (!g_diskIssuesFound) return true;
    switch (showDiskIssuesDialog(m_restore, m_window, 0)) {
    case DISK_ISSUES_CHANGE_LOCATION:
        goToPage(PAGE_OPTIONS);
        return false;
    case DISK_ISSUES_CONTINUE:
        // Remembers the acceptance, so onWizardNext does not show the dialog again.
        g_diskIssuesAccepted = true;
        return true;
    default:
        return true;
    }
}

void ConfirmRestorePanel::listenForStatus() {
    // Without an account adapter no status slot is connected, and the page stays busy until some
    // other message arrives.
    auto adapter = std::dynamic_pointer_cast<AccountAdapter>(m_restore->getVossicAdapter());
    if (!adapter) return;
    stopStatusListening();
    m_status = std::make_shared<StatusListening>();
    // The slots run on the adapter's thread: they read the models through their locks and only post.
    const HWND page = m_window;
    const std::weak_ptr<UserModel> user = m_user;
    // The slots hold only weak pointers, so they keep neither the user model nor this listening
    // alive. They also capture the page's window handle rather than the panel itself.
    std::weak_ptr<StatusListening> status = m_status;
    // Returns false only when the user model is gone, and then the slot posts nothing. It stops
    // the listening only when the id is that of the selected restore, but it returns true for any
    // other id too, and the message is still posted.
    auto forSelected = [user, status](unsigned long id) {
        auto who = user.lock();
        if (!who) return false;
        auto selected = selectedRestoreOf(who);
        if (selected && static_cast<unsigned long>(selected->getRestoreId()) == id)
            if (auto listening = status.lock()) listening->stop();
        return true;
    };
    // The lock is held while both slots are connected. A slot that fires at once and calls stop
    // therefore waits until both connections are stored, instead of disconnecting empty
    // connections and leaving the new ones live.
    std::lock_guard<std::mutex> guard(m_status->lock);
    m_status->reported = adapter->restoreStatusUpdated.connect([page, forSelected](unsigned long id, std::string text) {
        if (text == "in_progress" && forSelected(id))
            PostMessageW(page, WM_USER, WPARAM(EVENT_AUTH_FAILED_OR_STATUS_DONE) << 16, LPARAM(id));
    });
    m_status->failed = adapter->restoreStatusFailed.connect(
        [page, forSelected](unsigned long id, std::string text, OxbraeErrorCode code) {
            if (text == "in_progress" && forSelected(id))
                PostMessageW(page, WM_USER, WPARAM(EVENT_STATUS_FAILED) << 16, LPARAM(uint32_t(code)));
        });
}

void ConfirmRestorePanel::onWizardNext() {
    // A hand-over already under way ignores further presses.
    if (m_finishing) return;
    if (!g_diskIssuesAccepted && !checkDiskIssues()) {
        stay();
        return;
    }
    // Busy with Finish disabled until a status message gives the buttons back.
    setBusy(true);
    setButtons(PSWIZB_DISABLEDFINISH);
    m_restore = selectedRestoreOf(m_user);
    if (!m_restore) {
        stay();
        return;
    }
    if (m_restore->kind() != 0) {
        // The restore's own id is posted, so it goes through the same hand-over path as one the
        // service accepted.
        postEvent(EVENT_AUTH_FAILED_OR_STATUS_DONE, m_restore->getRestoreId());
    } else {
        // Exactly one of the confirmation and the expansion's end adds the system-state placeholder.
        if (m_restore->confirmExpansion()) m_restore->addVssRestoreDummyFile();
        // Listening starts before the report, so an answer that comes back quickly is not missed.
        listenForStatus();
        m_restore->reportStatus("in_progress");
    }
    // Next itself never leaves the page; the posted Finish press or goToPage does.
    stay();
}

INT_PTR ConfirmRestorePanel::onUserMessage(WPARAM wParam, LPARAM lParam) {
    switch (HIWORD(wParam)) {
    case EVENT_PARTNERS_OR_TOTALS:
        showRestoreSummary(m_restore, m_window);
        break;
    case EVENT_AUTH_FAILED_OR_STATUS_DONE: {
        std::shared_ptr<RestoreModel> selected = selectedRestoreOf(m_user);
        // After the first hand-over m_finishing is set, so a second completion message for the
        // same id falls through to message 1494.
        if (selected && lParam == selected->getRestoreId() && !m_finishing) {
            m_finishing = true;
            setBusy(false);
            setButtons(PSWIZB_BACK | PSWIZB_FINISH);
            m_environment->addRestoreModel(selected);
            // Posted rather than sent, so this message handler returns before the sheet processes
            // the Finish press.
            PostMessageW(sheet(), PSM_PRESSBUTTON, PSBTN_FINISH, 0);
        } else {
            showMessage(1494);
        }
        break;
    }
    case EVENT_STATUS_FAILED:
        // The buttons come back so the user can try again or go back.
        showMessage(statusFailureMessage(lParam));
        setBusy(false);
        setButtons(PSWIZB_BACK | PSWIZB_FINISH);
        break;
    default:
        break;
    }
    return 0;
}

void ConfirmRestorePanel::onWizardBack() {
    // Without the service's own key the restore came through the private-key page.
    if (m_restore && needsPrivateKey(m_restore->getEncryptionType(true))) return;
    // Any other restore goes back to the options page instead of the page before.
    goToPage(PAGE_OPTIONS);
    stay();
}

void ConfirmRestorePanel::onQueryCancel() { m_user->cancel(); }

// Control 1080 reruns the disk check and redraws the summary. The check's result is ignored here,
// so choosing to change location still moves to the options page.
INT_PTR ConfirmRestorePanel::onCommand(WPARAM wParam, LPARAM) {
    if (LOWORD(wParam) == 1080 && HIWORD(wParam) == BN_CLICKED) {
        checkDiskIssues();
        showRestoreSummary(m_restore, m_window);
    }
    return 0;
}

}  // namespace Ulvo
