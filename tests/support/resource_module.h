#pragma once
// Resource modules made for a test: a resource script compiled by windres and linked into a resource-only
// DLL by the PE linker, as the build makes the language modules.

#include <string>

namespace TestPeers {

// Writes the script (UTF-8) to <folder>/module.rc, compiles it with the folder as the place its file
// references are found, and links <folder>/<moduleName>. Returns the module's path; fails the calling
// test (and returns an empty path) when a tool fails.
std::string buildResourceModule(const std::string& folder, const std::string& script,
                                const std::string& moduleName = "Kivrel.dll.mui");

}  // namespace TestPeers
