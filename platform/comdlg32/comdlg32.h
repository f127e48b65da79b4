#pragma once
// The file-open dialog and the folder browser. With a display they are GTK's file chooser; headless
// (and in tests) an injected chooser answers in place of the user, and without one the user is taken to
// have cancelled.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/shell32/shell32.h"
#include "platform/user32/types.h"

typedef UINT_PTR (*LPOFNHOOKPROC)(HWND, UINT, WPARAM, LPARAM);

struct OPENFILENAMEW {
    DWORD lStructSize;
    HWND hwndOwner;
    HINSTANCE hInstance;
    LPCWSTR lpstrFilter;
    LPWSTR lpstrCustomFilter;
    DWORD nMaxCustFilter;
    DWORD nFilterIndex;
    LPWSTR lpstrFile;
    DWORD nMaxFile;
    LPWSTR lpstrFileTitle;
    DWORD nMaxFileTitle;
    LPCWSTR lpstrInitialDir;
    LPCWSTR lpstrTitle;
    DWORD Flags;
    WORD nFileOffset;
    WORD nFileExtension;
    LPCWSTR lpstrDefExt;
    LPARAM lCustData;
    LPOFNHOOKPROC lpfnHook;
    LPCWSTR lpTemplateName;
    void* pvReserved;
    DWORD dwReserved;
    DWORD FlagsEx;
};
// The form without the last three fields, which the program passes.
constexpr DWORD OPENFILENAME_SIZE_VERSION_400W = offsetof(OPENFILENAMEW, pvReserved);

constexpr DWORD OFN_HIDEREADONLY = 0x4;
constexpr DWORD OFN_ALLOWMULTISELECT = 0x200;
constexpr DWORD OFN_PATHMUSTEXIST = 0x800;
constexpr DWORD OFN_FILEMUSTEXIST = 0x1000;
constexpr DWORD OFN_EXPLORER = 0x80000;

constexpr DWORD CDERR_STRUCTSIZE = 0x0001;
constexpr DWORD CDERR_INITIALIZATION = 0x0002;
constexpr DWORD FNERR_INVALIDFILENAME = 0x3002;
constexpr DWORD FNERR_BUFFERTOOSMALL = 0x3003;

// TRUE with the chosen path in lpstrFile. With OFN_ALLOWMULTISELECT | OFN_EXPLORER several files come as
// the folder and then each name, every string ended by a zero and the list by an empty one (one file
// comes as its path alone). FALSE when the user cancels (CommDlgExtendedError 0) or on an error
// (FNERR_BUFFERTOOSMALL when the answer does not fit nMaxFile, its first character then holding the size
// needed; FNERR_INVALIDFILENAME for an answer that breaks OFN_FILEMUSTEXIST or OFN_PATHMUSTEXIST).
BOOL GetOpenFileNameW(OPENFILENAMEW* dialog);
// The error of the calling thread's last dialog, 0 after success or cancel.
DWORD CommDlgExtendedError();

typedef int (*BFFCALLBACK)(HWND, UINT, LPARAM, LPARAM);
constexpr UINT BIF_RETURNONLYFSDIRS = 0x1;
constexpr UINT BIF_NEWDIALOGSTYLE = 0x40;
constexpr UINT BIF_UAHINT = 0x100;
struct BROWSEINFOW {
    HWND hwndOwner;
    PCIDLIST_ABSOLUTE pidlRoot;
    LPWSTR pszDisplayName;  // MAX_PATH characters
    LPCWSTR lpszTitle;
    UINT ulFlags;
    BFFCALLBACK lpfn;
    LPARAM lParam;
    int iImage;
};
// The chosen folder's item (free it with ILFree or the shell allocator), its name in pszDisplayName;
// NULL when the user cancels.
PIDLIST_ABSOLUTE SHBrowseForFolderW(BROWSEINFOW* browse);

namespace Platform {

struct FileDialogRequest {
    HWND owner = nullptr;
    std::wstring title;
    bool folders = false;   // choose a folder, not files
    bool multiple = false;
    std::vector<std::pair<std::wstring, std::wstring>> filters;  // name and ';'-separated patterns
    size_t filterIndex = 0;
    std::wstring initialFolder;
    std::wstring initialName;
};
// One file of a multiple selection as a path the file functions take: the answer's folder and one of its
// names, joined with "/" when the folder is one of this machine's (with "\" otherwise). The Windows join
// with "\" would make the path read as a recorded Windows path, which refuses a name with ':'.
std::wstring selectedFilePath(const std::wstring& folder, const std::wstring& name);

// The chosen paths (POSIX, UTF-8), or nothing when the user cancels.
using FileChooser = std::function<std::optional<std::vector<std::string>>(const FileDialogRequest&)>;
// Replaces the chooser for every thread (tests); an empty one restores the real one.
void setFileChooser(FileChooser chooser);

// GTK's chooser, run modally on the calling thread (which shows the windows); nothing when headless.
std::optional<std::vector<std::string>> gtkFileChooser(const FileDialogRequest& request);

}  // namespace Platform
