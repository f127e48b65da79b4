#pragma once
// The support log: a plain-text report of one restore for the service's support staff (what was restored,
// on which system and program version, the free space of the fixed drives, how long it took, which files
// failed and why, which arrived). Each call rewrites the restore's file "Restore<id>-<name>.log" in the
// folder. It holds no credential, token or key: only the restore's own record and its files.

#include <map>
#include <memory>
#include <string>

#include "platform/types.h"

namespace Ulvo {

class RestoreModel;

class SupportLogHelper {
public:
    // Creates the folder (its exception passes); a file that cannot be opened is logged and skipped.
    static void writeSupportLog(const std::string& folder, const std::shared_ptr<RestoreModel>& model,
                                const std::string& version);
    // The text written, from the platform's description and fixed drives as given.
    static std::string supportLogText(RestoreModel& model, const std::string& version,
                                      const std::string& platform,
                                      const std::map<std::wstring, ULONGLONG>& fixedDrives);
    // "Restore", the id, "-", the restore name reduced to letters, digits, blank, "-" and "_" (or the
    // creation date when nothing is left), ".log".
    static std::string fileName(RestoreModel& model);
    // " 1 day 2 hours", " 0 minutes": whole days, hours and minutes between the times.
    static std::string durationText(int64_t startTime, int64_t endTime);

    // Makes writeSupportLog the restore models' support-log writer.
    static void install();
};

}  // namespace Ulvo
