#pragma once
// The record of a finished or cancelled restore that goes to the account service with the transfer-log
// call: what was restored, how fast and with which result, as name -> text pairs.

#include <cstdint>
#include <map>
#include <string>

#include "kivrel/restore/lib/OxbraeErrors.h"

namespace Ulvo {

class RestoreModel;

// The result code for the restore's state: the most frequent file error for the states that end with
// files left, a fixed code for the others, CANCELLED for a state with no code of its own.
OxbraeErrorCode transferResult(RestoreModel& restore, int32_t state);
// The most frequent non-zero lastError among the restore's files (the lowest code on a tie), or CANCELLED.
OxbraeErrorCode mostFrequentFileError(RestoreModel& restore);
// Built afresh from the model and the state read when the log was asked for; every key always present.
std::map<std::string, std::string> buildTransferLog(RestoreModel& restore, int32_t state);

}  // namespace Ulvo
