#pragma once
// Tar files with entries no archiver would make (paths that climb out, links to outside, devices), written
// by python's tarfile.

#include <string>
#include <vector>

namespace TestPeers {

// Writes a PAX-format tar file at path from python calls, one a line, of
//     add(name, kind=tarfile.REGTYPE, link="", data=b"x")
// in which sys.argv[2] is argument. Returns python's exit status.
int craftTar(const std::string& path, const std::string& argument, const std::string& entries);

// Archives whose links, taken together, try to lead outside the folder they are extracted into. Each is
// extracted into an empty folder "dest" beside a folder "outside" that holds a file "target" (text "t"),
// after `setup` (a shell script run in their common folder, may be empty).
struct LinkEscape {
    const char* name;
    const char* setup;
    // For craftTar, with sys.argv[2] the path of "outside".
    const char* entries;
    // The entries refused, one a line in archive order, and what dest then holds (as describeTree tells).
    const char* refused;
    const char* result;
};
const std::vector<LinkEscape>& linkEscapes();
// Writes the archive of each of them as "<index>.tar" into folder, in one run of python.
int craftLinkEscapes(const std::string& folder, const std::string& argument);
// Readies folder for one of them: "dest" empty, "outside" afresh with its target, then the setup run; the
// shell's exit status.
int prepareLinkEscape(const std::string& folder, const LinkEscape& escape);

// What a folder holds, one sorted line per path below it (links are not followed): "name/" for a folder,
// "name -> target" for a symbolic link, "name = data" for a file; a path that leads outside the folder
// once every link is followed gets " OUTSIDE" appended.
std::string describeTree(const std::string& folder);

}  // namespace TestPeers
