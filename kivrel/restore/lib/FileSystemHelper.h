#pragma once
// Path and folder operations on Windows paths, including the long forms "\\?\C:\..." and
// "\\?\UNC\server\share\...", and on this machine's POSIX paths ("/home/..."), which the platform's file
// calls take as they stand. Stateless: any thread or fiber may call them.

#include <map>
#include <string>

#include "platform/types.h"
#include "quarnel/exception.h"

namespace Ulvo {

// A folder could not be created because a part of its path does not exist.
struct BadPathException : virtual Quarnel::NativeException {};
// A path, or one of its components, is too long or not a valid name.
struct PathTooLongException : virtual Quarnel::NativeException {};

class FileSystemHelper {
public:
    // Longest component, in UTF-16 units as Windows counts them.
    static constexpr size_t kMaxComponent = 256;

    // The path exists and is (is not) a folder. A volume root and a path ending in a separator are neither,
    // as the system's search matches neither.
    static bool isDirectory(const std::wstring& path);
    static bool isFile(const std::wstring& path);

    // Creates one folder whose parent exists. Throws BadPathException (a part of the path is missing),
    // Quarnel::AccessDeniedException, PathTooLongException, or the framework's exception for another
    // Windows error, among them a file standing where the folder belongs.
    static void createDirectoryPart(const std::wstring& folder);
    // Creates the folder and every missing parent, in order; what was created before a failure stays.
    static void createDirectory(const std::wstring& path);

    // "C:\x" -> "C:\"; "\\?\C:\x" -> "C:\"; "\\srv\share\x" and "\\?\UNC\srv\share\x" -> "\\srv\share\";
    // "/x" -> "/".
    static std::wstring getRootPath(const std::wstring& path);
    // The volume holding the path as the free-space calls see it: for a path of this machine the mount
    // point of its nearest existing folder ("/mnt/disk/"), since "/" would measure another file system;
    // otherwise getRootPath.
    static std::wstring getVolumePath(const std::wstring& path);
    // The source path with its root (of sourceRoot's length), drive letter or server name dropped, under
    // the destination folder. std::out_of_range when nothing but separators follows the root.
    static std::wstring rebasePath(const std::wstring& source, const std::wstring& destination,
                                   const std::wstring& sourceRoot);
    // Each fixed drive's root ("C:\") with the bytes free for the caller (0 when that cannot be read).
    static std::map<std::wstring, ULONGLONG> getFixedDrives();
    // Separators made single backslashes, trailing ones dropped; a drive root keeps its backslash.
    static std::wstring normalizePath(const std::wstring& path);
    // The folder holding the path; a drive root is its own parent; empty for a bare name. An absolute
    // POSIX path ("/tmp/x/y") keeps its slashes ("/tmp/x"), and "/" is its own parent.
    static std::wstring getParentPath(const std::wstring& path);
};

}  // namespace Ulvo
