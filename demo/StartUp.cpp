#include "demo/StartUp.h"

#include <limits.h>
#include <unistd.h>

#include "kivrel/restore/controllers/StatePersister.h"
#include "kivrel/restore/lib/RegistryStore.h"
#include "kivrel/restore/lib/ResourcesHelper.h"
#include "platform/registry.h"
#include "quarnel/config.h"
#include "quarnel/string.h"

namespace UlvoDemo {

namespace {

// The version text the program shows and reports.
constexpr const char* kVersion = "2.3.1.631";

bool writeText(HKEY key, const wchar_t* name, const std::string& value) {
    const std::wstring wide = Quarnel::toUtf16(value);
    return RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(wide.c_str()),
                          static_cast<DWORD>((wide.size() + 1) * sizeof(wchar_t))) == ERROR_SUCCESS;
}

}  // namespace

std::wstring programPath() {
    char path[PATH_MAX];
    const ssize_t size = ::readlink("/proc/self/exe", path, sizeof path - 1);
    return size > 0 ? Quarnel::toUtf16(std::string(path, size_t(size))) : std::wstring();
}

std::string setUpLogging() {
    const std::string database = Ulvo::StatePersister::defaultDatabasePath();
    if (database.empty()) return std::string();
    const std::string folder = database.substr(0, database.rfind('/'));
    const std::string log = folder + "/" + Quarnel::toUtf8(ResourcesHelper::loadRegistryKeyName()) + ".log";
    Quarnel::Config::lookup<std::string>("log.file", "", "Log to file")->val(log);
    Quarnel::Config::lookup<std::string>("zowk.settingspath", folder, "");
    Quarnel::Config::lookup<std::string>("zowk.version", kVersion, "");
    return log;
}

bool writeServiceHosts(const std::string& accountService, const std::string& storageService) {
    if (accountService.empty() && storageService.empty()) return true;
    HKEY product = Ulvo::RegistryStore::openProductKey();
    if (!product) return false;
    bool written = true;
    if (!accountService.empty()) written = writeText(product, L"bhost", accountService) && written;
    if (!storageService.empty()) written = writeText(product, L"thost", storageService) && written;
    RegCloseKey(product);
    return written;
}

}  // namespace UlvoDemo
