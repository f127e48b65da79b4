#pragma once
// Tar files with entries no archiver would make (paths that climb out, links to outside, devices), written
// by python's tarfile.

#include <string>

namespace TestPeers {

// Writes a PAX-format tar file at path from python calls, one a line, of
//     add(name, kind=tarfile.REGTYPE, link="", data=b"x")
// in which sys.argv[2] is argument. Returns python's exit status.
int craftTar(const std::string& path, const std::string& argument, const std::string& entries);

}  // namespace TestPeers
