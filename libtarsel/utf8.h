#pragma once
// UTF-8 conversions of the library's wide strings. Invalid sequences become U+FFFD rather than failing:
// these texts go into logs, messages and paths that were read from elsewhere.

#include <string>

namespace Tarsel {

std::string ToUtf8String(const std::wstring& text);
std::wstring FromUtf8String(const std::string& text);

}  // namespace Tarsel
