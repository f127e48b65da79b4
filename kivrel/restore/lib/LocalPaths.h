#pragma once
// Names of this machine's file system as the local restores (archive, decrypt files, device) use them. On
// Linux "\", "*", "?" and "[" are ordinary characters of a name: a POSIX path (one that begins with "/",
// also behind the long-path prefix "\\?\") is taken literally, never as a Windows path or a search
// pattern, and whether a name exists is asked of that exact name.

#include <optional>
#include <string>
#include <vector>

namespace Ulvo {

// The POSIX path (UTF-8) for a path a local restore was given: a POSIX path as it stands, any other as the
// platform reads a Windows path. False when it cannot be used.
bool localNativePath(const std::wstring& path, std::string& native);
// Whether something other than a folder stands at exactly that name; a link counts, wherever it leads.
bool localFileExists(const std::string& native);
// The components of a relative path built from this machine's names, "/" between them: "." and empty
// components go; nothing for an empty or absolute path, a ".." component or a NUL byte.
std::optional<std::vector<std::string>> localRelativePath(const std::string& path);
// A part file beside the target (shortPartFileLeaf) that names nothing yet: writing it destroys nothing.
std::string freePartFile(const std::string& nativeTarget);

}  // namespace Ulvo
