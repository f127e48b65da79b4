#pragma once
// What a second start hands to the running instance: the launch file's path in a WM_COPYDATA record
// (16 bytes that name this program, then the path in UTF-8 without a terminating zero), then the message
// that opens the wizard. Only windows of processes of the same user are reachable (the window system's
// session), and the receiver takes nothing it has not checked.

#include <optional>
#include <string>
#include <vector>

#include "platform/user32/types.h"

namespace Ulvo {

// Opens the wizard; wParam is 0 or, from this process only, a zero-terminated wide launch-file path.
constexpr UINT WM_OPEN_WIZARD = 0x8032;
constexpr ULONG_PTR kHandOverKind = 1;
constexpr size_t kHandOverIdSize = 16;
constexpr size_t kHandOverPathSize = 260;
extern const unsigned char kHandOverId[kHandOverIdSize];

// The record for a path; none when its UTF-8 form does not fit the path field (or is no text).
std::optional<std::vector<unsigned char>> makeHandOverRecord(const std::wstring& path);
// The path a record carries; none unless it has this program's identifier, the kind 1, a size within
// the record's and a path of valid UTF-8 without zeros.
std::optional<std::wstring> readHandOverRecord(const COPYDATASTRUCT& data);

// Hands the path (when not empty) to the running instance's main window, then asks it to open its wizard.
void handOverTo(HWND window, const std::wstring& launchPath);

}  // namespace Ulvo
