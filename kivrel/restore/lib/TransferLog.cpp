/*
 * Turns a restore model and its state into the flat name-to-text record sent as the transfer log.
 * buildTransferLog reads counts, byte totals, timings and rate statistics from the model, and asks
 * transferResult for the result code. transferResult maps the state either to a fixed code or, for
 * states that can leave unfinished files, to mostFrequentFileError, which scans every file the
 * model loads. Numbers go out as decimal text, and error codes as their unsigned 32-bit value.
 */
#include "kivrel/restore/lib/TransferLog.h"

#include <cstdio>
#include <ctime>
#include <vector>

#include "kivrel/restore/lib/ResourcesHelper.h"
#include "kivrel/restore/models/RestoreModel.h"
#include "kivrel/restore/models/RestoreState.h"
#include "quarnel/string.h"

namespace Ulvo {

namespace {

// Seconds with up to 17 significant digits; whole seconds print without a fraction.
std::string seconds(double value) {
    char text[40];
    std::snprintf(text, sizeof text, "%.17g", value);
    return text;
}

// Negative codes go out as their unsigned 32-bit value, so -35 becomes 4294967261.
std::string unsignedCode(OxbraeErrorCode code) { return std::to_string(uint32_t(code)); }

}  // namespace

OxbraeErrorCode mostFrequentFileError(RestoreModel& restore) {
    // Keyed by the signed code, so the ascending walk below meets tied codes lowest first, and the
    // strict > keeps the first of them.
    std::map<int32_t, uint64_t> counts;
    std::shared_ptr<std::vector<RestoreFile>> files = restore.loadAllFiles();
    // Only files with no finish time are counted, so an error left on a file that did finish does
    // not decide the result.
    for (const RestoreFile& file : *files)
        if (file.lastError != OxbraeErrorCode::SUCCESS && file.finishTime == 0) ++counts[int32_t(file.lastError)];
    // Stays CANCELLED when no unfinished file carries an error, for example a restore stopped
    // before any file failed.
    OxbraeErrorCode best = OxbraeErrorCode::CANCELLED;
    uint64_t bestCount = 0;
    for (const auto& [code, count] : counts)
        if (count > bestCount) {
            best = OxbraeErrorCode(code);
            bestCount = count;
        }
    return best;
}

OxbraeErrorCode transferResult(RestoreModel& restore, int32_t state) {
    switch (state) {
        case RUNNING:
        case PAUSED:
        case CANCELLED:
        case COMPLETED_WITH_FAILURES:
            // States that can end with files left over are judged by those files' errors rather
            // than by a fixed code.
            return mostFrequentFileError(restore);
        case VSS_INCOMPLETE:
            return OxbraeErrorCode(-35);
        case COMPLETED:
            return OxbraeErrorCode::SUCCESS;
        case NETWORK_ERROR:
            return OxbraeErrorCode::NO_INTERNET_CONNECTION;
        case AUTHENTICATION_FAILED:
            return OxbraeErrorCode::AUTHENTICATION_ERROR;
        case WRONG_PRIVATE_KEY:
        case PRIVATE_KEY_FAILED:
        case RETRY_DECLINED:
            return OxbraeErrorCode::PERSONAL_KEY_MISSING;
        case DISK_FULL:
            return OxbraeErrorCode::DISK_FULL;
        case DISK_MISSING:
        case DESTINATION_MISSING:
            return OxbraeErrorCode::DISK_MISSING;
        case ACCESS_DENIED:
            return OxbraeErrorCode(int32_t(0xFFF00001));
        case DEFINITION_UNREADABLE:
            return OxbraeErrorCode(int32_t(0xFFF0000B));
        case NOT_ENOUGH_SPACE:
            return OxbraeErrorCode(int32_t(0xFFF0000D));
        default:
            // Pending, and the passing states a cancelled restore can be caught in: nothing was achieved.
            return OxbraeErrorCode::CANCELLED;
    }
}

std::map<std::string, std::string> buildTransferLog(RestoreModel& restore, int32_t state) {
    const int64_t now = std::time(nullptr);
    const std::vector<uint64_t> rates = restore.getRateStatistics();  // min, max, total, count
    const uint64_t done = restore.getDownloadedBytes(), failed = restore.failedBytes();

    std::map<std::string, std::string> log;
    // Converted to double only for printing, so a whole difference such as 125 prints as "125".
    log["duration"] = seconds(double(restore.getEndTime() - restore.getStartTime()));
    log["elapsed_since_end"] = seconds(double(now - restore.getEndTime()));
    log["type"] = "9";
    log["result"] = unsignedCode(transferResult(restore, state));
    log["restore_id"] = std::to_string(uint32_t(restore.getRestoreId()));
    log["files"] = std::to_string(uint32_t(restore.getTotalFileCount()));
    log["size"] = std::to_string(restore.getTotalSize());
    // Processed includes the failed files, so the difference counts the successes: 40 processed
    // with 3 failed gives 37.
    log["files_transferred"] = std::to_string(uint32_t(restore.getProcessedCount() - restore.getFailedCount()));
    // Never wraps around: failed files may have been counted before any byte of them was.
    log["size_transferred"] = std::to_string(done > failed ? done - failed : 0);
    log["data_transfered_rate_min"] = std::to_string(rates[0]);
    log["data_transfered_rate_max"] = std::to_string(rates[1]);
    // Integer average of the rate samples, or 0 when there are none: a total of 900 over 4 samples
    // gives 225.
    log["data_transfered_rate_avg"] = std::to_string(rates[3] ? rates[2] / rates[3] : 0);
    log["zephal_network_latency"] = std::to_string(restore.networkLatency.load());
    log["user_locale"] = Quarnel::toUtf8(ResourcesHelper::lcidToLocaleName(1024));
    log["country_code"] = Quarnel::toUtf8(ResourcesHelper::getCountryCode());
    return log;
}

}  // namespace Ulvo
