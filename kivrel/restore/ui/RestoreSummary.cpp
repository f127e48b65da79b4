/*
 * Fills in a restore's file count, download size and disk-issue warning on a wizard page, and
 * stores the result of its space check in g_diskIssuesFound for the pages to read.
 */
#include "kivrel/restore/ui/RestoreSummary.h"

#include <string>

#include "kivrel/restore/lib/FileSystemHelper.h"
#include "kivrel/restore/lib/ResourcesHelper.h"
#include "kivrel/restore/models/LocalRequests.h"
#include "kivrel/restore/models/RestoreModel.h"
#include "kivrel/restore/ui/BrandedDialog.h"
#include "kivrel/restore/ui/TextTemplates.h"
#include "platform/user32/message.h"
#include "platform/user32/window.h"

namespace Ulvo {

int g_diskIssuesFound = 0;
bool g_diskIssuesAccepted = false;

void showRestoreSummary(const std::shared_ptr<RestoreModel>& restore, HWND page) {
    if (!restore) return;
    // Until the totals are known, both fields show string 104 and the space check is skipped, so
    // g_diskIssuesFound keeps its last value.
    if (!restore->getTotalsKnown()) {
        const std::wstring calculating = loadDialogString(104);
        SetDlgItemTextW(page, 1015, calculating.c_str());
        SetDlgItemTextW(page, 1016, calculating.c_str());
        return;
    }
    uint64_t count, bytes;
    // Kind 0 counts the expanded selection and adds the VSS files and bytes only when VSS is both
    // included and needed. Other kinds use the restore's totals. The count is cut to 32 bits
    // either way.
    if (restore->kind() != 0) {
        count = uint32_t(restore->getTotalFileCount());
        bytes = restore->getTotalSize();
    } else {
        count = uint32_t(restore->expandedFileCount.load());
        bytes = restore->expandedSize.load();
        if (restore->vssIncluded && restore->vssNeeded) {
            count += uint32_t(restore->expandedVssFileCount.load());
            bytes += restore->expandedVssSize.load();
        }
    }
    SetDlgItemTextW(page, 1015, std::to_wstring(uint32_t(count)).c_str());

    VolumeSizes fixedDrives;
    // The free space of each fixed drive is copied into the map that checkDestinationSpace
    // compares against the restore's per-volume sizes.
    for (const auto& [volume, free] : FileSystemHelper::getFixedDrives()) fixedDrives[volume] = free;
    g_diskIssuesFound = checkDestinationSpace(restore->getVolumeSizes(), fixedDrives, restore);
    // Any problem bit shows warning 1080 and arms a 5-second re-check. SetTimer with the same id
    // on the same window replaces a pending timer, so repeated summaries keep only one.
    if (g_diskIssuesFound) {
        ShowWindow(GetDlgItem(page, 1080), SW_SHOW);
        SetTimer(page, kDiskRecheckTimer, 5000, nullptr);
    } else {
        ShowWindow(GetDlgItem(page, 1080), SW_HIDE);
    }
    SetDlgItemTextW(page, 1016, formatByteSize(bytes, loadDialogString(144), getAppLocale()).c_str());
}

}  // namespace Ulvo
