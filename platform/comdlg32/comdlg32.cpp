// The dialogs' requests and answers in their Windows form; the choosing itself is the chooser's.
#include "platform/comdlg32/comdlg32.h"

#include <sys/stat.h>

#include <cstring>
#include <mutex>

#include "platform/error.h"
#include "platform/path.h"
#include "platform/user32/window.h"

namespace {

// Turns OPENFILENAMEW and BROWSEINFOW requests into a FileDialogRequest, asks a chooser for POSIX
// paths, checks them against the caller's flags and writes them back in the Windows layout. choose
// prefers the injected chooser, copied under this mutex so setFileChooser on another thread can
// replace it while a dialog runs. Without one it runs the GTK chooser with the owner's top-level
// window disabled. Errors are kept per thread for CommDlgExtendedError.
std::mutex chooserMutex;
Platform::FileChooser injected;
thread_local DWORD lastError = 0;

std::optional<std::vector<std::string>> choose(const Platform::FileDialogRequest& request) {
    Platform::FileChooser chooser;
    {
        std::lock_guard lock(chooserMutex);
        chooser = injected;
    }
    if (chooser)
        return chooser(request);
    // The owner waits while the user chooses, as under any modal dialog.
    HWND owner = request.owner ? GetAncestor(request.owner, GA_ROOT) : nullptr;
    // Only a window this call disabled is enabled again, so an owner already disabled stays so.
    bool disabled = owner && IsWindowEnabled(owner);
    if (disabled)
        EnableWindow(owner, FALSE);
    auto answer = Platform::gtkFileChooser(request);
    if (disabled)
        EnableWindow(owner, TRUE);
    return answer;
}

// "Name\0pattern\0Name\0pattern\0\0".
std::vector<std::pair<std::wstring, std::wstring>> parseFilter(LPCWSTR filter) {
    std::vector<std::pair<std::wstring, std::wstring>> filters;
    // Stops at the empty string. A trailing name with no pattern is dropped: "Text\0*.txt\0\0"
    // gives one pair.
    while (filter && *filter) {
        std::wstring name = filter;
        filter += name.size() + 1;
        if (!*filter)
            break;
        std::wstring patterns = filter;
        filter += patterns.size() + 1;
        filters.emplace_back(std::move(name), std::move(patterns));
    }
    return filters;
}

bool exists(const std::string& path, bool folder) {
    struct stat info;
    return ::stat(path.c_str(), &info) == 0 && (!folder || S_ISDIR(info.st_mode));
}

std::string folderOf(const std::string& path) {
    size_t slash = path.rfind('/');
    // "/a/b" gives "/a", "/a" gives "/", and a path with no slash gives "".
    return slash == 0 ? "/" : path.substr(0, slash == std::string::npos ? 0 : slash);
}

// The answer as the caller's buffer holds it; empty when it is not valid text.
std::wstring answerText(const std::vector<std::string>& paths, bool list, WORD& offset) {
    std::wstring text, name;
    // One path comes whole, with offset after its last '/': "/home/u/a.txt" gives 8. In list form
    // an extra zero ends the list.
    if (!list || paths.size() == 1) {
        if (!Platform::widePath(paths[0], text))
            return {};
        offset = WORD(std::min<size_t>(text.rfind(L'/') + 1, 0xFFFF));
        if (list)
            text.push_back(0);
        return text;
    }
    // Several paths must share one folder or the answer is refused. "/d/a" and "/d/b" give
    // "/d\0a\0b\0", offset 3, and the terminator copied later ends the list.
    std::string folder = folderOf(paths[0]);
    if (!Platform::widePath(folder, text))
        return {};
    offset = WORD(std::min<size_t>(text.size() + 1, 0xFFFF));
    for (const std::string& path : paths) {
        if (folderOf(path) != folder || !Platform::widePath(path.substr(path.rfind('/') + 1), name))
            return {};
        text.push_back(0);
        text += name;
    }
    text.push_back(0);
    return text;
}

}  // namespace

