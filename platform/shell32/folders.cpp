// Special folders and shell items. An item holds one file-system path (UTF-8, after a WORD length as
// item lists are laid out, and ended by a zero length); an item with an empty path is a folder that
// has no place on the disk.
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "platform/error.h"
#include "platform/path.h"
#include "platform/shell32/shell32.h"

namespace {

class ShellAllocator final : public IMalloc {
public:
    ULONG AddRef() override { return 2; }
    ULONG Release() override { return 1; }
    void* Alloc(size_t bytes) override { return std::malloc(bytes); }
    void Free(void* block) override { std::free(block); }
};

ShellAllocator allocator;

std::string home() {
    const char* value = std::getenv("HOME");
    return value ? value : "";
}

std::string baseFolder(const char* variable, const char* fallback) {
    const char* value = std::getenv(variable);
    return value && *value == '/' ? value : home() + fallback;
}

// A user folder from $XDG_CONFIG_HOME/user-dirs.dirs (lines such as XDG_MUSIC_DIR="$HOME/Music"), or its
// usual place under the home folder.
std::string userFolder(const std::string& key, const char* fallback) {
    std::ifstream dirs(baseFolder("XDG_CONFIG_HOME", "/.config") + "/user-dirs.dirs");
    for (std::string line; std::getline(dirs, line);) {
        if (line.compare(0, key.size() + 1, key + "=") != 0)
            continue;
        std::string value = line.substr(key.size() + 1);
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
            value = value.substr(1, value.size() - 2);
        if (value.compare(0, 5, "$HOME") == 0)
            value = home() + value.substr(5);
        if (!value.empty() && value[0] == '/')
            return value;
    }
    return home() + "/" + fallback;
}

bool folderPath(int folder, std::string& path) {
    switch (folder) {
    case CSIDL_DESKTOP:
    case CSIDL_DESKTOPDIRECTORY: path = userFolder("XDG_DESKTOP_DIR", "Desktop"); return true;
    case CSIDL_PERSONAL: path = userFolder("XDG_DOCUMENTS_DIR", "Documents"); return true;
    case CSIDL_MYMUSIC: path = userFolder("XDG_MUSIC_DIR", "Music"); return true;
    case CSIDL_MYPICTURES: path = userFolder("XDG_PICTURES_DIR", "Pictures"); return true;
    case CSIDL_MYVIDEO: path = userFolder("XDG_VIDEOS_DIR", "Videos"); return true;
    case CSIDL_TEMPLATES: path = userFolder("XDG_TEMPLATES_DIR", "Templates"); return true;
    case CSIDL_APPDATA: path = baseFolder("XDG_CONFIG_HOME", "/.config"); return true;
    case CSIDL_LOCAL_APPDATA: path = baseFolder("XDG_DATA_HOME", "/.local/share"); return true;
    case CSIDL_STARTUP: path = baseFolder("XDG_CONFIG_HOME", "/.config") + "/autostart"; return true;
    case CSIDL_BITBUCKET: path = baseFolder("XDG_DATA_HOME", "/.local/share") + "/Trash"; return true;
    case CSIDL_PROFILE: path = home(); return true;
    case CSIDL_CONTROLS: path.clear(); return true;
    }
    return false;
}

PIDLIST_ABSOLUTE makeItem(const std::string& path) {
    size_t cb = sizeof(WORD) + path.size() + 1;
    if (cb > 0xFFFF)
        return nullptr;
    auto bytes = static_cast<BYTE*>(allocator.Alloc(cb + sizeof(WORD)));
    if (!bytes)
        return nullptr;
    WORD length = WORD(cb), end = 0;
    std::memcpy(bytes, &length, sizeof length);
    std::memcpy(bytes + sizeof(WORD), path.c_str(), path.size() + 1);
    std::memcpy(bytes + cb, &end, sizeof end);
    return reinterpret_cast<PIDLIST_ABSOLUTE>(bytes);
}

bool makeFolders(const std::string& path) {
    for (size_t at = path.find('/', 1);; at = path.find('/', at + 1)) {
        std::string level = path.substr(0, at);
        if (::mkdir(level.c_str(), 0700) != 0 && errno != EEXIST)
            return false;
        if (at == std::string::npos)
            return true;
    }
}

}  // namespace

HRESULT SHGetMalloc(IMalloc** result) {
    if (!result)
        return E_INVALIDARG;
    *result = &allocator;
    return S_OK;
}

HRESULT SHGetSpecialFolderLocation(HWND, int folder, PIDLIST_ABSOLUTE* item) {
    if (!item)
        return E_INVALIDARG;
    *item = nullptr;
    std::string path;
    if (!folderPath(folder & ~CSIDL_FLAG_CREATE, path) || (!path.empty() && path[0] != '/'))
        return E_FAIL;
    struct stat info;
    if (!path.empty() && ::stat(path.c_str(), &info) != 0 && !((folder & CSIDL_FLAG_CREATE) && makeFolders(path)))
        return E_FAIL;
    *item = makeItem(path);
    return *item ? S_OK : E_OUTOFMEMORY;
}

BOOL SHGetSpecialFolderPathW(HWND owner, LPWSTR path, int folder, BOOL create) {
    PIDLIST_ABSOLUTE item = nullptr;
    if (!SUCCEEDED(SHGetSpecialFolderLocation(owner, folder | (create ? CSIDL_FLAG_CREATE : 0), &item)))
        return FALSE;
    BOOL found = SHGetPathFromIDListW(item, path);
    ILFree(item);
    return found;
}

PIDLIST_ABSOLUTE ILCreateFromPathW(LPCWSTR path) {
    std::string native;
    if (!path || !*path || !Platform::nativePath(path, native) || native[0] != '/')
        return nullptr;
    return makeItem(native);
}

BOOL SHGetPathFromIDListW(PCIDLIST_ABSOLUTE item, LPWSTR path) {
    if (!path)
        return FALSE;
    *path = 0;
    if (!item)
        return FALSE;
    auto text = reinterpret_cast<const char*>(item->mkid.abID);
    std::wstring wide;
    if (!*text || !Platform::widePath(text, wide) || wide.size() >= MAX_PATH)
        return FALSE;
    std::memcpy(path, wide.c_str(), (wide.size() + 1) * sizeof(wchar_t));
    return TRUE;
}

void ILFree(PIDLIST_ABSOLUTE item) { allocator.Free(item); }
