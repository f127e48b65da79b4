/*
 * Implements the modal restore dialogs. Each show function wraps a new dialog object in
 * BrandedDialog::show with its template, and RestoreDialog fills field 1059 with the restore's
 * display name. The list dialogs attach a copyable list to control 1039, forward owner-draw
 * messages to it and detach it in their destructors. OK and Cancel act directly on the
 * RestoreModel: they requeue and start, resume, set a state and finish, or authenticate the
 * account. The key dialogs share field handling and the imported-file flag with the wizard's key
 * page.
 */
#include "kivrel/restore/ui/RestoreDialogs.h"

#include <cstdio>

#include "corvath/key_manager.h"
#include "kivrel/restore/lib/ResourcesHelper.h"
#include "kivrel/restore/models/EnvironmentModel.h"
#include "kivrel/restore/models/PartnerModel.h"
#include "kivrel/restore/models/RestoreModel.h"
#include "kivrel/restore/models/UserModel.h"
#include "kivrel/restore/ui/CopyableListBox.h"
#include "platform/comctl32/comctl32.h"
#include "platform/comdlg32/comdlg32.h"
#include "platform/shell32/shell32.h"
#include "platform/user32/controls.h"
#include "platform/user32/dialog.h"
#include "platform/user32/message.h"
#include "platform/user32/window.h"
#include "quarnel/exception.h"
#include "quarnel/string.h"

namespace Ulvo {


namespace {

constexpr size_t kMessageLimit = 4095;

// Reads at most limit characters. The buffer has room for the terminator and is then cut to the
// count GetDlgItemTextW returns. A limit of 254 yields up to 254 characters, and a failure yields
// an empty string.
std::wstring itemText(HWND dialog, int id, int limit) {
    std::wstring text(size_t(limit) + 1, L'\0');
    text.resize(GetDlgItemTextW(dialog, id, text.data(), limit + 1));
    return text;
}

void addLine(HWND list, const std::wstring& text) {
    SendMessageW(list, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(text.c_str()));
}

// The owner-drawn rows are the copyable list's to draw.
bool forwardDrawItem(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message != WM_DRAWITEM)
        return false;
    SendMessageW(GetDlgItem(dialog, 1039), WM_DRAWITEM, wParam, lParam);
    return true;
}

// The list is emptied after attaching, so each fill starts with no rows. The caller keeps the
// pointer so its destructor can detach the list.
CopyableListBox* attachList(HWND dialog) {
    HWND list = GetDlgItem(dialog, 1039);
    CopyableListBox* copyable = CopyableListBox::attach(dialog, list);
    SendMessageW(list, LB_RESETCONTENT, 0, 0);
    return copyable;
}

// Both links are weak. A released partner or user gives null, and callers then skip the step that
// needs the user.
std::shared_ptr<UserModel> userOf(const RestoreModel& restore) {
    auto partner = restore.getPartner().lock();
    return partner ? partner->getUser().lock() : nullptr;
}

bool isCommand(UINT message, WPARAM wParam, int id, WORD code = BN_CLICKED) {
    return message == WM_COMMAND && LOWORD(wParam) == id && HIWORD(wParam) == code;
}

// Typing a key drops a key file imported before: the two are exclusive.
bool handleKeyFields(HWND dialog, UINT message, WPARAM wParam) {
    if (isCommand(message, wParam, 1038)) {
        importKeyFile(dialog);
        return true;
    }
    // EN_CHANGE on the key field is consumed even when nothing was imported.
    if (isCommand(message, wParam, 1065, EN_CHANGE)) {
        if (keyFileImported) {
            keyFileImported = false;
            SetDlgItemTextW(dialog, 1063, L"");
        }
        return true;
    }
    return false;
}

// OK of a key dialog: true when the key was taken; otherwise its error was shown and the dialog stays.
bool applyKey(HWND dialog, const std::shared_ptr<RestoreModel>& restore) {
    unsigned error = applyKeyFromDialog(dialog, restore, false);
    if (error)
        showErrorDialog(loadDialogString(error).c_str(), dialog);
    return error == 0;
}

const wchar_t* vssStatusName(int32_t code) {
    // Switching on the unsigned value lets negative int codes match the unsigned literals.
    // Unlisted codes give null, and the caller moves on to its next case.
    switch (uint32_t(code)) {
    case 0x80042302u:
        return L"VSS_E_UNEXPECTED";
    case 0x80070005u:
        return L"E_ACCESSDENIED";
    case 0x8007000Eu:
        return L"E_OUTOFMEMORY";
    case 0x80070057u:
        return L"E_INVALIDARG";
    }
    return nullptr;
}

}  // namespace

