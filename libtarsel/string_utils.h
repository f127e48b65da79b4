#pragma once
// Small helpers the library shares: GUID and hexadecimal text, UTF-8 conversions, the long-path forms of
// Windows paths, directory creation with every missing parent, file sizes and the thread-stop test.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "libtarsel/utf8.h"
#include "platform/types.h"

// Declared by platform/find_file.h, which is not pulled in here: its file constants clash with the
// registry's in files that use both.
struct _WIN32_FIND_DATAW;

namespace Tarsel {

typedef std::array<uint8_t, 16> Guid;

extern const std::wstring kLongPathPrefix;     // "\\?\"
extern const std::wstring kLongUncPathPrefix;  // "\\?\UNC\"
extern const std::wstring kUncPathPrefix;      // "\\"

// A new random GUID as 36 lower-case characters, without braces.
std::wstring NewGuidString();
// 8-4-4-4-12 lower-case groups in the byte order Windows keeps a GUID in (the first three fields little
// endian), with braces when asked.
std::wstring GuidToString(const Guid& guid, bool withBraces);

std::wstring BytesToHex(const void* bytes, size_t count);
// Exactly 40 hexadecimal characters into 20 bytes; false for shorter text or a character that is neither a
// digit nor a letter. Characters after the 40th are not looked at.
bool HexToDigest(const std::wstring& text, uint8_t digest[20]);

void ToLongPathForm(std::wstring& path);
std::wstring FromLongPathForm(const std::wstring& path);

// Creates the folder and every missing parent; 0 or the first Windows error. The path is left in long form
// with backslashes and a trailing backslash.
DWORD LongMkDir(std::wstring& path);
// Size of a file, or of a folder's own entry.
bool GetFileSizeByPath(const std::wstring& path, uint64_t& size);
// Whether a folder (not a file) exists at the path.
bool FolderExists(const std::wstring& path);
// FindFirstFileW, retried once in long form for a long path.
HANDLE FindFirstFileLong(const std::wstring& path, _WIN32_FIND_DATAW* findData);

// Whether the calling library thread has been asked to stop; false on any other thread.
bool ShouldThreadStop();

}  // namespace Tarsel
