#pragma once
// The dialog that stops a restore whose target volumes are missing or short of space (template 159): it
// lists the problems, checks again every second and closes by itself once none is left. Before a restore
// starts (mode 0) "change location" sends the user back to the choice of destination; for a stopped
// restore (mode 1) it picks a new destination folder on the spot. UI thread only.

#include <memory>
#include <string>

#include "kivrel/restore/ui/BrandedDialog.h"
#include "kivrel/restore/models/LocalRequests.h"

namespace Ulvo {

class RestoreModel;

// The results of showDiskIssuesDialog.
enum DiskIssuesResult : int {
    DISK_ISSUES_CANCELLED = 0,
    DISK_ISSUES_CHANGE_LOCATION = 1,  // mode 0: the caller goes back to the choice of destination
    DISK_ISSUES_CONTINUE = 2,         // the user goes on in spite of the problems
    DISK_ISSUES_RESOLVED = 3,         // none is left, or a new destination was chosen in mode 1
};

class DiskIssuesErrorDialog : public BrandedDialog {
public:
    DiskIssuesErrorDialog(std::shared_ptr<RestoreModel> restore, int mode) : m_restore(std::move(restore)), m_mode(mode) {}

    // The problems, then the timer of the re-check.
    void onInitDialog(HWND dialog) override;
    INT_PTR onMessage(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) override;

private:
    // Shows the problems found now; with none left, takes a restore stopped for them back to pending and
    // ends the dialog. True when the dialog ended.
    bool recheck();
    // A new destination from the folder browser; false when the user cancelled.
    bool chooseNewLocation();
    void end(INT_PTR result);

    HWND m_dialog = nullptr;
    std::shared_ptr<RestoreModel> m_restore;
    int m_mode;
};

// The problems as the dialog lists them: the missing volumes under their header, an empty line, then each
// volume short of space with the bytes it needs and has on the line below. Empty when there is none.
std::wstring buildDiskIssuesText(const VolumeSizes& needed, const VolumeSizes& missing,
                                 const VolumeSizes& shortOfSpace);

// Shows the dialog for the restore over the parent window; a DiskIssuesResult.
INT_PTR showDiskIssuesDialog(const std::shared_ptr<RestoreModel>& restore, HWND parent, int mode);

}  // namespace Ulvo
