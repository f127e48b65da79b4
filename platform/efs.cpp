/*
 * Exports and imports a file or folder as a raw byte stream. The stream is a header (magic, flags,
 * attribute count, then each user extended attribute as a length-prefixed name and value, all
 * little-endian), followed by the file's bytes for a file. OpenEncryptedFileRawW creates the
 * RawContext. ReadEncryptedFileRaw feeds the header and the content to the export callback in
 * chunks. WriteEncryptedFileRaw pulls chunks, parses the header as it grows, writes the content
 * into a temporary file, applies the attributes and the marker, then renames the file into place.
 * CloseEncryptedFileRaw deletes the context.
 */
#include "platform/efs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/path.h"

namespace {

// The fixed part of the header is 16 bytes: these 8, then 4 bytes of flags and 4 of attribute
// count.
constexpr char RAW_MAGIC[8] = {'E', 'F', 'S', 'R', 'A', 'W', '0', '1'};
constexpr uint32_t RAW_DIRECTORY = 1;
// Limits on what a raw header may ask for, so that hostile data cannot exhaust memory.
constexpr size_t MAX_ATTRIBUTES = 1024;
constexpr size_t MAX_NAME = 255;
constexpr size_t MAX_VALUE = 65536;
constexpr size_t MAX_HEADER = 4 * 1024 * 1024;

// One open raw session. import chooses the direction, imported is set once the temporary file has
// replaced the target, and tempPath is set only for a file import.
struct RawContext {
    bool import = false;
    bool directory = false;
    bool imported = false;
    int fd = -1;
    std::string path;
    std::string tempPath;

