#pragma once
// Values as log records print them:
//     QUARNEL_LOG_DEBUG(g_log) << HexAddress{this} << " CloseHandle(" << HexAddress{h} << "): " << ok
//                              << " (" << Win32ErrorText{error} << ")";

#include <cstdint>
#include <cstdio>
#include <ostream>

#include "quarnel/exception.h"

namespace Quarnel {

// An address or handle: 16 upper-case hexadecimal digits, whatever the pointer width.
struct HexAddress {
    const void* pointer;
};

inline std::ostream& operator<<(std::ostream& os, HexAddress address) {
    char text[17];
    std::snprintf(text, sizeof text, "%016llX",
                  static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(address.pointer)));
    return os << text;
}

// A Win32 error code with its system text.
struct Win32ErrorText {
    DWORD code;
};

inline std::ostream& operator<<(std::ostream& os, Win32ErrorText error) {
    formatWin32Error(os, error.code);
    return os;
}

}  // namespace Quarnel
