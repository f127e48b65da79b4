/*
 * Builds and parses mount-point reparse buffers and emulates junctions with symbolic links.
 * createJunction makes the target absolute and passes it through build and parse to get the names
 * a junction holds. It then links the junction to the print name, and readJunction reads that link
 * back. The UTF-16 helpers convert between wide text, where each character is a code point, and
 * the buffer's little-endian units.
 */
#include "libtarsel/junction.h"

#include "platform/error.h"
#include "quarnel/string.h"

#include <cerrno>
#include <climits>
#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

namespace {

const std::wstring ntPrefix = L"\\??\\";

// The buffer holds UTF-16; a wide character here is a whole code point.
std::u16string toUnits(const std::wstring& text) {
    std::u16string units;
    for (wchar_t c : text) {
        const uint32_t code = static_cast<uint32_t>(c);
        if (code < 0x10000) {
            units += static_cast<char16_t>(code);
        } else {
            // Code points past U+FFFF become a surrogate pair: U+1F600 gives 0xD83D, then 0xDE00.
            units += static_cast<char16_t>(0xD800 + ((code - 0x10000) >> 10));
            units += static_cast<char16_t>(0xDC00 + ((code - 0x10000) & 0x3FF));
        }
    }
    return units;
}

std::wstring fromUnits(const std::u16string& units) {
    std::wstring text;
    for (size_t i = 0; i < units.size(); ++i) {
        const uint32_t unit = units[i];
        if (unit >= 0xD800 && unit < 0xDC00 && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] < 0xE000) {
            text += static_cast<wchar_t>(0x10000 + ((unit - 0xD800) << 10) + (units[i + 1] - 0xDC00));
            ++i;
        } else {
            text += static_cast<wchar_t>(unit);
        }
    }
    return text;
}

void putUint16(std::vector<uint8_t>& buffer, size_t offset, uint32_t value) {
    buffer[offset] = static_cast<uint8_t>(value);
    buffer[offset + 1] = static_cast<uint8_t>(value >> 8);
}

uint32_t getUint16(const std::vector<uint8_t>& buffer, size_t offset) {
    return buffer[offset] | (buffer[offset + 1] << 8);
}

void putUtf16(std::vector<uint8_t>& buffer, size_t offset, const std::wstring& text) {
    const std::u16string units = toUnits(text);
    for (size_t i = 0; i < units.size(); ++i)
        putUint16(buffer, offset + 2 * i, units[i]);
}

std::wstring getUtf16(const std::vector<uint8_t>& buffer, size_t offset, size_t bytes) {
    std::u16string units;
    // Only whole units are read, so an odd byte count drops its last byte.
    for (size_t i = 0; i + 1 < bytes; i += 2)
        units += static_cast<char16_t>(getUint16(buffer, offset + i));
    return fromUnits(units);
}