    // An import that never finished removes its temporary file, leaving the target untouched.
    ~RawContext() {
        if (fd >= 0)
            close(fd);
        if (!tempPath.empty() && !imported)
            unlink(tempPath.c_str());
    }
};

DWORD lastErrno() { return Platform::win32ErrorFromErrno(errno); }

// "f" gives ".", "/f" gives "/", "d/f" gives "d".
std::string parentOf(const std::string& path) {
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string baseName(const std::string& path) {
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Least significant byte first: 0x0102 with 2 bytes appends 0x02 then 0x01.
void putLittleEndian(std::string& out, uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i)
        out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

uint64_t getLittleEndian(const unsigned char* p, int bytes) {
    uint64_t value = 0;
    // Reads from the highest byte down, so p[0] ends up as the lowest byte.
    for (int i = bytes; i-- > 0;)
        value = value << 8 | p[i];
    return value;
}

// The user extended attributes of an open file or folder; false with errno set on failure.
bool readAttributes(int fd, std::vector<std::pair<std::string, std::string>>& attributes) {
    // The first call asks for the size of the name list. If the list grows before the second call,
    // that call fails and so does the read.
    ssize_t size = flistxattr(fd, nullptr, 0);
    if (size < 0)
        return errno == ENOTSUP;  // a file system without them has none
    std::vector<char> names(size);
    size = flistxattr(fd, names.data(), names.size());
    if (size < 0)
        return false;
    // The list holds names ended by NUL bytes, one after another.
    for (ssize_t pos = 0; pos < size;) {
        std::string name(names.data() + pos);
        pos += name.size() + 1;
        if (name.compare(0, 5, "user.") != 0)
            continue;
        ssize_t length = fgetxattr(fd, name.c_str(), nullptr, 0);
        if (length < 0)
            return false;
        std::string value(length, '\0');
        length = fgetxattr(fd, name.c_str(), value.data(), value.size());
        if (length < 0)
            return false;
        value.resize(length);
        attributes.emplace_back(std::move(name), std::move(value));
    }
    // In name order, so that equal files have equal raw forms.
    std::sort(attributes.begin(), attributes.end());
    return true;
}

// Parses the raw header at the front of `data`: the header's length, 0 while more bytes are needed, or
// -1 when the bytes are no raw header.
ptrdiff_t parseHeader(const std::string& data, bool& directory,
                      std::vector<std::pair<std::string, std::string>>& attributes) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(data.data());
    size_t have = data.size();
    if (have < 16) {
        // With fewer bytes than the fixed part, the bytes present are compared with the magic, so
        // foreign data is refused early.
        return std::memcmp(p, RAW_MAGIC, std::min(have, sizeof(RAW_MAGIC))) == 0 ? 0 : -1;
    }
    if (std::memcmp(p, RAW_MAGIC, sizeof(RAW_MAGIC)) != 0)
        return -1;
    uint32_t flags = static_cast<uint32_t>(getLittleEndian(p + 8, 4));
    uint32_t count = static_cast<uint32_t>(getLittleEndian(p + 12, 4));
    // Unknown flag bits are refused, as is a count above the limit.
    if ((flags & ~RAW_DIRECTORY) != 0 || count > MAX_ATTRIBUTES)
        return -1;
    // Each call parses again from the start, so attributes left from an incomplete earlier attempt
    // are dropped.
    attributes.clear();
    size_t pos = 16;
    for (uint32_t i = 0; i < count; ++i) {
        // Each return of 0 means the header is cut off here and more bytes are needed.
        if (have < pos + 2)
            return 0;
        size_t nameLength = getLittleEndian(p + pos, 2);
        // A name shorter than 6 cannot be "user." followed by at least one character.
        if (nameLength > MAX_NAME || nameLength < 6)
            return -1;
        if (have < pos + 2 + nameLength + 4)
            return 0;
        std::string name(data, pos + 2, nameLength);
        size_t valueLength = getLittleEndian(p + pos + 2 + nameLength, 4);
        if (valueLength > MAX_VALUE || name.compare(0, 5, "user.") != 0 ||
            name.find('\0') != std::string::npos)
            return -1;
        size_t valueStart = pos + 2 + nameLength + 4;
        if (have < valueStart + valueLength)
            return 0;
        attributes.emplace_back(std::move(name), data.substr(valueStart, valueLength));
        pos = valueStart + valueLength;
    }
    // One attribute "user.a" with value "xy" gives 16 + 2 + 6 + 4 + 2 = 30 header bytes.
    directory = flags & RAW_DIRECTORY;
    return static_cast<ptrdiff_t>(pos);
}

DWORD writeAll(int fd, const unsigned char* data, size_t len) {
    // Repeats after partial writes and interrupted calls until every byte is written.
    while (len) {
        ssize_t n = write(fd, data, len);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return lastErrno();
        }
        data += n;
        len -= n;
    }
    return ERROR_SUCCESS;
}

DWORD applyAttributes(int fd, const std::vector<std::pair<std::string, std::string>>& attributes) {
    // A marker in the stream is skipped and then set here with the value "1", so an imported file
    // carries the marker exactly once.
    for (const auto& [name, value] : attributes) {
        if (name == Platform::ENCRYPTED_FILE_MARKER)
            continue;
        if (fsetxattr(fd, name.c_str(), value.data(), value.size(), 0) != 0)
            return lastErrno();
    }
    static const char marker[] = "1";
    if (fsetxattr(fd, Platform::ENCRYPTED_FILE_MARKER, marker, 1, 0) != 0)
        return lastErrno();
    return ERROR_SUCCESS;
}

DWORD openForImport(RawContext& context, ULONG flags) {
    struct stat st;
    std::string parent = parentOf(context.path);
    // The target's parent must already exist as a folder.
    if (stat(parent.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return ERROR_PATH_NOT_FOUND;
    if (flags & CREATE_FOR_DIR) {
        context.directory = true;
        // A folder is imported in place; an existing folder is reused.
        if (mkdir(context.path.c_str(), 0700) != 0 && errno != EEXIST)
            return lastErrno();
        context.fd = open(context.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        return context.fd < 0 ? lastErrno() : ERROR_SUCCESS;
    }
    // A file import onto an existing folder is refused.
    if (stat(context.path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        return ERROR_ACCESS_DENIED;
    // The temporary file is hidden beside the target in the same folder, so the final rename stays
    // on one file system: "d/f" gives "d/.f.XXXXXX".
    std::string temp = parent + "/." + baseName(context.path) + ".XXXXXX";
    context.fd = mkostemp(temp.data(), O_CLOEXEC);
    if (context.fd < 0)
        return lastErrno();
    context.tempPath = temp;
    return ERROR_SUCCESS;
}

}  // namespace

DWORD OpenEncryptedFileRawW(LPCWSTR lpFileName, ULONG ulFlags, PVOID* pvContext) {
    if (!lpFileName || !pvContext)
        return ERROR_INVALID_PARAMETER;
    *pvContext = nullptr;
    auto context = std::make_unique<RawContext>();
    // A path that cannot be converted returns the last error left by the conversion.
    if (!Platform::nativePath(lpFileName, context->path))
        return GetLastError();
    context->import = ulFlags & CREATE_FOR_IMPORT;
    DWORD result;
    if (context->import) {
        result = openForImport(*context, ulFlags);
    } else {
        context->fd = open(context->path.c_str(), O_RDONLY | O_CLOEXEC);
        result = context->fd < 0 ? lastErrno() : ERROR_SUCCESS;
        struct stat st;
        // If fstat fails the context stays a file export.
        if (result == ERROR_SUCCESS && fstat(context->fd, &st) == 0)
            context->directory = S_ISDIR(st.st_mode);
    }
    if (result != ERROR_SUCCESS)
        return result;
    *pvContext = context.release();
    return ERROR_SUCCESS;
}

DWORD ReadEncryptedFileRaw(PFE_EXPORT_FUNC pfExportCallback, PVOID pvCallbackContext, PVOID pvContext) {
    RawContext* context = static_cast<RawContext*>(pvContext);
    if (!pfExportCallback || !context || context->import)
        return ERROR_INVALID_PARAMETER;

    std::vector<std::pair<std::string, std::string>> attributes;
    // readAttributes leaves errno set on failure, which becomes the result.
    if (!readAttributes(context->fd, attributes))
        return lastErrno();
    std::string header(RAW_MAGIC, sizeof(RAW_MAGIC));
    putLittleEndian(header, context->directory ? RAW_DIRECTORY : 0, 4);
    putLittleEndian(header, attributes.size(), 4);
    for (const auto& [name, value] : attributes) {
        putLittleEndian(header, name.size(), 2);
        header += name;
        putLittleEndian(header, value.size(), 4);
        header += value;
    }
    std::vector<unsigned char> chunk(Platform::EFS_RAW_CHUNK_SIZE);
    // The header goes out in chunks like everything else; an export may be restarted, so the file is
    // read by position.
    for (size_t pos = 0; pos < header.size();) {
        size_t n = std::min(header.size() - pos, chunk.size());
        std::memcpy(chunk.data(), header.data() + pos, n);
        // A nonzero callback result stops the export and is returned as it is.
        if (DWORD result = pfExportCallback(chunk.data(), pvCallbackContext, static_cast<ULONG>(n)))
            return result;
        pos += n;
    }
    // A folder's stream is its header alone.
    if (context->directory)
        return ERROR_SUCCESS;
    for (off_t offset = 0;;) {
        // Reading by offset means the export depends on no position in the file, and a retry after
        // EINTR reads the same offset again.
        ssize_t n = pread(context->fd, chunk.data(), chunk.size(), offset);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return lastErrno();
        }
        if (n == 0)
            return ERROR_SUCCESS;
        offset += n;
        if (DWORD result = pfExportCallback(chunk.data(), pvCallbackContext, static_cast<ULONG>(n)))
            return result;
    }
}

DWORD WriteEncryptedFileRaw(PFE_IMPORT_FUNC pfImportCallback, PVOID pvCallbackContext, PVOID pvContext) {
    RawContext* context = static_cast<RawContext*>(pvContext);
    if (!pfImportCallback || !context || !context->import)
        return ERROR_INVALID_PARAMETER;
    // A context that has completed its import cannot import a second time.
    if (context->imported)
        return ERROR_INVALID_FUNCTION;
    // Truncating and rewinding lets an import that failed part-way be run again on the same
    // temporary file.
    if (!context->directory && ftruncate(context->fd, 0) != 0)
        return lastErrno();
    if (!context->directory && lseek(context->fd, 0, SEEK_SET) != 0)
        return lastErrno();

    std::vector<unsigned char> chunk(Platform::EFS_RAW_CHUNK_SIZE);
    std::string header;
    bool headerDone = false;
    bool directory = false;
    std::vector<std::pair<std::string, std::string>> attributes;
    for (;;) {
        ULONG length = static_cast<ULONG>(chunk.size());
        if (DWORD result = pfImportCallback(chunk.data(), pvCallbackContext, &length))
            return result;
        // A callback may not claim more bytes than the buffer holds.
        if (length > chunk.size())
            return ERROR_INVALID_PARAMETER;
        // A callback reporting zero bytes ends the stream.
        if (length == 0)
            break;
        const unsigned char* data = chunk.data();
        if (!headerDone) {
            size_t before = header.size();
            header.append(reinterpret_cast<const char*>(data), length);
            ptrdiff_t headerLength = parseHeader(header, directory, attributes);
            // A header still incomplete after MAX_HEADER bytes is refused, so the buffer cannot
            // grow without bound.
            if (headerLength < 0 || (headerLength == 0 && header.size() > MAX_HEADER))
                return ERROR_INVALID_DATA;
            if (headerLength == 0)
                continue;
            headerDone = true;
            // The stream's kind must match how the context was opened, CREATE_FOR_DIR or not.
            if (directory != context->directory)
                return ERROR_INVALID_DATA;
            // Only the part of this chunk that belongs to the header is skipped. With 20 header
            // bytes from earlier chunks and a 30-byte header, used is 10, and the rest of the
            // chunk is content.
            size_t used = static_cast<size_t>(headerLength) - before;
            data += used;
            length -= static_cast<ULONG>(used);
        }
        if (length == 0)
            continue;
        // A folder stream must end with its header.
        if (context->directory)
            return ERROR_INVALID_DATA;
        if (DWORD result = writeAll(context->fd, data, length))
            return result;
    }
    // A stream that ended before a full header arrived imports nothing.
    if (!headerDone)
        return ERROR_INVALID_DATA;
    if (DWORD result = applyAttributes(context->fd, attributes))
        return result;
    // The rename replaces the target in one step; until then the old file stays as it was.
    if (!context->directory && rename(context->tempPath.c_str(), context->path.c_str()) != 0)
        return lastErrno();
    context->imported = true;
    return ERROR_SUCCESS;
}

// Deleting the context closes its descriptor and removes a temporary file that was never renamed.
void CloseEncryptedFileRaw(PVOID pvContext) { delete static_cast<RawContext*>(pvContext); }
