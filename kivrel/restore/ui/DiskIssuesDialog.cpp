/*
 * Builds and runs the disk-issues dialog. showDiskIssuesDialog gives a new dialog object to
 * BrandedDialog::show with template 159. onInitDialog checks once and starts a one-second timer
 * only when issues remain. Each WM_TIMER runs recheck again, which rewrites the text or ends the
 * dialog with DISK_ISSUES_RESOLVED. The buttons end the dialog with their DiskIssuesResult, and
 * end also stops the timer.
 */
#include "kivrel/restore/ui/DiskIssuesDialog.h"

#include "kivrel/restore/ui/TextTemplates.h"
#include "kivrel/restore/lib/FileSystemHelper.h"
#include "kivrel/restore/lib/ResourcesHelper.h"
#include "kivrel/restore/models/RestoreModel.h"
#include "platform/comdlg32/comdlg32.h"
#include "platform/shell32/shell32.h"
#include "platform/user32/dialog.h"
#include "platform/user32/message.h"
#include "platform/user32/window.h"

namespace Ulvo {
namespace {

constexpr UINT_PTR kRecheckTimer = 0;
constexpr UINT kRecheckMilliseconds = 1000;
constexpr int kIssuesText = 1084;
constexpr int kContinue = 1081, kChangeLocation = 1083;

// Uses the first preferred language, or an empty one when there is none. The count is clamped to
// INT32_MAX, so a very large count does not wrap to a negative int.
bool pluralOfMissing(size_t count) {
    std::vector<std::wstring> languages = ResourcesHelper::getPreferredLanguages(L"");
    return ResourcesHelper::usePluralForm(languages.empty() ? std::wstring() : languages.front(),
                                          int32_t(std::min<size_t>(count, INT32_MAX)));
}

}  // namespace

std::wstring buildDiskIssuesText(const VolumeSizes& needed, const VolumeSizes& missing,
                                 const VolumeSizes& shortOfSpace) {
    std::wstring text;
    if (!missing.empty()) {
        // Picks string 20027 when the plural form applies, otherwise 20028.
        text += loadDialogString(pluralOfMissing(missing.size()) ? 20027 : 20028);
        // Only the names of missing volumes are listed; their byte counts are not used.
        for (const auto& [volume, bytes] : missing)
            text += L"\n" + volume;
    }
    if (!shortOfSpace.empty()) {
        // The blank line separates the two sections and appears only when the first one has text.
        if (!text.empty())
            text += L"\n\n";
        text += loadDialogString(20026);
        const std::wstring sizeTemplate = loadDialogString(144);
        const std::locale locale = getAppLocale();
        for (const auto& [volume, available] : shortOfSpace) {
            auto wanted = needed.find(volume);
            std::wstring figures = loadDialogString(147);
            replaceAll(figures, L"%required%",
                       formatByteSize(wanted == needed.end() ? 0 : wanted->second, sizeTemplate, locale));
            replaceAll(figures, L"%available%", formatByteSize(available, sizeTemplate, locale));
            // Each volume takes two lines: its name, then string 147 with both sizes filled in,
            // indented by five spaces.
            text += L"\n" + volume + L"\n     " + figures;
        }
    }
    return text;
}

void DiskIssuesErrorDialog::onInitDialog(HWND dialog) {
    m_dialog = dialog;
    BrandedDialog::onInitDialog(dialog);
    // recheck can end the dialog during initialisation already, and then no timer is started.
    if (!recheck())
        SetTimer(dialog, kRecheckTimer, kRecheckMilliseconds, nullptr);
}

INT_PTR DiskIssuesErrorDialog::onMessage(HWND, UINT message, WPARAM wParam, LPARAM) {
    if (message == WM_TIMER) {
        recheck();
        return FALSE;
    }
    if (message != WM_COMMAND)
        return FALSE;
    switch (LOWORD(wParam)) {
    case IDCANCEL:
        end(DISK_ISSUES_CANCELLED);
        return TRUE;
    case kContinue:
        end(DISK_ISSUES_CONTINUE);
        return TRUE;
    case kChangeLocation:
        // Mode 0 ends the dialog so the caller goes back to choosing a destination. Any other mode
        // opens the folder browser, and cancelling it keeps the dialog open.
        if (m_mode == 0) {
            end(DISK_ISSUES_CHANGE_LOCATION);
            return TRUE;
        }
        if (chooseNewLocation()) {
            end(DISK_ISSUES_RESOLVED);
            return TRUE;
        }
        return FALSE;
    }
    return FALSE;
}

bool DiskIssuesErrorDialog::recheck() {
    DestinationIssues issues =
        findDestinationIssues(m_restore->getVolumeSizes(), FileSystemHelper::getFixedDrives(), m_restore);
    std::wstring text = buildDiskIssuesText(issues.needed, issues.missing, issues.shortOfSpace);
    if (!text.empty()) {
        // Unchanged text is not set again, so the dialog does not flicker once a second.
        wchar_t shown[512] = L"";
        // The buffer holds 511 characters, so a longer text never compares equal and is set again
        // on every tick.
        GetDlgItemTextW(m_dialog, kIssuesText, shown, 512);
        if (text != shown)
            SetDlgItemTextW(m_dialog, kIssuesText, text.c_str());
        return false;
    }
    int32_t state = m_restore->getState();
    // Only a restore stopped for missing or full volumes goes back to pending; any other state is
    // left alone.
    if (state == NOT_ENOUGH_SPACE || state == DESTINATION_MISSING)
        m_restore->setState(PENDING);
    end(DISK_ISSUES_RESOLVED);
    return true;
}

bool DiskIssuesErrorDialog::chooseNewLocation() {
    std::wstring title = loadDialogString(115);
    BROWSEINFOW browse{};
    browse.hwndOwner = m_dialog;
    browse.lpszTitle = title.c_str();
    browse.ulFlags = BIF_RETURNONLYFSDIRS | BIF_NEWDIALOGSTYLE | BIF_UAHINT;
    PIDLIST_ABSOLUTE item = SHBrowseForFolderW(&browse);
    if (!item)
        return false;
    wchar_t path[MAX_PATH] = L"";
    bool chosen = SHGetPathFromIDListW(item, path) != FALSE;
    if (chosen)
        m_restore->setDestination(path);
    IMalloc* allocator = nullptr;
    // The shell allocator frees the item list whether or not a path was found.
    if (SHGetMalloc(&allocator) == S_OK) {
        allocator->Free(item);
        allocator->Release();
    }
    return chosen;
}

void DiskIssuesErrorDialog::end(INT_PTR result) {
    EndDialog(m_dialog, result);
    // Timer id 0 is the one onInitDialog started; killing it when none runs has no further effect.
    KillTimer(m_dialog, kRecheckTimer);
}

INT_PTR showDiskIssuesDialog(const std::shared_ptr<RestoreModel>& restore, HWND parent, int mode) {
    return BrandedDialog::show(new DiskIssuesErrorDialog(restore, mode), 159, parent, 0);
}

}  // namespace Ulvo
