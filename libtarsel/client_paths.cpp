/*
 * Resolves and caches the configuration and data folders for the whole process behind one mutex.
 * Each getter locks, lets resolve fill its cache slot only while that slot is empty, and copies
 * the result out. GetDataFilePath then joins a file name to the data folder outside the lock.
 * ResetClientPaths empties both slots, so the next call resolves them again.
 */
#include "libtarsel/client_paths.h"

#include <unistd.h>

#include <mutex>

#include "libtarsel/client_environment.h"
#include "libtarsel/loggers.h"
#include "libtarsel/registry_settings.h"
#include "libtarsel/string_utils.h"

namespace Tarsel {
namespace {

struct ClientPaths {
    std::mutex lock;
    std::wstring config;
    std::wstring data;
};

ClientPaths& paths() {
    // Allocated once and never destroyed, so calls made while other statics are being destroyed
    // still find it.
    static ClientPaths* instance = new ClientPaths;
    return *instance;
}

bool isSeparator(wchar_t c) {
    return c == L'\\' || c == L'/';
}

// The cache's folder, resolved while it is empty; the lock is held.
void resolve(std::wstring& cache, const wchar_t* valueName, const wchar_t* fallbackName) {
    if (!cache.empty()) return;
    RegistryKey product(GetMachineProductKeyPath());
    if (product.exists()) {
        DWORD type;
        std::wstring text;
        std::vector<uint8_t> bytes;
        if (product.query(valueName, type, text, bytes) && (type == REG_SZ || type == REG_EXPAND_SZ))
            cache = type == REG_EXPAND_SZ ? ExpandEnvironmentText(text) : text;
    } else {
        char buffer[4096];
        if (::getcwd(buffer, sizeof buffer)) {
            cache = FromUtf8String(buffer);
            // A working directory of "/" already ends in a separator, so it gives "/Data" rather
            // than "//Data".
            if (cache.empty() || !isSeparator(cache.back())) cache += L'/';
            cache += fallbackName;
        } else {
            QUARNEL_LOG_ERROR(g_libraryLog) << "Failed to get the working directory";
        }
    }
    // Trailing separators go but a lone root stays: "/srv/app/Data//" becomes "/srv/app/Data",
    // while "/" stays "/".
    while (cache.size() > 1 && isSeparator(cache.back()))
        cache.pop_back();
    // Only a folder that exists is the folder; anything else is tried again on the next call.
    if (!FolderExists(cache)) cache.clear();
}

const wchar_t* fileName(int kind) {
    switch (kind) {
    case StateFile: return L"state.dat";
    case ChangesFile: return L"changes.dat";
    case FilterLogFile: return L"filter_raw.log";
    case CacheFile: return L"cache.dat";
    case ManifestFile: return L"manifest.dat";
    case NetworkFile: return L"network.dat";
    case ResumeFile: return L"resume.dat";
    case ScanCacheFile: return L"scancache.dat";
    default: return nullptr;
    }
}

}  // namespace

std::wstring GetConfigPath() {
    ClientPaths& p = paths();
    std::lock_guard<std::mutex> lock(p.lock);
    resolve(p.config, L"ConfigPath", L"Config");
    return p.config;
}

std::wstring GetDataFilePath(int kind) {
    std::wstring folder;
    {
        ClientPaths& p = paths();
        std::lock_guard<std::mutex> lock(p.lock);
        resolve(p.data, L"DataPath", L"Data");
        folder = p.data;
    }
    // Without a data folder there is no data file: never a bare name at the root of the file system.
    if (folder.empty()) return folder;
    if (kind == DataFolder) return folder;
    // With folder "/var/lib/x" and product id "abc" this gives "/var/lib/x/abc.log". The id is
    // read outside the paths lock.
    if (kind == ProductLogFile) return folder + L"/" + productId() + L".log";
    const wchar_t* name = fileName(kind);
    // NoFile and any kind outside the enum have no name here, so they give an empty path.
    return name ? folder + L"/" + name : std::wstring();
}

void ResetClientPaths() {
    ClientPaths& p = paths();
    std::lock_guard<std::mutex> lock(p.lock);
    p.config.clear();
    p.data.clear();
}

}  // namespace Tarsel
