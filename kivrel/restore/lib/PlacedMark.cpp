/*
 * Keeps a PlacedMark as one line of text in an extended attribute: a version, the numeric fields
 * separated by spaces, and the server path last. writePlacedMark sets it on an open descriptor,
 * readPlacedMark parses it back from a path, and matches checks a stat against the size and time
 * recorded in the mark.
 */
#include "kivrel/restore/lib/PlacedMark.h"

#include <sys/xattr.h>

#include <sstream>

namespace Ulvo {

namespace {

// In the "user." namespace, which a file's owner may set without privileges.
const char* const kAttribute = "user.restoremark";

}  // namespace

// Only a regular file matches, and its time must agree to the nanosecond, so a file rewritten with
// the same size but touched since no longer matches.
bool PlacedMark::matches(const struct stat& st) const {
    return S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) == size &&
           st.st_mtim.tv_sec == modifiedSeconds && st.st_mtim.tv_nsec == modifiedNanoseconds;
}

bool writePlacedMark(int fd, const PlacedMark& mark) {
    std::ostringstream text;
    // The path goes last because it may contain spaces; the reader takes it whole to the end.
    text << "1 " << mark.restoreId << ' ' << mark.stime << ' ' << mark.size << ' ' << mark.modifiedSeconds << ' '
         << mark.modifiedNanoseconds << ' ' << mark.path;
    const std::string value = text.str();
    // Flags 0 create the attribute or replace an existing one.
    return ::fsetxattr(fd, kAttribute, value.data(), value.size(), 0) == 0;
}

std::optional<PlacedMark> readPlacedMark(const std::string& path) {
    char buffer[8192];
    // The value never follows a link. A value over 8192 bytes fails the call, and an empty one has
    // no fields, so both give none.
    const ssize_t length = ::lgetxattr(path.c_str(), kAttribute, buffer, sizeof buffer);
    if (length <= 0) return std::nullopt;
    std::istringstream text(std::string(buffer, static_cast<size_t>(length)));
    int version = 0;
    PlacedMark mark;
    // Every number must parse, the version must be 1, and exactly one space must separate the
    // numbers from the path.
    if (!(text >> version >> mark.restoreId >> mark.stime >> mark.size >> mark.modifiedSeconds >>
          mark.modifiedNanoseconds) ||
        version != 1 || text.get() != ' ')
        return std::nullopt;
    // The writer puts no NUL in the value, so this reads to the end and keeps spaces in the path;
    // an empty path is accepted.
    std::getline(text, mark.path, '\0');
    return mark;
}

}  // namespace Ulvo
