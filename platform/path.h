#pragma once
// Paths as the platform's file functions take them. The program's algorithms pass POSIX paths of this
// machine, and paths recorded on a backed-up Windows machine ("C:\Users\...", "\\?\C:\...", backslashes);
// both are accepted as they stand:
// - the long-path prefix "\\?\" is dropped and "\" is read as "/";
// - a drive letter maps to the folder configured for it (by default "<letter>" under "Restored drives" in
//   $XDG_DATA_HOME), which is created on first use, as a drive always exists;
// - in a Windows path "." and empty components go; ".." and a ':' inside a name (a drive or a stream
//   where a name belongs) are refused with ERROR_BAD_PATHNAME, since a recorded path never climbs and
//   nothing a server or an archive names may land outside where it was meant to go;
// - network paths ("\\server\share") are refused with ERROR_BAD_PATHNAME;
// - a POSIX path (no drive, no prefix, no backslash) passes unchanged.

#include <string>

#include "platform/types.h"

namespace Platform {

// The POSIX path (UTF-8) for a path as the file functions take it; false with the last error set
// (ERROR_NO_UNICODE_TRANSLATION, ERROR_BAD_PATHNAME, ERROR_PATH_NOT_FOUND when a drive's folder cannot be
// made) when it cannot be used.
bool nativePath(LPCWSTR path, std::string& result);

// Conversions of path text between UTF-8 and wide form; false with ERROR_NO_UNICODE_TRANSLATION for text
// that is not valid in its form.
bool narrowPath(const std::wstring& text, std::string& result);
bool widePath(const std::string& text, std::wstring& result);

// Makes `folder` the one a drive letter maps to (the program sets it from its settings at start-up); an
// empty folder restores the default.
void setDriveFolder(wchar_t letter, const std::string& folder);

}  // namespace Platform
