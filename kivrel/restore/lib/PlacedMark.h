#pragma once
// The mark a restored file carries from the moment it is moved into place: which restore placed it, from
// which server path and version, and the size and last-write time it had then. It is set on the part
// file before the rename, so the file and its mark arrive together: a start after a kill takes a file
// whose mark is its own and whose size and time still match as restored, instead of fetching it again,
// and a second server path of the restore that comes out as the same local name is told apart.
// Kept in the extended attribute "user.restoremark".

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>

namespace Ulvo {

struct PlacedMark {
    int32_t restoreId = 0;
    int64_t stime = 0;
    std::string path;  // the server path, UTF-8
    uint64_t size = 0;
    int64_t modifiedSeconds = 0;
    int64_t modifiedNanoseconds = 0;

    // Size and last-write time as the file at the path has them now.
    bool matches(const struct stat& st) const;
};

// False (errno set) when the file system keeps no extended attributes or refuses.
bool writePlacedMark(int fd, const PlacedMark& mark);
// The mark of the file at the path (never followed when a link); none when it has none.
std::optional<PlacedMark> readPlacedMark(const std::string& path);

}  // namespace Ulvo
