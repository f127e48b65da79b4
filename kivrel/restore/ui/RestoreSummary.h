#pragma once
// The file count, the download size and the disk-issue warning that the options and confirm pages show
// for a restore (controls 1015, 1016 and 1080 of both templates), and the result of the last space check
// that both pages read. UI thread only.

#include <memory>

#include "platform/user32/types.h"

namespace Ulvo {

class RestoreModel;

// The last space check's DestinationProblem bits (0: none); reset when a page shows another restore.
extern int g_diskIssuesFound;
// The user chose to go on in spite of the disk issues.
extern bool g_diskIssuesAccepted;

// Timer of the re-check a summary with issues asks for.
constexpr UINT_PTR kDiskRecheckTimer = 1;

void showRestoreSummary(const std::shared_ptr<RestoreModel>& restore, HWND page);

}  // namespace Ulvo
