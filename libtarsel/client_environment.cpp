/*
 * Holds the Tarsel client's process-wide environment: the product id, the initialised flag, and
 * three registry settings stores. The stores are "options" and "userinfo", made together, plus
 * "state", made separately. Each getter reads the store it needs directly, so the matching init
 * call must run before it.
 */
#include "libtarsel/client_environment.h"

#include <memory>

#include "libtarsel/registry_settings.h"

namespace Tarsel {
namespace {

struct Environment {
    bool initialised = false;
    std::wstring productId;
    std::unique_ptr<RegistrySettings> options, userinfo, state;
};

Environment& environment() {
    // The object is never deleted, so it stays usable even from code that runs during static
    // destruction.
    static Environment* instance = new Environment;
    return *instance;
}

}  // namespace

std::wstring productId() {
    return environment().productId;
}

void setProductId(const std::wstring& id) {
    environment().productId = id;
}

bool isEnvironmentInitialised() {
    return environment().initialised;
}

void initEnvironment() {
    Environment& e = environment();
    // Repeated calls do nothing. The product id is reset only on the first call after
    // clearEnvironment.
    if (e.initialised) return;
    e.initialised = true;
    e.productId = L"kivrel";
}

void clearEnvironment() {
    // Only the flag is cleared; the product id and the stores stay as they are.
    environment().initialised = false;
}

void initSettingsStores() {
    Environment& e = environment();
    // The options store alone decides whether both stores exist, both here and in
    // freeSettingsStores.
    if (e.options) return;
    e.options = std::make_unique<RegistrySettings>(L"options");
    e.userinfo = std::make_unique<RegistrySettings>(L"userinfo");
}

void freeSettingsStores() {
    Environment& e = environment();
    if (!e.options) return;
    e.options.reset();
    e.userinfo.reset();
}

void initStateStore() {
    Environment& e = environment();
    // The state store has its own lifetime, apart from the options and userinfo stores.
    if (!e.state) e.state = std::make_unique<RegistrySettings>(L"state");
}

void freeStateStore() {
    environment().state.reset();
}

RegistrySettings* optionsStore() {
    return environment().options.get();
}

RegistrySettings* userinfoStore() {
    return environment().userinfo.get();
}

RegistrySettings* stateStore() {
    return environment().state.get();
}

bool isGraylistEnabled() {
    // This requires initSettingsStores to have run, because the store pointer is dereferenced
    // directly.
    return optionsStore()->GetBool(L"graylist", false);
}

bool setLocalBackupPath(const std::wstring& path) {
    RegistrySettings* options = optionsStore();
    // The path is written under the machine key.
    return options->WriteString(options->machineKey(), L"localbackuppath", path);
}

bool isLocalBackupPathForced() {
    return optionsStore()->IsForced(L"localbackuppath");
}

int64_t getLocalBackupMaxArchiveSize() {
    // The value -1 is returned when the setting is absent.
    return optionsStore()->GetInt64(L"localbackupmaxarchivesize", -1);
}

int64_t getLocalBackupMaxFileSizeToArchive() {
    return optionsStore()->GetInt64(L"localbackupmaxfilesizetoarchive", -1);
}

int32_t getLocalBackupNumVersionsToArchive() {
    // The value 5 is returned when the setting is absent.
    return optionsStore()->GetInt(L"localbackupnumversionstoarchive", 5);
}

bool setSetScan() {
    // This requires initStateStore first. The flag is written as 1 under the machine key, and
    // setFsScan and setVssScan do the same.
    RegistrySettings* state = stateStore();
    return state->WriteInt(state->machineKey(), L"set_scan", 1);
}

bool setFsScan() {
    RegistrySettings* state = stateStore();
    return state->WriteInt(state->machineKey(), L"fs_scan", 1);
}

bool setVssScan() {
    RegistrySettings* state = stateStore();
    return state->WriteInt(state->machineKey(), L"vss_scan", 1);
}

int32_t getManifestNumber() {
    // The value 0 is returned when no manifest number is stored.
    return stateStore()->GetInt(L"manifestnumber", 0);
}

}  // namespace Tarsel
