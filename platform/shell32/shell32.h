#pragma once
// The shell calls the program makes: splitting a command line into arguments, the special folders (the
// XDG base and user folders of this machine), and opening documents, web pages and programs. A shell
// item is a file-system path; item lists come from the shell allocator and go back to it (ILFree, or
// SHGetMalloc's Free).

#include <functional>
#include <string>
#include <vector>

#include "platform/file.h"
#include "platform/types.h"
#include "platform/user32/types.h"

typedef LONG HRESULT;
constexpr HRESULT S_OK = 0;
constexpr HRESULT E_FAIL = HRESULT(0x80004005);
constexpr HRESULT E_INVALIDARG = HRESULT(0x80070057);
constexpr HRESULT E_OUTOFMEMORY = HRESULT(0x8007000E);
constexpr bool SUCCEEDED(HRESULT result) { return result >= 0; }

// The arguments of a command line by the Windows quoting rules, in one block freed with LocalFree. An
// empty line gives the program's own path. NULL with ERROR_INVALID_PARAMETER for a null line or count.
LPWSTR* CommandLineToArgvW(LPCWSTR commandLine, int* count);

// Special folders.
constexpr int CSIDL_DESKTOP = 0x00;
constexpr int CSIDL_CONTROLS = 0x03;
constexpr int CSIDL_PERSONAL = 0x05;
constexpr int CSIDL_STARTUP = 0x07;
constexpr int CSIDL_BITBUCKET = 0x0A;
constexpr int CSIDL_MYMUSIC = 0x0D;
constexpr int CSIDL_MYVIDEO = 0x0E;
constexpr int CSIDL_DESKTOPDIRECTORY = 0x10;
constexpr int CSIDL_TEMPLATES = 0x15;
constexpr int CSIDL_APPDATA = 0x1A;
constexpr int CSIDL_LOCAL_APPDATA = 0x1C;
constexpr int CSIDL_WINDOWS = 0x24;
constexpr int CSIDL_SYSTEM = 0x25;
constexpr int CSIDL_PROGRAM_FILES = 0x26;
constexpr int CSIDL_MYPICTURES = 0x27;
constexpr int CSIDL_PROFILE = 0x28;
constexpr int CSIDL_FLAG_CREATE = 0x8000;

struct SHITEMID {
    WORD cb;
    BYTE abID[1];
};
struct ITEMIDLIST {
    SHITEMID mkid;
};
typedef ITEMIDLIST* LPITEMIDLIST;
typedef const ITEMIDLIST* LPCITEMIDLIST;
typedef ITEMIDLIST* PIDLIST_ABSOLUTE;
typedef const ITEMIDLIST* PCIDLIST_ABSOLUTE;

// The shell allocator. Its object lives for the process; Release only balances AddRef.
class IMalloc {
public:
    virtual ULONG AddRef() = 0;
    virtual ULONG Release() = 0;
    virtual void* Alloc(size_t bytes) = 0;
    virtual void Free(void* block) = 0;

protected:
    ~IMalloc() = default;
};
HRESULT SHGetMalloc(IMalloc** allocator);

// The item of a special folder. Folders this machine has no counterpart of (the Windows and program
// folders) fail with E_FAIL; the control panel is an item without a file-system path. With
// CSIDL_FLAG_CREATE a missing folder is made.
HRESULT SHGetSpecialFolderLocation(HWND owner, int folder, PIDLIST_ABSOLUTE* item);
// The special folder's path into MAX_PATH characters; FALSE where the location fails.
BOOL SHGetSpecialFolderPathW(HWND owner, LPWSTR path, int folder, BOOL create);
// The item of a path (POSIX, or Windows form as the file functions take it); NULL for a path that cannot
// be used.
PIDLIST_ABSOLUTE ILCreateFromPathW(LPCWSTR path);
// The item's path into MAX_PATH characters: FALSE, with path empty, for an item without a file-system
// path or a path that does not fit.
BOOL SHGetPathFromIDListW(PCIDLIST_ABSOLUTE item, LPWSTR path);
void ILFree(PIDLIST_ABSOLUTE item);

// Opening things. A document or web address opens with the desktop's handler (xdg-open), a program with
// its parameters runs itself; "runas" runs the program with administrator rights (pkexec). Processes
// are started from an argument list, never through a shell.
constexpr int SW_SHOWDEFAULT = 10;
constexpr ULONG SEE_MASK_NOCLOSEPROCESS = 0x40;
constexpr ULONG SEE_MASK_FLAG_NO_UI = 0x400;
struct SHELLEXECUTEINFOW {
    DWORD cbSize;
    ULONG fMask;
    HWND hwnd;
    LPCWSTR lpVerb;
    LPCWSTR lpFile;
    LPCWSTR lpParameters;
    LPCWSTR lpDirectory;
    int nShow;
    HINSTANCE hInstApp;
    void* lpIDList;
    LPCWSTR lpClass;
    void* hkeyClass;
    DWORD dwHotKey;
    HANDLE hIcon;
    // With SEE_MASK_NOCLOSEPROCESS, the started process (the program, or the handler that opens a document
    // or address); NULL when no process of ours was started (a replaced launcher). The caller closes it.
    HANDLE hProcess;
};
// FALSE with the last error set (ERROR_FILE_NOT_FOUND, ERROR_NO_ASSOCIATION for an unknown verb,
// ERROR_INVALID_PARAMETER, or the launcher's error); hInstApp is 42 on success, else an error code of 32
// or less.
BOOL ShellExecuteExW(SHELLEXECUTEINFOW* info);
// The same; the result is greater than 32 on success.
HINSTANCE ShellExecuteW(HWND owner, LPCWSTR verb, LPCWSTR file, LPCWSTR parameters, LPCWSTR directory,
                        int show);
// Opens the file manager on the folder with the items selected (all of them under that folder): the
// session's file manager selects them where it offers to, else the folder opens with the desktop's handler.
HRESULT SHOpenFolderAndSelectItems(PCIDLIST_ABSOLUTE folder, UINT count, PCIDLIST_ABSOLUTE* items, DWORD flags);

namespace Platform {

// Starts a process from its arguments (argv[0] is looked up in PATH) in a working folder (empty: the
// current one); returns 0 or the Windows error code.
using ShellLauncher = std::function<DWORD(const std::vector<std::string>& argv, const std::string& directory)>;
// Replaces the launcher (tests); an empty one restores the real one.
void setShellLauncher(ShellLauncher launcher);

// Asks the file manager of the session bus (DBUS_SESSION_BUS_ADDRESS, else $XDG_RUNTIME_DIR/bus) to show
// the files (POSIX paths) selected in their folders; false when there is no bus or no file manager on it.
bool showItemsInFileManager(const std::vector<std::string>& paths);

}  // namespace Platform
