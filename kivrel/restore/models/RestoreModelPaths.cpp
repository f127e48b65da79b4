// Where a restore's files land: the common root of the server paths, the destination and the volumes.

#include <cwctype>
#include <stdexcept>

#include "kivrel/restore/lib/FileSystemHelper.h"
#include "kivrel/restore/models/RestoreModel.h"
#include "quarnel/string.h"

namespace Ulvo {

static bool equalIgnoringCase(const std::wstring& a, const std::wstring& b, size_t length) {
    if (a.size() < length || b.size() < length) return false;
    for (size_t i = 0; i < length; ++i) {
        if (std::towlower(a[i]) != std::towlower(b[i])) return false;
    }
    return true;
}

static bool startsWith(const std::wstring& text, const std::wstring& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

// The path's components, each one that names the folder itself or a parent ("." or "..") made a plain
// name of as many "_", a drive letter's colon made "_", and empty components dropped: whatever a server
// sends, the result is a relative path that stays below the folder it is joined to.
static std::wstring confinedRelative(const std::wstring& path) {
    std::wstring result, component;
    auto flush = [&] {
        if (component.empty()) return;
        if (component.find_first_not_of(L'.') == std::wstring::npos) component.assign(component.size(), L'_');
        for (wchar_t& c : component) {
            if (c == L':') c = L'_';
        }
        if (!result.empty()) result += L'\\';
        result += component;
        component.clear();
    };
    for (wchar_t c : path) {
        if (c == L'\\' || c == L'/')
            flush();
        else
            component += c;
    }
    flush();
    return result.empty() ? L"_" : result;
}

// The same for a path that keeps its own root (a restore to the files' original places): only the
// components that would climb out of it are neutralised.
static std::wstring withoutParentSteps(const std::wstring& path) {
    std::wstring result;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find(L'\\', start);
        if (end == std::wstring::npos) end = path.size();
        std::wstring component = path.substr(start, end - start);
        if (!component.empty() && component.find_first_not_of(L'.') == std::wstring::npos)
            component.assign(component.size(), L'_');
        result += component;
        if (end < path.size()) result += L'\\';
        start = end + 1;
    }
    return result;
}

void RestoreModel::updateCommonRootPathLocked(const std::wstring& path) {
    if (m_commonRootFinal) return;
    if (m_commonRootPath.empty()) {
        size_t at = path.rfind(L'/');
        if (at == std::wstring::npos) at = path.rfind(L'\\');
        if (at == std::wstring::npos) {
            m_commonRootFinal = true;
            m_commonRootPath.clear();
        } else {
            m_commonRootPath = path.substr(0, at + 1);
        }
        return;
    }
    size_t length = m_commonRootPath.size();
    if (equalIgnoringCase(path, m_commonRootPath, length)) return;
    for (size_t n = length; n >= 1; --n) {
        wchar_t c = m_commonRootPath[n - 1];
        if ((c == L'\\' || c == L'/') && equalIgnoringCase(m_commonRootPath, path, n)) {
            m_commonRootPath = path.substr(0, n);
            return;
        }
    }
    m_commonRootFinal = true;
    m_commonRootPath.clear();
}

void RestoreModel::sanitizeServerPath(std::wstring& text) {
    for (wchar_t& c : text) {
        if (c < 32 || c == L'"' || c == L'*' || c == L':' || c == L'<' || c == L'>' || c == L'?' || c == L'\\' ||
            c == L'|')
            c = L'_';
    }
    for (wchar_t& c : text) {
        if (c == L'/') c = L'\\';
    }
}

bool RestoreModel::mapToStagingPath(RestoreFile& file) {
    if (!vssIncluded.load() || !vssNeeded.load()) return false;
    bool staged = startsWith(file.path, L"simple.map") || startsWith(file.path, L"conf.dat") ||
                  startsWith(file.path, L"VSS\\");
    std::wstring staging;
    {
        std::lock_guard<std::mutex> lock(m_textLock);
        if (!staged) {
            std::string utf8 = Quarnel::toUtf8(file.path);
            for (const VssSet& set : m_vssSets) {
                for (const std::string& name : set.files) staged = staged || name == utf8;
            }
        }
        staging = m_vssStagingDirectory;
    }
    if (!staged) return false;
    std::wstring text;
    for (wchar_t c : file.localPath) {
        if (c != L':') text += c;
    }
    file.localPath = staging + L"\\" + confinedRelative(text);
    return true;
}

std::wstring RestoreModel::localPathFor(RestoreFile& file, bool noPrefix) {
    if (file.path.empty()) return std::wstring();
    std::wstring local = file.path;
    if (local.find(L'/') != std::wstring::npos) sanitizeServerPath(local);
    file.localPath = local;
    if (mapToStagingPath(file)) return file.localPath;

    std::wstring destination = getDestination();
    if (!destination.empty()) {
        std::wstring root = getCommonRootPath();
        if (root.find(L'/') != std::wstring::npos) sanitizeServerPath(root);
        // The part after the common root goes under the destination, confined to it.
        std::wstring tail;
        try {
            std::wstring rebased = FileSystemHelper::rebasePath(local, destination, root);
            tail = rebased.substr(destination.size());
        } catch (const std::out_of_range&) {
            tail = local;
        }
        std::wstring base = destination;
        if (base.size() > 1 && base.back() == L'\\') base.pop_back();
        file.localPath = base + L"\\" + confinedRelative(tail);
    } else {
        file.localPath = withoutParentSteps(local);
    }
    if (!noPrefix && !startsWith(file.localPath, L"\\\\?\\")) {
        if (startsWith(file.localPath, L"\\\\"))
            file.localPath = L"\\\\?\\UNC\\" + file.localPath.substr(2);
        else
            file.localPath = L"\\\\?\\" + file.localPath;
    }
    return file.localPath;
}

RestoreModel::VolumeMap RestoreModel::getVolumeSizes() const {
    std::lock_guard<std::recursive_mutex> lock(m_filesLock);
    return m_volumeSizes;
}

void RestoreModel::setVolumeSizes(const VolumeMap& sizes) {
    std::lock_guard<std::recursive_mutex> lock(m_filesLock);
    m_volumeSizes = sizes;
}

void RestoreModel::setDestination(const std::wstring& destination) {
    {
        std::lock_guard<std::mutex> lock(m_textLock);
        m_destination = destination;
    }
    destinationChanged(shared_from_this());
}

std::wstring RestoreModel::getDestination() const {
    std::lock_guard<std::mutex> lock(m_textLock);
    return m_destination;
}

void RestoreModel::setCommonRootPath(const std::wstring& root) {
    std::lock_guard<std::recursive_mutex> lock(m_filesLock);
    m_commonRootPath = root;
}

std::wstring RestoreModel::getCommonRootPath() const {
    std::lock_guard<std::recursive_mutex> lock(m_filesLock);
    return m_commonRootPath;
}

}  // namespace Ulvo