// Walks the format once, and each "%s" takes the next argument. Once the arguments run out, any
// later "%s" stays literal, as does a '%' not followed by 's'. Example: "Restore %s for %s" with
// {"Docs"} gives "Restore Docs for %s".
std::wstring formatMessage(const std::wstring& format, std::initializer_list<std::wstring> arguments) {
    std::wstring text;
    auto next = arguments.begin();
    for (size_t i = 0; i < format.size(); ++i) {
        if (format[i] == L'%' && i + 1 < format.size() && format[i + 1] == L's' && next != arguments.end()) {
            text += *next++;
            ++i;
        } else {
            text += format[i];
        }
    }
    if (text.size() > kMessageLimit)
        text.resize(kMessageLimit);
    return text;
}

void RestoreDialog::onInitDialog(HWND dialog) {
    BrandedDialog::onInitDialog(dialog);
    // A positive id wins over the ready text. An empty result leaves field 1059 as the template
    // has it. Only the display name is passed, so a second "%s" stays literal.
    std::wstring format = m_messageId > 0 ? loadDialogString(unsigned(m_messageId)) : m_messageText;
    if (format.empty())
        return;
    SetDlgItemTextW(dialog, 1059, formatMessage(format, {m_restore->getDisplayName()}).c_str());
}

SummaryErrorDialog::~SummaryErrorDialog() {
    // Detaches only if onInitDialog attached a list.
    if (m_list)
        m_list->detach();
}

void SummaryErrorDialog::onInitDialog(HWND dialog) {
    RestoreDialog::onInitDialog(dialog);
    m_list = attachList(dialog);
    // Every failed file is listed by path, and the first row is selected.
    auto files = m_restore->getFailedFiles();
    for (const RestoreFile& file : *files)
        addLine(GetDlgItem(dialog, 1039), file.path);
    SendDlgItemMessageW(dialog, 1039, LB_SETCURSEL, 0, 0);
}

INT_PTR SummaryErrorDialog::onMessage(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
    if (forwardDrawItem(dialog, message, wParam, lParam))
        return TRUE;
    if (message == WM_COMMAND && LOWORD(wParam) == IDOK) {
        // The requeue comes before start so the new run includes the failed files. Other commands,
        // such as Cancel, fall through to RestoreDialog.
        m_restore->requeueFailedFiles();
        m_restore->start(true);
        EndDialog(dialog, 1);
        return TRUE;
    }
    return RestoreDialog::onMessage(dialog, message, wParam, lParam);
}

std::vector<std::wstring> vssSummaryLines(RestoreModel& restore) {
    std::vector<std::wstring> lines;
    std::vector<VssComponentResult> results;
    // Components are listed only once the phase has completed. With no results allRestored starts
    // false, so an empty list never reports success.
    if (restore.vssCompleted)
        results = restore.getVssComponentResults();
    bool allRestored = !results.empty();
    for (const VssComponentResult& result : results) {
        // A component in a backup set is named by the set; any other is named by its writer and
        // component.
        std::wstring line = result.backupSetId != 0 ? result.backupSetName
                                                    : result.writerName + L" - " + result.componentName;
        line += L"  :  ";
        // Codes 0 and 3 share string 308. Codes outside 0 to 3 add nothing after the separator.
        switch (result.componentResult) {
        case 0:
        case 3:
            line += loadDialogString(308);
            break;
        case 1:
            line += loadDialogString(309);
            break;
        case 2:
            line += loadDialogString(307);
            break;
        }
        // allRestored stays true only while every component's code is 2.
        allRestored = allRestored && result.componentResult == 2;
        lines.push_back(line);
        if (!result.restoreFlags)
            continue;
        // Each set bit among the low five adds string 310 plus the bit number, and bits 2 to 4
        // also print a note to standard output. Example: flags 5 (bits 0 and 2) add strings 310
        // and 312 and print the reboot note.
        static const char* const kConsoleNotes[] = {nullptr, nullptr, " * Reboot required\n",
                                                    " * Unknown restore method\n",
                                                    " * Not in directory services restore mode\n"};
        std::wstring flags;
        for (int bit = 0; bit < 5; ++bit) {
            if (!(result.restoreFlags & (1 << bit)))
                continue;
            flags += loadDialogString(unsigned(310 + bit));
            if (kConsoleNotes[bit])
                std::fputs(kConsoleNotes[bit], stdout);
        }
        lines.push_back(std::wstring());
        lines.push_back(flags);
    }
    // The final line is string 315 followed, in order of preference, by: the component count and
    // string 316 when all were restored, a known status name, or the raw code in hex for -35;
    // otherwise string 315 stands alone. A blank line comes before it only when components were
    // listed.
    std::wstring final = loadDialogString(315);
    if (!results.empty())
        lines.push_back(std::wstring());
    if (allRestored) {
        final += std::to_wstring(results.size()) + loadDialogString(316);
    } else if (const wchar_t* name = vssStatusName(restore.vssResult)) {
        final += name;
    } else if (restore.vssResult == -35) {
        wchar_t hex[16];
        std::swprintf(hex, 16, L"0x%08x", unsigned(restore.vssResult.load()));
        final += hex;
    }
    lines.push_back(final);
    return lines;
}

