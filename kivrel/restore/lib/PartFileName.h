#pragma once
// The part file a restored file is written into before it is moved into place. It lies in the file's own
// folder, so that the move is a rename on one file system, and its name is short whatever the length of
// the file's name: a name may use every byte a file system allows (255 on Linux), and a part name made by
// appending to it would not fit. The name is ".<16 hex digits>.<part number in at least 4 hex digits>.part",
// the digits a hash of the file's name, so that a part number and the destination find a kept part again.

#include <cstdint>
#include <string>

namespace Ulvo {

// The part file's name (no folder) for a file of that name (UTF-8).
std::string shortPartFileLeaf(const std::string& fileName, int32_t part);
// The part file beside destination, a full path in the destination's own form: a POSIX path ("/x/y", also
// behind "\\?\") is split at its last "/" only, since "\" is a character of a name there; a Windows path at
// its last "\" or "/".
std::wstring shortPartFileName(const std::wstring& destination, int32_t part);

}  // namespace Ulvo
