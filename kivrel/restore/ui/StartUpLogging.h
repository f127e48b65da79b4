#pragma once
// Where the program logs: "<name>.log" in the folder "<name>" of the user's local application data (the
// product's data folder, beside the state database), taking over the folder an earlier version left as
// "<name>-v1". Without it the log goes to "UlvoOxbrae.log" in a private folder of the user under the
// temporary folder. The folder is also the configuration variable "zowk.settingspath".

#include <string>

namespace Ulvo {

// Never fails outward; returns the log file chosen (empty when none).
std::string setUpLogging();
// The fallback: "<temporary folder>/UlvoOxbrae-<uid>/UlvoOxbrae.log", the folder made 0700 and refused
// unless it is the user's own directory, the file made 0600 and refused when it is a link or not the
// user's own. Empty when it cannot be used so.
std::string privateFallbackLog(const std::string& temporaryFolder);

}  // namespace Ulvo
