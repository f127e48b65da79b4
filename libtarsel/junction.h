#pragma once
// Directory junctions. Here a junction is a symbolic link to an absolute folder path; the mount-point
// reparse buffer that describes one keeps its little-endian layout (tag 0xA0000003, then the offsets and
// lengths of the substitute name "\??\<path>" and the print name "<path>", both UTF-16 with a NUL each).

#include <cstdint>
#include <string>
#include <vector>

constexpr uint32_t IO_REPARSE_TAG_MOUNT_POINT = 0xA0000003;

std::vector<uint8_t> buildMountPointReparseBuffer(const std::wstring& substituteName, const std::wstring& printName);
// The substitute and print names of a mount-point buffer; false (ERROR_INVALID_PARAMETER) for another tag
// or a buffer whose lengths do not fit it.
bool parseMountPointReparseBuffer(const std::vector<uint8_t>& buffer, std::wstring& substituteName,
                                  std::wstring& printName);

// Makes the folder a junction to the target's absolute path (a trailing "/" dropped except for the root).
// The folder may exist if empty. False with the failing step's error as the last error.
bool createJunction(const std::wstring& junction, const std::wstring& target);
// The target a junction leads to. False with the last error (ERROR_NOT_A_REPARSE_POINT for a folder that is
// no junction) and an empty target.
bool readJunction(const std::wstring& junction, std::wstring& target);
