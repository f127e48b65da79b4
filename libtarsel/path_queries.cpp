/*
 * Answers existence and parent-folder questions for paths that may be long or carry the long-path
 * prefix.
 */
#include "libtarsel/path_queries.h"
#include "libtarsel/string_utils.h"

#include "platform/file.h"

bool FileExistsLong(const std::wstring& path) {
    std::wstring name = path;
    // Only paths over 255 characters are converted to long-path form.
    if (name.size() > 255)
        Tarsel::ToLongPathForm(name);
    const DWORD attributes = GetFileAttributesW(name.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

std::wstring ParentDirectory(const std::wstring& path) {
    const std::wstring plain = Tarsel::FromLongPathForm(path);
    const size_t separator = plain.find_last_of(L"/\\");
    if (separator == std::wstring::npos)
        return {};
    // A root's separator is part of the root: C:\ and / are folders themselves.
    if (separator == 0 || (separator == 2 && plain[1] == L':'))
        return plain.substr(0, separator + 1);
    // "/a/b" gives "/a". The root cases give "C:\" for "C:\x" and "/" for "/x", and a bare name
    // gives empty.
    return plain.substr(0, separator);
}
