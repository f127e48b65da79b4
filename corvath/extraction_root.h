#pragma once
// Where extracted archive entries are created. Names come from archives and are outside input: a name
// that is empty or absolute (a leading "/" or "\", a drive letter), or has a ".." component or a NUL
// byte, is refused, and "\" counts as a separator as it does in the paths of backed-up Windows machines.
// Everything is created below the root folder by walking the name one component at a time without
// following symbolic links, so a link that an earlier entry made (or that was there before) never leads
// a later entry outside. A symbolic link is made only when its target is relative and climbs, with
// leading ".." components only, no higher than the root, and a hard link to a symbolic link is made as a
// symbolic link by the same rule from its own place: every link made here then leads below the root,
// however links lead through each other. A file is always created new, so it never writes through a
// hard link into another name's data.
//
// Failures are errno values (the callers turn them into their own codes); EINVAL marks a refused name or
// link target. Missing parent folders are not made: an archive lists its folders as entries of their own.
// One thread uses an object at a time.

#include <optional>
#include <string>
#include <vector>

namespace Corvath {

// The components of a safe relative entry name, or nothing for a name that must be refused. A name of
// only "." and separators ("./" in an archive made of a folder) is the root itself: no components.
std::optional<std::vector<std::string>> safeEntryPath(const std::string& name);

class ExtractionRoot {
public:
    // Opens the folder (a POSIX path; links in it are followed: it is the user's choice). error() tells
    // whether that worked.
    explicit ExtractionRoot(const std::string& folder);
    ~ExtractionRoot();
    ExtractionRoot(const ExtractionRoot&) = delete;
    ExtractionRoot& operator=(const ExtractionRoot&) = delete;

    // 0, or the errno of opening the folder.
    int error() const { return m_error; }

    // A new regular file replacing any non-folder of that name, open for writing: a descriptor, or -1 with
    // errno set.
    int createFile(const std::vector<std::string>& path);
    // A folder (one already there is fine): 0, or -1 with errno set.
    int makeFolder(const std::vector<std::string>& path);
    // A symbolic link replacing any non-folder of that name: 0, or -1 with errno set.
    int makeSymlink(const std::vector<std::string>& path, const std::string& target);
    // A hard link to an entry already below the root, not a folder: 0, or -1 with errno set. When that
    // entry is a symbolic link, a symbolic link with the same target is made instead, by the rule above
    // for its new place.
    int makeHardLink(const std::vector<std::string>& path, const std::vector<std::string>& existing);
    // Removes a file (not a folder): 0, or -1 with errno set.
    int remove(const std::vector<std::string>& path);

private:
    // The folder that holds the path's last component, walked without following links: a descriptor
    // (the caller closes it), or -1 with errno set.
    int openParent(const std::vector<std::string>& path);
    // Runs make(parent, name), which returns -1 on failure; when it fails with EEXIST, removes a non-folder
    // of that name and runs it again.
    template <class Make>
    int replacing(const std::vector<std::string>& path, Make make);

    int m_root = -1;
    int m_error = 0;
};

}  // namespace Corvath
