#include "platform/path.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>
#include <vector>

#include "platform/error.h"
#include "platform/unicode.h"

namespace Platform {
namespace {

struct DriveFolders {
    std::mutex mutex;
    std::map<wchar_t, std::string> configured;
    std::map<wchar_t, std::string> made;  // folders known to exist, by letter
};

DriveFolders& drives() {
    static DriveFolders* instance = new DriveFolders;
    return *instance;
}

std::string defaultDriveFolder(wchar_t letter) {
    std::string base;
    const char* data = std::getenv("XDG_DATA_HOME");
    if (data && *data == '/') {
        base = data;
    } else {
        const char* home = std::getenv("HOME");
        base = std::string(home ? home : "") + "/.local/share";
    }
    return base + "/Restored drives/" + char(letter);
}

// Creates every missing level of an absolute folder path; the levels made here are private to the user.
bool makeFolders(const std::string& folder) {
    for (size_t at = folder.find('/', 1);; at = folder.find('/', at + 1)) {
        std::string level = folder.substr(0, at);
        if (!level.empty() && ::mkdir(level.c_str(), 0700) != 0 && errno != EEXIST) {
            setLastErrorFromErrno(errno);
            return false;
        }
        if (at == std::string::npos) return true;
    }
}

bool driveFolder(wchar_t letter, std::string& folder) {
    DriveFolders& d = drives();
    std::lock_guard<std::mutex> lock(d.mutex);
    auto made = d.made.find(letter);
    if (made != d.made.end()) {
        folder = made->second;
        return true;
    }
    auto configured = d.configured.find(letter);
    folder = configured != d.configured.end() ? configured->second : defaultDriveFolder(letter);
    if (!makeFolders(folder)) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return false;
    }
    d.made[letter] = folder;
    return true;
}

bool isSeparator(wchar_t c) {
    return c == L'\\' || c == L'/';
}

// The components of a Windows path, "." and empty ones left out. Recorded Windows paths never climb, so
// ".." is refused, as is a ':' anywhere but after the drive letter (a drive or a stream inside a name),
// so that no recorded name reaches outside where it was meant to go.
bool windowsComponents(const std::wstring& rest, std::vector<std::wstring>& parts) {
    size_t at = 0;
    while (at <= rest.size()) {
        size_t end = at;
        while (end < rest.size() && !isSeparator(rest[end])) ++end;
        std::wstring part = rest.substr(at, end - at);
        if (part == L".." || part.find(L':') != std::wstring::npos) {
            SetLastError(ERROR_BAD_PATHNAME);
            return false;
        }
        if (!part.empty() && part != L".") parts.push_back(part);
        at = end + 1;
    }
    return true;
}

std::wstring joined(const std::vector<std::wstring>& parts, bool rooted) {
    std::wstring result;
    for (const std::wstring& part : parts) {
        if (rooted || !result.empty()) result += L'/';
        result += part;
    }
    return result;
}

}  // namespace

bool nativePath(LPCWSTR path, std::string& result) {
    std::wstring p(path ? path : L"");
    const bool prefixed = p.rfind(L"\\\\?\\", 0) == 0;
    if (prefixed) {
        p.erase(0, 4);
        if (p.rfind(L"UNC\\", 0) == 0) {
            SetLastError(ERROR_BAD_PATHNAME);
            return false;
        }
    } else if (p.rfind(L"\\\\", 0) == 0) {
        SetLastError(ERROR_BAD_PATHNAME);
        return false;
    }

    const bool drive =
        p.size() >= 2 && p[1] == L':' && ((p[0] >= L'A' && p[0] <= L'Z') || (p[0] >= L'a' && p[0] <= L'z'));
    if (!drive && !prefixed && p.find(L'\\') == std::wstring::npos)
        return narrowPath(p, result);  // a POSIX path, as it stands

    std::vector<std::wstring> parts;
    if (!windowsComponents(drive ? p.substr(2) : p, parts)) return false;
    if (!drive) return narrowPath(joined(parts, !p.empty() && isSeparator(p[0])), result);
    std::string folder, rest;
    if (!narrowPath(joined(parts, true), rest) || !driveFolder(p[0] & ~0x20, folder)) return false;
    result = folder + rest;
    return true;
}

bool narrowPath(const std::wstring& text, std::string& result) {
    result.clear();
    if (text.empty()) return true;
    int n = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), int(text.size()), nullptr, 0,
                                nullptr, nullptr);
    if (n == 0) return false;
    result.assign(n, '\0');
    return WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), int(text.size()), result.data(), n,
                               nullptr, nullptr) == n;
}

bool widePath(const std::string& text, std::wstring& result) {
    result.clear();
    if (text.empty()) return true;
    int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), int(text.size()), nullptr, 0);
    if (n == 0) return false;
    result.assign(n, L'\0');
    return MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), int(text.size()), result.data(),
                               n) == n;
}

void setDriveFolder(wchar_t letter, const std::string& folder) {
    letter &= ~0x20;
    DriveFolders& d = drives();
    std::lock_guard<std::mutex> lock(d.mutex);
    d.made.erase(letter);
    if (folder.empty())
        d.configured.erase(letter);
    else
        d.configured[letter] = folder;
}

}  // namespace Platform
