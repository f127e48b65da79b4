#pragma once
// Ids of the restores made on this machine (archives, files to decrypt, shipped drives): 100000 and up,
// drawn at random, never one that a restore of the environment model (running, queued, or stored and
// loaded at start-up) or an earlier draw of this process already has. UI thread only.

#include <cstdint>
#include <memory>

namespace Ulvo {

class EnvironmentModel;

// The environment whose restores the draws avoid when the caller names none (the selection controller
// registers start-up's).
void setRestoreIdEnvironment(const std::shared_ptr<EnvironmentModel>& environment);
int32_t newLocalRestoreId(const std::shared_ptr<EnvironmentModel>& environment = nullptr);

}  // namespace Ulvo
