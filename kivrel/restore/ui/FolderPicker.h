#pragma once
// The folder browser the wizard and the menu commands share: titled "choose the restore destination
// folder" (string 115), file-system folders only. UI thread only.

#include <optional>
#include <string>

#include "platform/user32/types.h"

namespace Ulvo {

// The chosen folder's path; nothing when the user cancelled or the item has no file-system path.
std::optional<std::wstring> browseForFolder(HWND owner);

}  // namespace Ulvo
