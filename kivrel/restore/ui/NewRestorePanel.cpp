/*
 * Drives the restore wizard's options page. On activation it binds to the user's selected restore,
 * listens to that restore's totals signal and lays out the destination, overwrite and system-state
 * controls from the restore's state. Button clicks and posted events (browse, fall back to the
 * original location, refresh) write the choices straight into the RestoreModel and redraw the
 * summary. The disk-issue globals are reset whenever a different restore is bound. Next checks the
 * new location, asks about disk issues unless they were already accepted, then picks the next page
 * by the restore's encryption type.
 */
#include "kivrel/restore/ui/NewRestorePanel.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <cstring>

#include "kivrel/restore/lib/ResourcesHelper.h"
#include "kivrel/restore/models/PartnerModel.h"
#include "kivrel/restore/models/RestoreModel.h"
#include "kivrel/restore/models/RestoreState.h"
#include "kivrel/restore/models/UserModel.h"
#include "kivrel/restore/ui/BrandedDialog.h"
#include "kivrel/restore/ui/DiskIssuesDialog.h"
#include "kivrel/restore/ui/FolderPicker.h"
#include "kivrel/restore/ui/RestoreSummary.h"
#include "kivrel/restore/models/LocalRequests.h"
#include "platform/find_file.h"
#include "platform/user32/controls.h"
#include "platform/user32/message.h"
#include "platform/user32/window.h"
#include "quarnel/string.h"