VSSRestoreSummaryDialog::~VSSRestoreSummaryDialog() {
    if (m_list)
        m_list->detach();
}

void VSSRestoreSummaryDialog::onInitDialog(HWND dialog) {
    RestoreDialog::onInitDialog(dialog);
    // OK is hidden, and Cancel is relabelled with string 306.
    ShowWindow(GetDlgItem(dialog, IDOK), SW_HIDE);
    SetDlgItemTextW(dialog, IDCANCEL, loadDialogString(306).c_str());
    m_list = attachList(dialog);
    for (const std::wstring& line : vssSummaryLines(*m_restore))
        addLine(GetDlgItem(dialog, 1039), line);
    SendDlgItemMessageW(dialog, 1039, LB_SETCURSEL, 0, 0);
}

INT_PTR VSSRestoreSummaryDialog::onMessage(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
    if (forwardDrawItem(dialog, message, wParam, lParam))
        return TRUE;
    if (message == WM_COMMAND && LOWORD(wParam) == IDOK) {
        // A restore in VSS_INCOMPLETE has vssCompleted cleared before it resumes, so
        // vssSummaryLines lists no components until the phase completes again.
        if (m_restore->getState() == VSS_INCOMPLETE) {
            m_restore->vssCompleted = false;
            m_restore->resume();
        }
        EndDialog(dialog, 1);
        return TRUE;
    }
    return RestoreDialog::onMessage(dialog, message, wParam, lParam);
}

void ErrorPasswordDialog::onInitDialog(HWND dialog) {
    RestoreDialog::onInitDialog(dialog);
    // With no reachable user the field keeps what the base left, which is nothing, since this
    // dialog has neither an id nor a text.
    if (auto user = userOf(*m_restore)) {
        std::wstring text = formatMessage(loadDialogString(131), {m_restore->getDisplayName(), user->username});
        SetDlgItemTextW(dialog, 1059, text.c_str());
    }
}

INT_PTR ErrorPasswordDialog::onMessage(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_COMMAND && LOWORD(wParam) == IDOK) {
        // Reads up to 254 characters. The restore is started again whether or not a user was
        // reached to authenticate.
        std::wstring password = itemText(dialog, 1056, 254);
        if (auto user = userOf(*m_restore))
            user->authenticate(user->username, password);
        m_restore->start(false);
        EndDialog(dialog, 1);
        return TRUE;
    }
    return RestoreDialog::onMessage(dialog, message, wParam, lParam);
}

PrivateKeySummaryErrorDialog::~PrivateKeySummaryErrorDialog() {
    if (m_list)
        m_list->detach();
}

namespace {

// The private-key help page of the restore's kind of account.
std::wstring keyHelpAddress(const RestoreModel& restore) {
    auto partner = restore.getPartner().lock();
    // A released partner and a partnerId of -1 both choose string 146.
    return loadDialogString(partner && partner->partnerId != -1 ? 145 : 146);
}

}  // namespace

void PrivateKeySummaryErrorDialog::onInitDialog(HWND dialog) {
    RestoreDialog::onInitDialog(dialog);
    m_list = attachList(dialog);
    auto files = m_restore->getFailedFiles();
    for (const RestoreFile& file : *files) {
        // Only files that failed for a missing personal key are listed.
        if (file.lastError == OxbraeErrorCode::PERSONAL_KEY_MISSING)
            addLine(GetDlgItem(dialog, 1039), file.path);
    }
    SendDlgItemMessageW(dialog, 1039, LB_SETCURSEL, 0, 0);
    // The help link is shown only when the chosen string is non-empty.
    if (!keyHelpAddress(*m_restore).empty())
        ShowWindow(GetDlgItem(dialog, 1057), SW_SHOW);
    // Clears the shared flag so a file imported in an earlier dialog does not count here.
    keyFileImported = false;
}

