/*
 * Maps the local restores' paths to native POSIX names, checks whether a name exists, and splits
 * relative paths into components. It also picks an unused part-file name beside a target.
 * Existence is tested with lstat, so links are judged as links and never followed.
 */
#include "kivrel/restore/lib/LocalPaths.h"

#include <sys/stat.h>

#include <random>

#include "kivrel/restore/lib/PartFileName.h"
#include "platform/path.h"

namespace Ulvo {

namespace {

const std::wstring kLongPrefix = L"\\\\?\\";

}  // namespace

bool localNativePath(const std::wstring& path, std::string& native) {
    // A starts-with test: the prefix is skipped only to see whether a POSIX path follows it. For
    // example, L"\\\\?\\/home/a" gives start 4 and is narrowed as "/home/a".
    const size_t start = path.rfind(kLongPrefix, 0) == 0 ? kLongPrefix.size() : 0;
    if (path.compare(start, 1, L"/") == 0) return Platform::narrowPath(path.substr(start), native);
    // Every other path, prefix included, goes to the platform's Windows-path reading.
    return Platform::nativePath(path.c_str(), native);
}

bool localFileExists(const std::string& native) {
    struct stat info;
    // lstat does not follow links, so a dangling link still counts as existing.
    return ::lstat(native.c_str(), &info) == 0 && !S_ISDIR(info.st_mode);
}

std::optional<std::vector<std::string>> localRelativePath(const std::string& path) {
    if (path.empty() || path[0] == '/' || path.find('\0') != std::string::npos) return std::nullopt;
    std::vector<std::string> components;
    size_t start = 0;
    for (;;) {
        const size_t end = path.find('/', start);
        std::string part = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
        // A ".." anywhere rejects the whole path. Example: "a//./b/" splits into "a", "", ".",
        // "b", "" and keeps ["a", "b"].
        if (part == "..") return std::nullopt;
        if (!part.empty() && part != ".") components.push_back(std::move(part));
        if (end == std::string::npos) return components;
        start = end + 1;
    }
}

std::string freePartFile(const std::string& nativeTarget) {
    // Each thread seeds its own generator once, so threads need no lock.
    thread_local std::mt19937 numbers{std::random_device{}()};
    const size_t slash = nativeTarget.rfind('/');
    // The folder keeps its trailing "/". A bare name gets an empty folder and stays relative.
    const std::string folder = slash == std::string::npos ? std::string() : nativeTarget.substr(0, slash + 1);
    const std::string name = nativeTarget.substr(folder.size());
    for (;;) {
        // Only the low 16 bits are used, so the number is in 0..65535.
        const std::string part = folder + shortPartFileLeaf(name, static_cast<int32_t>(numbers() & 0xffff));
        struct stat info;
        // Any lstat failure ends the search and hands back that name.
        if (::lstat(part.c_str(), &info) != 0) return part;
    }
}

}  // namespace Ulvo
