#pragma once
// The writer of a failed restore's support log, registered once at start-up by the support-log module;
// the restore model hands it the program version, the settings folder, the folder to write into and itself.

#include <functional>
#include <memory>
#include <string>

namespace Ulvo {

class RestoreModel;

using SupportLogWriter = std::function<void(const std::string& version, const std::string& settingsPath,
                                            const std::string& folder, const std::shared_ptr<RestoreModel>& model)>;

// Replaces the process-wide writer; an empty one writes nothing. Not for use while restores run.
void setSupportLogWriter(SupportLogWriter writer);
const SupportLogWriter& supportLogWriter();

}  // namespace Ulvo
