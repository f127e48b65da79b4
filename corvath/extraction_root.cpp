#include "corvath/extraction_root.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace Corvath {

namespace {

// Closes a descriptor on every path out of a scope without touching errno.
class Descriptor {
public:
    explicit Descriptor(int fd) : m_fd(fd) {}
    ~Descriptor() {
        if (m_fd >= 0) {
            int saved = errno;
            ::close(m_fd);
            errno = saved;
        }
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return m_fd; }

private:
    int m_fd;
};

std::vector<std::string> split(const std::string& text, const char* separators) {
    std::vector<std::string> parts(1);
    for (char c : text) {
        if (std::string(separators).find(c) != std::string::npos)
            parts.emplace_back();
        else
            parts.back() += c;
    }
    return parts;
}

bool driveLetter(const std::string& first) {
    return first.size() >= 2 && first[1] == ':' &&
           ((first[0] >= 'A' && first[0] <= 'Z') || (first[0] >= 'a' && first[0] <= 'z'));
}

}  // namespace

std::optional<std::vector<std::string>> safeEntryPath(const std::string& name) {
    if (name.empty() || name.find('\0') != std::string::npos || name[0] == '/' || name[0] == '\\')
        return std::nullopt;
    std::vector<std::string> path;
    for (std::string& part : split(name, "/\\")) {
        if (part == "..")
            return std::nullopt;
        if (part.empty() || part == ".")
            continue;
        if (path.empty() && driveLetter(part))
            return std::nullopt;
        path.push_back(std::move(part));
    }
    return path;
}

ExtractionRoot::ExtractionRoot(const std::string& folder) {
    m_root = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (m_root < 0)
        m_error = errno;
}

ExtractionRoot::~ExtractionRoot() {
    if (m_root >= 0)
        ::close(m_root);
}

int ExtractionRoot::openParent(const std::vector<std::string>& path) {
    if (m_root < 0 || path.empty()) {
        errno = m_root < 0 ? m_error : EINVAL;
        return -1;
    }
    int fd = ::dup(m_root);
    if (fd < 0)
        return -1;
    for (size_t i = 0; i + 1 < path.size(); ++i) {
        Descriptor current(fd);
        // O_NOFOLLOW: a link in the way fails with ELOOP instead of leading somewhere else.
        fd = ::openat(current.get(), path[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0)
            return -1;
    }
    return fd;
}

int ExtractionRoot::createFile(const std::vector<std::string>& path) {
    // A new file, never the one already there: that may share its data with another name by a hard link.
    return replacing(path, [](int parent, const char* name) {
        return ::openat(parent, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    });
}

int ExtractionRoot::makeFolder(const std::vector<std::string>& path) {
    Descriptor parent(openParent(path));
    if (parent.get() < 0)
        return -1;
    if (::mkdirat(parent.get(), path.back().c_str(), 0777) == 0)
        return 0;
    if (errno != EEXIST)
        return -1;
    struct stat st;
    if (::fstatat(parent.get(), path.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode))
        return 0;
    errno = EEXIST;
    return -1;
}

template <class Make>
int ExtractionRoot::replacing(const std::vector<std::string>& path, Make make) {
    Descriptor parent(openParent(path));
    if (parent.get() < 0)
        return -1;
    const char* name = path.back().c_str();
    const int made = make(parent.get(), name);
    if (made >= 0)
        return made;
    if (errno != EEXIST)
        return -1;
    // Like a file, a link replaces what had its name; a folder stays.
    if (::unlinkat(parent.get(), name, 0) != 0)
        return -1;
    return make(parent.get(), name);
}

int ExtractionRoot::makeSymlink(const std::vector<std::string>& path, const std::string& target) {
    // The target is read from the link's folder. ".." may only lead, and no further than the root: after a
    // component it could climb from wherever that component (itself a link, perhaps) leads.
    if (target.empty() || target[0] == '/' || target.find('\0') != std::string::npos) {
        errno = EINVAL;
        return -1;
    }
    size_t climb = 0;
    bool descended = false;
    for (const std::string& part : split(target, "/")) {
        if (part == "..") {
            if (descended || ++climb > path.size() - 1) {
                errno = EINVAL;
                return -1;
            }
        } else if (!part.empty() && part != ".") {
            descended = true;
        }
    }
    return replacing(path, [&](int parent, const char* name) { return ::symlinkat(target.c_str(), parent, name); });
}

int ExtractionRoot::makeHardLink(const std::vector<std::string>& path, const std::vector<std::string>& existing) {
    Descriptor existingParent(openParent(existing));
    if (existingParent.get() < 0)
        return -1;
    const char* existingName = existing.back().c_str();
    struct stat st;
    if (::fstatat(existingParent.get(), existingName, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return -1;
    // No archiver links folders: a refused entry, not a failure of the extraction.
    if (S_ISDIR(st.st_mode)) {
        errno = EINVAL;
        return -1;
    }
    // A hard link to a symbolic link is the same link text read from another folder, where it may climb
    // out: it is made as a symbolic link of its own, checked from its new place.
    if (S_ISLNK(st.st_mode)) {
        char target[4096];
        const ssize_t n = ::readlinkat(existingParent.get(), existingName, target, sizeof(target));
        if (n < 0)
            return -1;
        if (static_cast<size_t>(n) == sizeof(target)) {
            errno = ENAMETOOLONG;
            return -1;
        }
        return makeSymlink(path, std::string(target, static_cast<size_t>(n)));
    }
    return replacing(path, [&](int parent, const char* name) {
        return ::linkat(existingParent.get(), existingName, parent, name, 0);
    });
}

int ExtractionRoot::remove(const std::vector<std::string>& path) {
    Descriptor parent(openParent(path));
    if (parent.get() < 0)
        return -1;
    return ::unlinkat(parent.get(), path.back().c_str(), 0);
}

}  // namespace Corvath