INT_PTR PrivateKeySummaryErrorDialog::onMessage(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
    if (forwardDrawItem(dialog, message, wParam, lParam))
        return TRUE;
    if (message == WM_NOTIFY) {
        auto header = reinterpret_cast<const NMHDR*>(lParam);
        // Only a click or Enter on the help link opens the address; every other notification
        // returns FALSE.
        if (header && header->idFrom == 1057 && (header->code == NM_CLICK || header->code == NM_RETURN)) {
            ShellExecuteW(dialog, L"open", keyHelpAddress(*m_restore).c_str(), nullptr, nullptr, SW_SHOW);
            return TRUE;
        }
        return FALSE;
    }
    if (handleKeyFields(dialog, message, wParam))
        return TRUE;
    if (message == WM_COMMAND && LOWORD(wParam) == IDOK) {
        // A rejected key has its error shown and the dialog stays open. On success the failed
        // files are requeued and started again, and the dialog ends with 1.
        if (applyKey(dialog, m_restore)) {
            m_restore->requeueFailedFiles();
            m_restore->start(true);
            EndDialog(dialog, 1);
        }
        return TRUE;
    }
    if (message == WM_COMMAND && LOWORD(wParam) == IDCANCEL) {
        // Cancel declines the retry: the state is set before finish, and the dialog ends with 2.
        // Unhandled messages return FALSE instead of going to the base.
        m_restore->setState(RETRY_DECLINED);
        m_restore->finish();
        EndDialog(dialog, 2);
        return TRUE;
    }
    return FALSE;
}

void ErrorKeyDialog::onInitDialog(HWND dialog) {
    RestoreDialog::onInitDialog(dialog);
    keyFileImported = false;
}

INT_PTR ErrorKeyDialog::onMessage(HWND dialog, UINT message, WPARAM wParam, LPARAM) {
    if (handleKeyFields(dialog, message, wParam))
        return TRUE;
    if (message == WM_COMMAND && LOWORD(wParam) == IDOK) {
        if (applyKey(dialog, m_restore))
            EndDialog(dialog, 1);
        return TRUE;
    }
    if (message == WM_COMMAND && LOWORD(wParam) == IDCANCEL) {
        // Cancel ends with 0, where the private-key summary dialog ends with 2.
        EndDialog(dialog, 0);
        return TRUE;
    }
    return FALSE;
}

INT_PTR showRestoreDialog(const std::shared_ptr<EnvironmentModel>& environment,
                          const std::shared_ptr<RestoreModel>& restore, int messageId, HWND parent, bool yesNo) {
    // yesNo selects the Yes/No form of template 151 through show's last argument.
    return BrandedDialog::show(new RestoreDialog(environment, restore, std::wstring(), messageId), 151, parent,
                               yesNo ? 1 : 0);
}

INT_PTR showRestoreMessageDialog(const std::shared_ptr<EnvironmentModel>& environment,
                                 const std::shared_ptr<RestoreModel>& restore, const std::wstring& message,
                                 HWND parent) {
    return BrandedDialog::show(new RestoreDialog(environment, restore, message, 0), 151, parent, 0);
}

INT_PTR showSummaryErrorDialog(const std::shared_ptr<EnvironmentModel>& environment,
                               const std::shared_ptr<RestoreModel>& restore, HWND parent) {
    return BrandedDialog::show(new SummaryErrorDialog(environment, restore), 150, parent, 0);
}

INT_PTR showVssRestoreSummaryDialog(const std::shared_ptr<EnvironmentModel>& environment,
                                    const std::shared_ptr<RestoreModel>& restore, HWND parent, bool summary) {
    return BrandedDialog::show(new VSSRestoreSummaryDialog(environment, restore, summary), 150, parent, 0);
}

INT_PTR showErrorPasswordDialog(const std::shared_ptr<EnvironmentModel>& environment,
                                const std::shared_ptr<RestoreModel>& restore, HWND parent) {
    return BrandedDialog::show(new ErrorPasswordDialog(environment, restore), 147, parent, 0);
}

INT_PTR showPrivateKeySummaryErrorDialog(const std::shared_ptr<EnvironmentModel>& environment,
                                         const std::shared_ptr<RestoreModel>& restore, HWND parent) {
    // Uses the same filter as the dialog's list, so the dialog never opens with an empty list.
    // After the first missing-key file is found, || skips the comparison for the rest.
    bool keyFailure = false;
    auto files = restore->getFailedFiles();
    for (const RestoreFile& file : *files)
        keyFailure = keyFailure || file.lastError == OxbraeErrorCode::PERSONAL_KEY_MISSING;
    if (!keyFailure)
        return 0;
    return BrandedDialog::show(new PrivateKeySummaryErrorDialog(environment, restore), 157, parent, 0);
}

INT_PTR showErrorKeyDialog(const std::shared_ptr<EnvironmentModel>& environment,
                           const std::shared_ptr<RestoreModel>& restore, HWND parent) {
    return BrandedDialog::show(new ErrorKeyDialog(environment, restore), 148, parent, 0);
}

}  // namespace Ulvo
