#include "kivrel/restore/lib/AccountAdapterSettings.h"

#include "kivrel/restore/lib/RegistryStore.h"
#include "kivrel/restore/lib/ResourcesHelper.h"
#include "platform/resource.h"
#include "quarnel/string.h"

namespace Ulvo {

static std::wstring loadResourceString(UINT id) {
    HMODULE module = ResourcesHelper::getModule();
    if (module == nullptr) return std::wstring();
    wchar_t buffer[256];
    const int length = LoadStringW(module, id, buffer, 256);
    return std::wstring(buffer, length > 0 ? size_t(length) : 0);
}

Quarnel::URI accountServiceUri() {
    return Quarnel::URI(Quarnel::toUtf8(RegistryStore::accountHost(loadResourceString(112))));
}

std::string clientVersion() { return Quarnel::toUtf8(loadResourceString(119)); }

std::string clientCodename() { return Quarnel::toUtf8(loadResourceString(102)); }

}  // namespace Ulvo
