#pragma once
// A Win32 error code as log lines show it: " (" << Win32ErrorText{code} << ")".

#include <ostream>

#include "quarnel/exception.h"

namespace Quarnel {

struct Win32ErrorText {
    DWORD code;
};

inline std::ostream& operator<<(std::ostream& os, Win32ErrorText error) {
    formatWin32Error(os, error.code);
    return os;
}

}  // namespace Quarnel
