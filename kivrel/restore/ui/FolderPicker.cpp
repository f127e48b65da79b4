/*
 * Shows the shell's folder browser with title string 115 and turns the chosen item into a
 * file-system path. The item list is freed with the shell allocator before anything is returned.
 */
#include "kivrel/restore/ui/FolderPicker.h"

#include "kivrel/restore/ui/BrandedDialog.h"
#include "platform/comdlg32/comdlg32.h"
#include "platform/shell32/shell32.h"

namespace Ulvo {

std::optional<std::wstring> browseForFolder(HWND owner) {
    const std::wstring title = loadDialogString(115);
    wchar_t displayName[MAX_PATH] = L"";
    BROWSEINFOW browse{};
    browse.hwndOwner = owner;
    browse.pszDisplayName = displayName;
    browse.lpszTitle = title.c_str();
    browse.ulFlags = BIF_RETURNONLYFSDIRS | BIF_NEWDIALOGSTYLE | BIF_UAHINT;
    PIDLIST_ABSOLUTE item = SHBrowseForFolderW(&browse);
    if (!item) return std::nullopt;
    wchar_t path[MAX_PATH] = L"";
    const bool resolved = SHGetPathFromIDListW(item, path);
    IMalloc* allocator = nullptr;
    if (SUCCEEDED(SHGetMalloc(&allocator))) {
        allocator->Free(item);
        allocator->Release();
    }
    // The item is freed first, so an item without a path is released too before nothing is
    // returned.
    if (!resolved) return std::nullopt;
    return std::wstring(path);
}

}  // namespace Ulvo