namespace Ulvo {

namespace {

// Control ids of the page. The location buttons are clicked through BM_CLICK, so a choice made by
// the code runs the same onCommand path as the user's own click.
constexpr int kOriginal = 1001, kNewLocation = 1002, kFolder = 1003, kBrowse = 1004, kOverwrite = 1074,
              kSystemState = 1075, kWarning = 1080;

// The question of a restore (template 151, Yes and No), with the restore's name for "%s".
class RestoreQuestion : public BrandedDialog {
public:
    RestoreQuestion(std::wstring text) : m_text(std::move(text)) {}
    void onInitDialog(HWND dialog) override {
        BrandedDialog::onInitDialog(dialog);
        SetDlgItemTextW(dialog, 1059, m_text.c_str());
    }

private:
    std::wstring m_text;
};

// Only the first "%s" is replaced, and the text is cut to 4,095 characters. The last argument to
// show makes this a Yes/No question. Only a result of 1 counts as yes, so closing the dialog any
// other way means no.
bool askYes(const std::shared_ptr<RestoreModel>& restore, unsigned stringId, HWND parent) {
    std::wstring text = loadDialogString(stringId);
    const size_t at = text.find(L"%s");
    if (at != std::wstring::npos) text.replace(at, 2, restore->getDisplayName());
    return BrandedDialog::show(new RestoreQuestion(text.substr(0, 4095)), 151, parent, 1) == 1;
}

// Takes the bitness from the kernel's machine name. A name containing "64", such as x86_64 or
// aarch64, gives 64; any other, such as i686, gives 32. When uname fails, 64 is assumed, which
// equals m_programBits, so no bitness question follows.
int systemBits() {
    struct utsname name {};
    if (uname(&name) != 0) return 64;
    return std::strstr(name.machine, "64") ? 64 : 32;
}

std::wstring hostName() {
    char name[256] = "";
    // One byte of the zeroed buffer is held back so the name stays terminated. A failure gives an
    // empty name, which never equals a non-empty machine name, so the other-machine question is
    // then asked.
    if (gethostname(name, sizeof name - 1) != 0) return std::wstring();
    return Quarnel::toUtf16(name);
}

// A new location is usable when it names a folder or nothing yet.
bool usableLocation(const std::wstring& path) {
    // Example: a path that does not exist yet finds nothing and passes, an existing folder passes,
    // and an existing file fails.
    if (path.empty()) return false;
    WIN32_FIND_DATAW found{};
    HANDLE search = FindFirstFileW(path.c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return true;
    FindClose(search);
    return (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

}  // namespace

std::shared_ptr<RestoreModel> selectedRestoreOf(const std::shared_ptr<UserModel>& user) {
    auto partner = user ? user->getSelectedPartner() : nullptr;
    return partner ? partner->getSelectedRestoreModel() : nullptr;
}

bool needsPrivateKey(int32_t encryptionType) { return encryptionType != 0; }

// The disk-issue flags are globals, so each new panel clears them rather than inheriting what an
// earlier panel left.
NewRestorePanel::NewRestorePanel(int index, std::shared_ptr<UserModel> user)
    : WizardPanel(index, 142), m_user(std::move(user)) {
    g_diskIssuesFound = 0;
    g_diskIssuesAccepted = false;
}

NewRestorePanel::~NewRestorePanel() { disconnectSignals(); }

void NewRestorePanel::disconnectSignals() { dropAll(m_restoreConnections); }

void NewRestorePanel::refreshSummary() { showRestoreSummary(m_restore, m_window); }

void NewRestorePanel::onSetActive() {
    std::shared_ptr<RestoreModel> restore = selectedRestoreOf(m_user);
    // Rebinds only when the selection changed. The old totals connections are dropped, the new
    // restore's totalsChanged is routed to EVENT_PARTNERS_OR_TOTALS, and the disk-issue state is
    // cleared because it belonged to the old restore.
    if (restore != m_restore) {
        disconnectSignals();
        m_restore = restore;
        if (m_restore) listen(m_restore->totalsChanged, EVENT_PARTNERS_OR_TOTALS, m_restoreConnections);
        g_diskIssuesFound = 0;
        g_diskIssuesAccepted = false;
    }
    if (!m_restore) return;
    const int32_t kind = m_restore->kind();
    const bool online = kind == 0;
    // Back is offered only when no SSO token was obtained and the kind is neither 1 nor 2.
    setButtons(m_user->ssoTokenObtained || kind == 1 || kind == 2 ? PSWIZB_NEXT : PSWIZB_BACK | PSWIZB_NEXT);

    ShowWindow(GetDlgItem(m_window, kWarning), SW_HIDE);
    SetDlgItemTextW(m_window, 1022, m_restore->getRestoreName().c_str());
    SetDlgItemTextW(m_window, 1020, m_restore->creationDateText(getAppLocale(), true, std::wstring()).c_str());
    CheckDlgButton(m_window, kOverwrite, m_restore->overwriteExisting ? BST_CHECKED : BST_UNCHECKED);
    // The system-state box works only for kind 0. For other kinds its check state is left
    // untouched.
    EnableWindow(GetDlgItem(m_window, kSystemState), online);
    if (online) CheckDlgButton(m_window, kSystemState, m_restore->vssNeeded ? BST_CHECKED : BST_UNCHECKED);

    const std::wstring destination = m_restore->getDestination();
    const bool unresolvable = volumeSizesContainRoot(m_restore->getVolumeSizes());
    // The page opens on New location when the restore already has a destination, when its volume
    // sizes contain a root, or when its kind is not 0. In the last two cases Original is disabled,
    // so later fallbacks to Original cannot happen.
    if (!destination.empty() || unresolvable || !online) {
        if (unresolvable || !online) EnableWindow(GetDlgItem(m_window, kOriginal), FALSE);
        SetDlgItemTextW(m_window, kFolder, destination.c_str());
        SendDlgItemMessageW(m_window, kNewLocation, BM_CLICK, 0, 0);
        EnableWindow(GetDlgItem(m_window, kBrowse), TRUE);
    } else {
        SetDlgItemTextW(m_window, kFolder, L"");
        SendDlgItemMessageW(m_window, kOriginal, BM_CLICK, 0, 0);
        EnableWindow(GetDlgItem(m_window, kBrowse), FALSE);
    }
    // The folder box is always read-only; its text changes only through browse().
    EnableWindow(GetDlgItem(m_window, kFolder), FALSE);
    SetDlgItemTextW(m_window, 1018, m_restore->getMachineName().c_str());
    refreshSummary();
    // The program's bitness is fixed at 64 and compared with the system's in onSystemStateClicked.
    m_programBits = 64;
    m_systemBits = systemBits();
}

// A cancelled chooser keeps the old folder text and destination but clears m_browseStarted, so the
// next New location click may start a browse again.
void NewRestorePanel::browse() {
    if (std::optional<std::wstring> folder = browseForFolder(m_window)) {
        SetDlgItemTextW(m_window, kFolder, folder->c_str());
        m_restore->setDestination(*folder);
    } else {
        m_browseStarted = false;
    }
}

void NewRestorePanel::onSystemStateClicked() {
    // Only checking the box asks questions. String 305 is asked first, when the system's bitness
    // differs from the program's. If the box is still checked and the restore includes system
    // state, string 300 is asked when this host's name differs from the restore's machine name. A
    // No at either step unchecks the box. vssNeeded is then read back from the box.
    bool include = IsDlgButtonChecked(m_window, kSystemState) == BST_CHECKED;
    if (include) {
        if (m_systemBits != m_programBits) include = askYes(m_restore, 305, m_window);
        if (include && m_restore->vssIncluded && hostName() != m_restore->getMachineName())
            include = askYes(m_restore, 300, m_window);
        CheckDlgButton(m_window, kSystemState, include ? BST_CHECKED : BST_UNCHECKED);
    }
    m_restore->vssNeeded = IsDlgButtonChecked(m_window, kSystemState) == BST_CHECKED;
    refreshSummary();
}

INT_PTR NewRestorePanel::onCommand(WPARAM wParam, LPARAM) {
    // Only button clicks matter, and nothing happens before a restore is bound.
    if (HIWORD(wParam) != BN_CLICKED || !m_restore) return 0;
    switch (LOWORD(wParam)) {
    case kOriginal:
        m_browseStarted = false;
        EnableWindow(GetDlgItem(m_window, kBrowse), FALSE);
        EnableWindow(GetDlgItem(m_window, kFolder), FALSE);
        m_restore->setDestination(std::wstring());
        refreshSummary();
        break;
    case kNewLocation:
        // Clicks are ignored for non-zero kinds, which includes the BM_CLICK sent by onSetActive,
        // and while a browse is under way. Existing folder text becomes the destination. Otherwise
        // the chooser opens through a posted EVENT_BROWSE, after this click has been handled.
        if (m_restore->kind() != 0 || m_browseStarted) break;
        m_browseStarted = true;
        EnableWindow(GetDlgItem(m_window, kBrowse), TRUE);
        EnableWindow(GetDlgItem(m_window, kFolder), FALSE);
        if (std::wstring folder = itemText(kFolder, 259); !folder.empty()) {
            m_restore->setDestination(folder);
            refreshSummary();
        } else {
            postEvent(EVENT_BROWSE, 0);
        }
        SetFocus(GetDlgItem(m_window, kFolder));
        break;
    case kBrowse:
        browse();
        break;
    case kSystemState:
        onSystemStateClicked();
        break;
    // The warning control asks the disk-issues question again and redraws the summary.
    case kWarning:
        checkDiskIssues();
        refreshSummary();
        break;
    default:
        break;
    }
    return 0;
}

INT_PTR NewRestorePanel::onUserMessage(WPARAM wParam, LPARAM) {
    switch (HIWORD(wParam)) {
    case EVENT_PARTNERS_OR_TOTALS:
        refreshSummary();
        break;
    case EVENT_ORIGINAL_LOCATION:
        if (IsWindowEnabled(GetDlgItem(m_window, kOriginal)))
            SendDlgItemMessageW(m_window, kOriginal, BM_CLICK, 0, 0);
        break;
    // After a browse, an empty folder falls back to Original through another posted event. That
    // click happens only while Original is enabled, so a restore without an original location
    // stays on New location with no folder.
    case EVENT_BROWSE:
        if (!m_restore) break;
        browse();
        if (!itemText(kFolder, 259).empty())
            refreshSummary();
        else
            postEvent(EVENT_ORIGINAL_LOCATION, 0);
        break;
    default:
        break;
    }
    return 0;
}

// A one-shot timer: the summary is redrawn once and the timer is killed.
INT_PTR NewRestorePanel::onTimer(WPARAM, LPARAM) {
    refreshSummary();
    KillTimer(m_window, kDiskRecheckTimer);
    return 1;
}

// Only DISK_ISSUES_CONTINUE records acceptance. Any other result except changing the location lets
// the wizard go on without recording it, so the question comes back on the next Next.
bool NewRestorePanel::checkDiskIssues() {
    if (!g_diskIssuesFound) return true;
    switch (showDiskIssuesDialog(m_restore, m_window, 0)) {
    case DISK_ISSUES_CHANGE_LOCATION:
        return false;
    case DISK_ISSUES_CONTINUE:
        g_diskIssuesAccepted = true;
        return true;
    default:
        return true;
    }
}

void NewRestorePanel::onWizardNext() {
    if (!m_restore) {
        stay();
        return;
    }
    // The overwrite and system-state choices are saved before anything can stop the move, so they
    // are kept even when the page stays.
    m_restore->overwriteExisting = IsDlgButtonChecked(m_window, kOverwrite) == BST_CHECKED;
    m_restore->vssNeeded = IsDlgButtonChecked(m_window, kSystemState) == BST_CHECKED;
    if (IsDlgButtonChecked(m_window, kNewLocation) == BST_CHECKED) {
        const std::wstring location = itemText(kFolder, 259);
        // An unusable location shows message 167, clicks New location again and stays on the page.
        if (!usableLocation(location)) {
            showMessage(167);
            SendDlgItemMessageW(m_window, kNewLocation, BM_CLICK, 0, 0);
            stay();
            return;
        }
        m_restore->setDestination(location);
        const int32_t state = m_restore->getState();
        // A new destination resets an earlier space or missing-destination state to PENDING, since
        // that state was judged against the old location.
        if (state == NOT_ENOUGH_SPACE || state == DESTINATION_MISSING) m_restore->setState(PENDING);
    }
    // Once disk issues have been accepted, the question is skipped.
    if (!g_diskIssuesAccepted && !checkDiskIssues()) {
        stay();
        return;
    }
    // A restore whose encryption type could not be learned may well need a private key: asking for one
    // is better than a restore whose every file fails to decrypt.
    if (needsPrivateKey(m_restore->getEncryptionType(false))) return;
    // The return above skips stay(), which leaves the wizard's own Next move toward the
    // private-key page. Otherwise the page jumps straight to the confirm page, and stay() stops
    // the default move.
    goToPage(PAGE_CONFIRM);
    stay();
}

void NewRestorePanel::onWizardBack() {
    // Kind 3 goes back to the device page. Other kinds skip lists with a single entry: the restore
    // list only when there is more than one restore, then the account list only when there is more
    // than one account, else the sign-in page.
    if (m_restore && m_restore->kind() == 3) {
        goToPage(PAGE_DEVICE);
    } else {
        auto partner = m_user->getSelectedPartner();
        if (partner && partner->getRestoreList().size() > 1)
            goToPage(PAGE_RESTORES);
        else if (m_user->getPartners().size() > 1)
            goToPage(PAGE_ACCOUNTS);
        else
            goToPage(PAGE_SIGN_IN);
    }
    stay();
}

void NewRestorePanel::onQueryCancel() { m_user->cancel(); }

}  // namespace Ulvo
