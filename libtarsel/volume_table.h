#pragma once
// The mount table as the volume picture reads it.

#include <cstdint>
#include <string>
#include <vector>

struct MountEntry {
    std::string target;
    std::string source;
    std::string device;  // real device name
    bool isBlockDevice = false;
    uint32_t driveType = 0;
};

extern const char* const systemMountTable;

// The mounts of a table in mountinfo format, the ones mounted last (hiding earlier ones on the same
// path) first.
std::vector<MountEntry> readMountTable(const std::string& mountTable);

// The absolute path with every symbolic link of its existing part resolved; the part that does not exist
// is kept as it stands. False with an errno when the path is not absolute or cannot be resolved.
bool resolvePhysicalPath(const std::string& path, std::string& resolved, int& error);

// The target of the innermost mount that holds a resolved path, or empty.
std::string mountPointOf(const std::string& mountTable, const std::string& resolvedPath);
