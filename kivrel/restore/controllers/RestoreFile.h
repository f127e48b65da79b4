#pragma once
// One file of a restore as the expanders, the restore model, the agent, the single-file restore and the
// persister pass it by value, its stored status, and the query window of the history and progress views.

#include <cstdint>
#include <string>
#include <utility>

#include "kivrel/restore/lib/OxbraeErrors.h"

struct RestoreFile {
    std::wstring path;       // path on the storage service; with the restore id it keys the file's row
    std::wstring localPath;  // destination on this machine; set when the file is scheduled, never stored
    // Outcome of the last download attempt, SUCCESS when there was none or it worked.
    OxbraeErrorCode lastError = OxbraeErrorCode::SUCCESS;
    // Object version to fetch. Every producer sets it, but a default record starts at 0 so that nothing can
    // ever read an indeterminate value from it.
    int64_t stime = 0;
    uint64_t size = 0;
    // Download form handed to the storage client with stime: 0 accepts every encoding, 1 ciphertext only,
    // 2 the patch encoding only.
    int32_t format = 1;
    int32_t failureCount = 0;
    int64_t finishTime = 0;   // seconds since 1970 UTC when restored, 0 while not
    int32_t finishCount = 0;  // 1-based ordinal among the restored files, 0 for queued and failed ones
};

// Stored as this integer in the files table.
enum class RestoreFileStatus : int32_t {
    QUEUED = 0,
    RESTORED = 1,
    FAILED = 2,
};

namespace Ulvo {

// A page request of the history and progress views: the inclusive finishCount window and a text to find
// anywhere in the path (empty: no filter).
struct SearchConstraints {
    SearchConstraints(int32_t minFinishCount, int32_t maxFinishCount, std::wstring pathFilter)
        : minFinishCount(minFinishCount), maxFinishCount(maxFinishCount), pathFilter(std::move(pathFilter)) {}

    int32_t minFinishCount;
    int32_t maxFinishCount;
    std::wstring pathFilter;
};

}  // namespace Ulvo