BOOL GetOpenFileNameW(OPENFILENAMEW* dialog) {
    lastError = 0;
    if (!dialog || dialog->lStructSize < OPENFILENAME_SIZE_VERSION_400W) {
        lastError = CDERR_STRUCTSIZE;
        return FALSE;
    }
    if (!dialog->lpstrFile || dialog->nMaxFile == 0) {
        lastError = CDERR_INITIALIZATION;
        return FALSE;
    }
    Platform::FileDialogRequest request;
    request.owner = dialog->hwndOwner;
    request.title = dialog->lpstrTitle ? dialog->lpstrTitle : L"";
    // The list form needs both flags; either alone returns one full path.
    bool list = (dialog->Flags & (OFN_ALLOWMULTISELECT | OFN_EXPLORER)) == (OFN_ALLOWMULTISELECT | OFN_EXPLORER);
    request.multiple = list;
    request.filters = parseFilter(dialog->lpstrFilter);
    // nFilterIndex counts from 1; 0 also selects the first filter.
    request.filterIndex = dialog->nFilterIndex ? dialog->nFilterIndex - 1 : 0;
    request.initialFolder = dialog->lpstrInitialDir ? dialog->lpstrInitialDir : L"";
    // Bounded by nMaxFile, so an unterminated buffer is not read past its size.
    request.initialName.assign(dialog->lpstrFile, wcsnlen(dialog->lpstrFile, dialog->nMaxFile));
    auto answer = choose(request);
    // A cancel returns FALSE with lastError still 0.
    if (!answer || answer->empty())
        return FALSE;
    for (const std::string& path : *answer) {
        // Relative answers are refused whatever the flags.
        bool missing = path.empty() || path[0] != '/' ||
                       ((dialog->Flags & OFN_FILEMUSTEXIST) && !exists(path, false)) ||
                       ((dialog->Flags & OFN_PATHMUSTEXIST) && !exists(folderOf(path), true));
        if (missing) {
            lastError = FNERR_INVALIDFILENAME;
            return FALSE;
        }
    }
    WORD offset = 0;
    std::wstring text = answerText(*answer, list, offset);
    if (text.empty()) {
        lastError = FNERR_INVALIDFILENAME;
        return FALSE;
    }
    // The buffer must also hold the terminating zero.
    if (text.size() + 1 > dialog->nMaxFile) {
        // The size needed, where the caller can read it.
        dialog->lpstrFile[0] = wchar_t(std::min<size_t>(text.size() + 1, 0xFFFF));
        lastError = FNERR_BUFFERTOOSMALL;
        return FALSE;
    }
    std::memcpy(dialog->lpstrFile, text.c_str(), (text.size() + 1) * sizeof(wchar_t));
    dialog->nFileOffset = offset;
    size_t dot = text.find(L'.', offset);
    // The first '.' after the name start, plus one; 0 when there is none or for a list of several
    // files.
    dialog->nFileExtension = !list || answer->size() == 1
                                 ? WORD(dot == std::wstring::npos ? 0 : std::min<size_t>(dot + 1, 0xFFFF))
                                 : 0;
    return TRUE;
}

DWORD CommDlgExtendedError() { return lastError; }

PIDLIST_ABSOLUTE SHBrowseForFolderW(BROWSEINFOW* browse) {
    if (!browse)
        return nullptr;
    Platform::FileDialogRequest request;
    request.owner = browse->hwndOwner;
    request.title = browse->lpszTitle ? browse->lpszTitle : L"";
    request.folders = true;
    auto answer = choose(request);
    // Exactly one existing folder is accepted.
    if (!answer || answer->size() != 1 || !exists((*answer)[0], true))
        return nullptr;
    std::wstring path;
    if (!Platform::widePath((*answer)[0], path))
        return nullptr;
    PIDLIST_ABSOLUTE item = ILCreateFromPathW(path.c_str());
    if (item && browse->pszDisplayName) {
        // The root "/" keeps its whole path as its name; other names are cut to MAX_PATH - 1
        // characters.
        std::wstring name = path.size() > 1 ? path.substr(path.rfind(L'/') + 1) : path;
        name.resize(std::min<size_t>(name.size(), MAX_PATH - 1));
        std::memcpy(browse->pszDisplayName, name.c_str(), (name.size() + 1) * sizeof(wchar_t));
    }
    return item;
}

namespace Platform {

std::wstring selectedFilePath(const std::wstring& folder, const std::wstring& name) {
    // "/home/u" with "a" gives "/home/u/a"; "C:\x" with "a" gives "C:\x\a".
    bool posix = !folder.empty() && folder[0] == L'/' && folder.find(L'\\') == std::wstring::npos;
    wchar_t separator = posix ? L'/' : L'\\';
    if (!folder.empty() && folder.back() == separator)
        return folder + name;
    return folder + separator + name;
}

void setFileChooser(FileChooser chooser) {
    std::lock_guard lock(chooserMutex);
    // An empty function makes choose fall back to the GTK chooser.
    injected = std::move(chooser);
}

}  // namespace Platform
