#include "libtarsel/machine_identity.h"
#include "libtarsel/registry_settings.h"

std::optional<ByteString> ReadStoredMachineId() {
    Tarsel::RegistryKey key(Tarsel::GetMachineProductKeyPath());
    DWORD type = 0;
    std::wstring text;
    ByteString bytes;
    if (!key.query(L"MachineId", type, text, bytes))
        return std::nullopt;
    // A text value counts by the bytes it is stored as.
    if (bytes.empty())
        for (wchar_t c : text) {
            bytes.push_back(static_cast<uint8_t>(c));
            bytes.push_back(static_cast<uint8_t>(c >> 8));
        }
    return bytes;
}
