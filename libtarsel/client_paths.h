#pragma once
// The library's configuration and data folders, named by "ConfigPath" and "DataPath" under the machine
// product key, or "Config" and "Data" in the working directory when that key does not exist. Each is
// resolved once per process; a folder that does not exist resolves to nothing and is tried again later.

#include <string>

namespace Tarsel {

enum DataFileKind {
    StateFile = 0,
    ProductLogFile = 1,
    ChangesFile = 2,
    FilterLogFile = 3,
    CacheFile = 4,
    NoFile = 5,
    DataFolder = 6,
    ManifestFile = 7,
    NetworkFile = 8,
    ResumeFile = 9,
    ScanCacheFile = 10,
};

// Without a trailing separator; empty when it cannot be resolved.
std::wstring GetConfigPath();
// The data file's full path; empty for kinds without a file and whenever the data folder is unresolved.
std::wstring GetDataFilePath(int kind);

// Forgets the resolved folders (for a process that changed them on purpose).
void ResetClientPaths();

}  // namespace Tarsel