// The absolute form of a path, "." and ".." taken away by its text, without asking whether it exists.
bool fullPath(const std::wstring& path, std::string& full) {
    std::string text = Quarnel::toUtf8(path);
    if (text.empty()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    if (text[0] != '/') {
        char cwd[PATH_MAX];
        if (!getcwd(cwd, sizeof cwd)) {
            Platform::setLastErrorFromErrno(errno);
            return false;
        }
        text = std::string(cwd) + "/" + text;
    }
    std::vector<std::string> parts;
    size_t start = 0;
    // Splitting runs one past the last slash, and the empty part a trailing slash yields is
    // skipped. With working directory "/home/u", "a/../b/./c/" becomes "/home/u/b/c".
    while (start <= text.size()) {
        const size_t slash = std::min(text.find('/', start), text.size());
        const std::string part = text.substr(start, slash - start);
        if (part == "..") {
            // A ".." at the root is dropped, so "/.." gives "/".
            if (!parts.empty())
                parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        start = slash + 1;
    }
    std::string joined;
    for (const std::string& part : parts)
        joined.append(1, '/').append(part);
    full = joined.empty() ? std::string(1, '/') : joined;
    return true;
}

}  // namespace

std::vector<uint8_t> buildMountPointReparseBuffer(const std::wstring& substituteName, const std::wstring& printName) {
    const size_t substituteBytes = 2 * toUnits(substituteName).size();
    const size_t printBytes = 2 * toUnits(printName).size();
    // Twenty bytes cover the 8-byte header (tag, data length, reserved), the four 16-bit name
    // offsets and lengths, and one NUL after each name. The zero fill supplies the reserved field
    // and both NULs.
    std::vector<uint8_t> buffer(substituteBytes + printBytes + 20, 0);
    buffer[0] = IO_REPARSE_TAG_MOUNT_POINT & 0xFF;
    buffer[1] = (IO_REPARSE_TAG_MOUNT_POINT >> 8) & 0xFF;
    buffer[2] = (IO_REPARSE_TAG_MOUNT_POINT >> 16) & 0xFF;
    buffer[3] = IO_REPARSE_TAG_MOUNT_POINT >> 24;
    putUint16(buffer, 4, static_cast<uint32_t>(buffer.size() - 8));
    putUint16(buffer, 8, 0);
    putUint16(buffer, 10, static_cast<uint32_t>(substituteBytes));
    // The print name starts after the substitute name and its NUL. A 12-byte substitute and a
    // 4-byte print name give a 36-byte buffer, a data length of 28 and a print offset of 14.
    putUint16(buffer, 12, static_cast<uint32_t>(substituteBytes + 2));
    putUint16(buffer, 14, static_cast<uint32_t>(printBytes));
    putUtf16(buffer, 16, substituteName);
    putUtf16(buffer, 16 + substituteBytes + 2, printName);
    return buffer;
}

bool parseMountPointReparseBuffer(const std::vector<uint8_t>& buffer, std::wstring& substituteName,
                                  std::wstring& printName) {
    // The sixteen header bytes are checked before any field is read. Offsets count from byte 16,
    // where the names begin.
    if (buffer.size() < 16) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    // The top byte is widened to uint32_t first, because shifting a promoted int by 24 would
    // overflow for bytes of 0x80 and above.
    const uint32_t tag = buffer[0] | (buffer[1] << 8) | (buffer[2] << 16) | (uint32_t(buffer[3]) << 24);
    const size_t substituteOffset = getUint16(buffer, 8), substituteBytes = getUint16(buffer, 10);
    const size_t printOffset = getUint16(buffer, 12), printBytes = getUint16(buffer, 14);
    if (tag != IO_REPARSE_TAG_MOUNT_POINT || 16 + substituteOffset + substituteBytes > buffer.size() ||
        16 + printOffset + printBytes > buffer.size()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    substituteName = getUtf16(buffer, 16 + substituteOffset, substituteBytes);
    printName = getUtf16(buffer, 16 + printOffset, printBytes);
    return true;
}

bool createJunction(const std::wstring& junction, const std::wstring& target) {
    SetLastError(0);
    std::string full;
    if (!fullPath(target, full))
        return false;
    const std::wstring printName = Quarnel::toUtf16(full);
    // The buffer is what a junction is; the link below is how this file system keeps it.
    std::wstring substituteName, linkTarget;
    if (!parseMountPointReparseBuffer(buildMountPointReparseBuffer(ntPrefix + printName, printName), substituteName,
                                      linkTarget))
        return false;
    const std::string link = Quarnel::toUtf8(junction);
    // An empty folder in the junction's place gives way to it, as an existing folder becomes a junction.
    struct stat st;
    // lstat does not follow a link, so only a real folder is removed, and rmdir fails on one that
    // is not empty. A file or link at the path stays, and symlink then fails on it.
    if (lstat(link.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && rmdir(link.c_str()) != 0) {
        Platform::setLastErrorFromErrno(errno);
        return false;
    }
    if (symlink(Quarnel::toUtf8(linkTarget).c_str(), link.c_str()) != 0) {
        Platform::setLastErrorFromErrno(errno);
        return false;
    }
    return true;
}

bool readJunction(const std::wstring& junction, std::wstring& target) {
    target.clear();
    char buffer[PATH_MAX];
    // readlink adds no terminator, so only the returned length is used.
    const ssize_t length = readlink(Quarnel::toUtf8(junction).c_str(), buffer, sizeof buffer);
    if (length < 0) {
        // EINVAL means the path exists but is not a symbolic link.
        if (errno == EINVAL)
            SetLastError(ERROR_NOT_A_REPARSE_POINT);
        else
            Platform::setLastErrorFromErrno(errno);
        return false;
    }
    target = Quarnel::toUtf16(std::string(buffer, static_cast<size_t>(length)));
    SetLastError(0);
    return true;
}
