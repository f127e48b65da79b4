// Opening documents, addresses and programs. Every start goes through the launcher as an argument list:
// nothing the caller passes is ever read by a shell.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cwctype>
#include <mutex>

#include "platform/error.h"
#include "platform/local_memory.h"
#include "platform/path.h"
#include "platform/process_handle.h"
#include "platform/shell32/shell32.h"

extern char** environ;

namespace {

constexpr DWORD kNoAssociation = 1155;  // ERROR_NO_ASSOCIATION
constexpr ULONG_PTR kStarted = 42;

// Starts the process; it is reaped when it ends. A handle of it goes to *process when one is asked for.
DWORD spawn(const std::vector<std::string>& argv, const std::string& directory, HANDLE* process) {
    std::vector<char*> args;
    for (const auto& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (!directory.empty())
        posix_spawn_file_actions_addchdir_np(&actions, directory.c_str());
    pid_t pid;
    int error = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error)
        return Platform::win32ErrorFromErrno(error);
    HANDLE handle = Platform::watchChildProcess(pid, process != nullptr);
    if (process)
        *process = handle;
    return 0;
}

std::mutex launcherMutex;
Platform::ShellLauncher launcher;

// A replaced launcher starts no process of ours: the handle stays NULL, as Windows leaves it when no new
// process was made.
DWORD launch(const std::vector<std::string>& argv, const std::string& directory, HANDLE* process = nullptr) {
    Platform::ShellLauncher current;
    {
        std::lock_guard lock(launcherMutex);
        current = launcher;
    }
    return current ? current(argv, directory) : spawn(argv, directory, process);
}

// "https://...", "mailto:..." — a scheme of two or more letters, so that "C:\..." stays a path.
bool isAddress(const std::wstring& file) {
    size_t colon = file.find(L':');
    if (colon < 2 || colon == std::wstring::npos || !std::iswalpha(file[0]))
        return false;
    for (size_t i = 1; i < colon; ++i) {
        if (!std::iswalnum(file[i]) && file[i] != L'+' && file[i] != L'-' && file[i] != L'.')
            return false;
    }
    return true;
}

bool utf8(const std::wstring& text, std::string& out) { return Platform::narrowPath(text, out); }

// The parameters split as a program's own command line would be.
bool parameters(LPCWSTR text, std::vector<std::string>& out) {
    if (!text || !*text)
        return true;
    std::wstring line = L"x " + std::wstring(text);
    int count = 0;
    LPWSTR* args = CommandLineToArgvW(line.c_str(), &count);
    if (!args)
        return false;
    bool ok = true;
    for (int i = 1; i < count && ok; ++i) {
        std::string arg;
        ok = utf8(args[i], arg);
        out.push_back(std::move(arg));
    }
    LocalFree(args);
    return ok;
}

DWORD execute(const SHELLEXECUTEINFOW& info, HANDLE* process) {
    if (!info.lpFile || !*info.lpFile)
        return ERROR_INVALID_PARAMETER;
    std::wstring verb = info.lpVerb ? info.lpVerb : L"";
    bool elevate = verb == L"runas";
    if (!verb.empty() && verb != L"open" && !elevate)
        return kNoAssociation;
    std::string directory;
    if (info.lpDirectory && *info.lpDirectory && !Platform::nativePath(info.lpDirectory, directory))
        return GetLastError();
    std::vector<std::string> argv;
    if (isAddress(info.lpFile)) {
        std::string address;
        if (elevate || !utf8(info.lpFile, address))
            return elevate ? kNoAssociation : ERROR_INVALID_PARAMETER;
        argv = {"xdg-open", address};
        return launch(argv, directory, process);
    }
    std::string target;
    if (!Platform::nativePath(info.lpFile, target))
        return GetLastError();
    if (target[0] != '/') {
        // Relative names are found in the working folder given, as the handler would not know it.
        char* resolved = ::realpath(((directory.empty() ? "." : directory) + "/" + target).c_str(), nullptr);
        if (!resolved)
            return Platform::win32ErrorFromErrno(errno);
        target = resolved;
        std::free(resolved);
    }
    struct stat status;
    if (::stat(target.c_str(), &status) != 0)
        return Platform::win32ErrorFromErrno(errno);
    bool program = S_ISREG(status.st_mode) && ::access(target.c_str(), X_OK) == 0;
    if (!program) {
        if (elevate)
            return kNoAssociation;
        argv = {"xdg-open", target};
        return launch(argv, directory, process);
    }
    if (elevate)
        argv.push_back("pkexec");
    argv.push_back(target);
    if (!parameters(info.lpParameters, argv))
        return ERROR_INVALID_PARAMETER;
    return launch(argv, directory, process);
}

}  // namespace

BOOL ShellExecuteExW(SHELLEXECUTEINFOW* info) {
    if (!info || info->cbSize < sizeof(SHELLEXECUTEINFOW)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    info->hProcess = nullptr;
    DWORD error = execute(*info, info->fMask & SEE_MASK_NOCLOSEPROCESS ? &info->hProcess : nullptr);
    info->hInstApp = reinterpret_cast<HINSTANCE>(error == 0 ? kStarted : error == kNoAssociation ? 31
                                                 : error <= 32                ? error
                                                                              : ERROR_ACCESS_DENIED);
    if (error) {
        SetLastError(error);
        return FALSE;
    }
    return TRUE;
}

HINSTANCE ShellExecuteW(HWND owner, LPCWSTR verb, LPCWSTR file, LPCWSTR parameters, LPCWSTR directory,
                        int show) {
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    info.hwnd = owner;
    info.lpVerb = verb;
    info.lpFile = file;
    info.lpParameters = parameters;
    info.lpDirectory = directory;
    info.nShow = show;
    ShellExecuteExW(&info);
    return info.hInstApp;
}

HRESULT SHOpenFolderAndSelectItems(PCIDLIST_ABSOLUTE folder, UINT count, PCIDLIST_ABSOLUTE* items, DWORD) {
    wchar_t path[MAX_PATH];
    if (!SHGetPathFromIDListW(folder, path) || (count && !items))
        return E_INVALIDARG;
    std::string native;
    if (!utf8(path, native))
        return E_INVALIDARG;
    // Without items the folder names the one item to show, in its own folder.
    struct stat status;
    bool item = count == 0 && (::stat(native.c_str(), &status) != 0 || !S_ISDIR(status.st_mode));
    std::vector<std::string> selected;
    if (item)
        selected.push_back(native);
    for (UINT i = 0; i < count; ++i) {
        wchar_t child[MAX_PATH];
        std::string childPath;
        if (SHGetPathFromIDListW(items[i], child) && utf8(child, childPath))
            selected.push_back(childPath);
    }
    if (!selected.empty() && Platform::showItemsInFileManager(selected))
        return S_OK;
    // The desktop's handler opens the folder; it has no way to mark items in it.
    if (item)
        native = native.substr(0, std::max<size_t>(native.rfind('/'), 1));
    return launch({"xdg-open", native}, "") == 0 ? S_OK : E_FAIL;
}

namespace Platform {

void setShellLauncher(ShellLauncher replacement) {
    std::lock_guard lock(launcherMutex);
    launcher = std::move(replacement);
}

}  // namespace Platform
