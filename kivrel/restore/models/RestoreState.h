#pragma once
// The state of a restore job as stored in the restores table, and the two groups of states that the agent,
// the environment model and the user interface test.

#include <cstdint>

namespace Ulvo {

enum RestoreState : int32_t {
    PENDING = 0,
    RUNNING = 1,
    PAUSED = 2,
    CANCELLED = 3,
    VSS_RUNNING = 4,
    VSS_INCOMPLETE = 5,
    COMPLETED = 6,
    COMPLETED_WITH_FAILURES = 7,
    NETWORK_ERROR = 8,
    AUTHENTICATION_FAILED = 9,
    WRONG_PRIVATE_KEY = 10,
    DISK_FULL = 11,
    DISK_MISSING = 12,
    ACCESS_DENIED = 13,
    DEFINITION_UNREADABLE = 14,
    RESTARTING_ELEVATED = 15,
    PRIVATE_KEY_FAILED = 16,
    RETRY_DECLINED = 17,
    NOT_ENOUGH_SPACE = 18,
    DESTINATION_MISSING = 19,
};

// Waiting for the user or for a new attempt: paused, an error, or a stop before download.
constexpr bool isHaltedState(int32_t s) {
    return s == PAUSED || s == VSS_INCOMPLETE || (s >= NETWORK_ERROR && s <= PRIVATE_KEY_FAILED) ||
           s == NOT_ENOUGH_SPACE || s == DESTINATION_MISSING;
}

// Nothing more will run without the user's say. VSS_INCOMPLETE and PRIVATE_KEY_FAILED are halted too.
constexpr bool isEndedState(int32_t s) {
    return s == CANCELLED || s == VSS_INCOMPLETE || s == COMPLETED || s == COMPLETED_WITH_FAILURES ||
           s == PRIVATE_KEY_FAILED || s == RETRY_DECLINED;
}

}  // namespace Ulvo
