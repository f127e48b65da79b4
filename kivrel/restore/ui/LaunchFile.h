#pragma once
// A single-sign-on launch file (a small JSON object naming the restore, "rid", and the sign-in, "auth" in
// Base64) read into the user's launch record, and the new user that a wizard opens for.

#include <cstdint>
#include <optional>
#include <string>

#include "kivrel/restore/models/EnvironmentModel.h"
#include "kivrel/restore/models/UserModel.h"

namespace Ulvo {

// Launch files of this size or more are refused (SSO_FILE_TOO_LARGE).
constexpr int64_t kLaunchFileLimit = 30000;

// The status for the user model: SSO_NONE with the record, or SSO_FILE_TOO_LARGE or SSO_FILE_UNREADABLE
// (missing, unreadable, not a JSON object, without "rid" or "auth", "rid" not a 32-bit decimal number)
// without one. An empty path is SSO_NONE without a record.
int32_t readLaunchFile(const std::wstring& path, std::optional<SsoInfo>& launch);

// A new user of the environment for the launch file (or none); its signal opens the wizard.
void startFromLaunchFile(EnvironmentModel& environment, const std::wstring& path);

}  // namespace Ulvo
