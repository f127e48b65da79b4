#pragma once
// The library's process-wide environment: the product id and the three settings stores. Set up and torn
// down by the code that uses the library, on one thread; not locked.

#include <cstdint>
#include <string>

namespace Tarsel {

class RegistrySettings;

// The product id names the library's registry key, staging folders and temporary files.
std::wstring productId();
void setProductId(const std::wstring& id);
bool isEnvironmentInitialised();
void initEnvironment();
// Clears the initialised flag; the product id stays until set again.
void clearEnvironment();

void initSettingsStores();
void freeSettingsStores();
void initStateStore();
void freeStateStore();

// Null while not set up.
RegistrySettings* optionsStore();
RegistrySettings* userinfoStore();
RegistrySettings* stateStore();

bool isGraylistEnabled();
bool setLocalBackupPath(const std::wstring& path);
bool isLocalBackupPathForced();
int64_t getLocalBackupMaxArchiveSize();
int64_t getLocalBackupMaxFileSizeToArchive();
int32_t getLocalBackupNumVersionsToArchive();
bool setSetScan();
bool setFsScan();
bool setVssScan();
int32_t getManifestNumber();

}  // namespace Tarsel
