#pragma once
// A test's path as the wide path the Windows-style calls take.

#include <string>

#include "platform/path.h"

namespace TestSupport {

inline std::wstring wide(const std::string& text) {
    std::wstring result;
    Platform::widePath(text, result);
    return result;
}

}  // namespace TestSupport
