#pragma once
// Path questions the library shares.

#include <string>

// True for an existing file that is no directory, whatever the path's length or form.
bool FileExistsLong(const std::wstring& path);
// The folder part of a path (long-path prefix removed), without a trailing separator; the root keeps its.
std::wstring ParentDirectory(const std::wstring& path);
