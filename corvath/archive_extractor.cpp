#include "corvath/archive_extractor.h"

#include <archive.h>
#include <archive_entry.h>
#include <locale.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>

#include "corvath/extraction_root.h"
#include "platform/path.h"

namespace {

// Fewer, larger reads and writes: each system call costs about a microsecond here.
constexpr size_t kBlockSize = 65536;

// libarchive converts names through the locale's character set. Inside each call of this interface the
// thread's locale is UTF-8, so that names stored as UTF-16 (7-Zip, zip) or UTF-8 (pax) convert whatever
// the process's locale is.
class Utf8Locale {
public:
    Utf8Locale() {
        static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
        if (utf8)
            m_previous = uselocale(utf8);
    }
    ~Utf8Locale() {
        if (m_previous)
            uselocale(m_previous);
    }
    Utf8Locale(const Utf8Locale&) = delete;
    Utf8Locale& operator=(const Utf8Locale&) = delete;

private:
    locale_t m_previous = static_cast<locale_t>(0);
};

std::wstring wide(const char* text) {
    std::wstring result;
    if (text && !Platform::widePath(text, result))
        result.clear();
    return result;
}

// The entry's name as UTF-8. Formats that store names as UTF-16 (7-Zip) convert only from the wide form
// in a locale that is not UTF-8; a name that converts neither way is taken as the archive records it.
std::string entryName(struct archive_entry* entry) {
    if (const char* name = archive_entry_pathname_utf8(entry))
        return name;
    std::string converted;
    if (const wchar_t* name = archive_entry_pathname_w(entry))
        if (Platform::narrowPath(name, converted))
            return converted;
    const char* name = archive_entry_pathname(entry);
    return name ? name : "";
}

uint64_t entrySize(struct archive_entry* entry) {
    const int64_t size = archive_entry_size(entry);
    return size > 0 ? static_cast<uint64_t>(size) : 0;
}

int entryType(struct archive_entry* entry) {
    // A hard link is one more name of a regular file (tar records it without a type of its own), and is
    // restored as one.
    if (archive_entry_hardlink(entry))
        return 1;
    switch (archive_entry_filetype(entry)) {
        case AE_IFREG: return 1;
        case AE_IFLNK: return 2;
        case AE_IFSOCK: return 3;
        case AE_IFCHR: return 4;
        case AE_IFBLK: return 5;
        case AE_IFDIR: return 6;
        case AE_IFIFO: return 7;
        case AE_IFMT: return 0;
        default: return 8;
    }
}

// The components of a path without "." and empty ones; nothing when it has "..".
std::optional<std::vector<std::string>> lexicalComponents(const std::string& path) {
    std::vector<std::string> components;
    std::string part;
    for (size_t i = 0; i <= path.size(); ++i) {
        if (i < path.size() && path[i] != '/') {
            part += path[i];
            continue;
        }
        if (part == "..")
            return std::nullopt;
        if (!part.empty() && part != ".")
            components.push_back(part);
        part.clear();
    }
    return components;
}

std::string absolute(const std::string& path) {
    if (!path.empty() && path[0] == '/')
        return path;
    std::unique_ptr<char, decltype(&free)> cwd(getcwd(nullptr, 0), &free);
    return std::string(cwd ? cwd.get() : "") + "/" + path;
}

bool absoluteTarget(const std::wstring& target) {
    return !target.empty() && (target[0] == L'/' || target[0] == L'\\' || (target.size() >= 2 && target[1] == L':'));
}

// Where a target lies below the destination (a POSIX path), or nothing when it must be refused.
std::optional<std::vector<std::string>> targetBelow(const std::string& destination, const std::wstring& target) {
    if (!absoluteTarget(target)) {
        std::string relative;
        if (!Platform::narrowPath(target, relative))
            return std::nullopt;
        return Corvath::safeEntryPath(relative);
    }
    std::string native;
    if (!Platform::nativePath(target.c_str(), native))
        return std::nullopt;
    auto root = lexicalComponents(absolute(destination));
    auto full = lexicalComponents(native);
    if (!root || !full || full->size() <= root->size() ||
        !std::equal(root->begin(), root->end(), full->begin()))
        return std::nullopt;
    return std::vector<std::string>(full->begin() + static_cast<long>(root->size()), full->end());
}

// A failure of the archive itself: a damaged header or damaged data.
int damaged(archive_extractor* state) {
    state->result = archive_extractor_result_from_errno(archive_errno(state->reader));
    if (state->result == ARCHIVE_EXTRACTOR_SUCCESS)
        state->result = ARCHIVE_EXTRACTOR_FAILURE;
    state->status = -1;
    printf("problem reading archive: (%s)\n", archive_error_string(state->reader));
    return -1;
}

// Calls visit(entry) for each entry header in turn, until it returns false or the archive ends: 0, or -1
// for a damaged archive. A warning still delivers the entry; anything else (a damaged header that libarchive
// would skip with a retry, too) is a damaged archive, not its end.
template <class Visit>
int eachEntry(archive_extractor* state, Visit visit) {
    for (;;) {
        struct archive_entry* entry = nullptr;
        const int read = archive_read_next_header(state->reader, &entry);
        if (read == ARCHIVE_EOF)
            return 0;
        if (read != ARCHIVE_OK && read != ARCHIVE_WARN)
            return damaged(state);
        if (!visit(entry))
            return 0;
    }
}

struct CopyResult {
    uint64_t written = 0;
    bool dataFailed = false;   // the archive's data is damaged
    bool writeFailed = false;  // the file took fewer bytes than it was given, or did not close
};

// Copies the current entry's data into the file and closes it. The data comes as libarchive's own blocks,
// each at its offset in the file, written from where libarchive holds them; what lies between blocks is a
// hole of a sparse entry and stays one, and a hole at the end is made by giving the file its full size.
CopyResult copyData(struct archive* reader, int fd, int64_t size) {
    CopyResult result;
    int64_t end = 0;
    for (;;) {
        const void* block = nullptr;
        size_t length = 0;
        la_int64_t offset = 0;
        const int read = archive_read_data_block(reader, &block, &length, &offset);
        if (read == ARCHIVE_EOF)
            break;
        if (read != ARCHIVE_OK || offset < 0) {
            result.dataFailed = true;
            break;
        }
        // After a failed write the data is still read to the entry's end, as the archive goes on after it.
        size_t done = 0;
        while (!result.writeFailed && done < length) {
            const ssize_t w = ::pwrite(fd, static_cast<const char*>(block) + done, length - done,
                                       static_cast<off_t>(offset) + static_cast<off_t>(done));
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0)
                result.writeFailed = true;
            else
                done += static_cast<size_t>(w);
        }
        result.written += done;
        end = std::max<int64_t>(end, offset + static_cast<int64_t>(length));
    }
    if (!result.dataFailed && !result.writeFailed && size > end && ::ftruncate(fd, static_cast<off_t>(size)) != 0)
        result.writeFailed = true;
    if (::close(fd) != 0)
        result.writeFailed = true;
    return result;
}

int openNames(archive_extractor* state) {
    std::vector<const char*> names;
    for (const std::string& name : state->names)
        names.push_back(name.c_str());
    names.push_back(nullptr);
    return archive_read_open_filenames(state->reader, names.data(), kBlockSize);
}

void newReader(archive_extractor* state) {
    if (state->reader)
        archive_read_free(state->reader);
    state->reader = archive_read_new();
    archive_extractor_add_support(state);
}

}  // namespace

int archive_extractor_result_from_errno(int error) {
    switch (error) {
        case 0: return ARCHIVE_EXTRACTOR_SUCCESS;
        case ENOENT: return ARCHIVE_EXTRACTOR_NOT_FOUND;
        case EINVAL:
        case EILSEQ: return ARCHIVE_EXTRACTOR_INVALID_ARGUMENT;
        case EPERM:
        case EACCES: return ARCHIVE_EXTRACTOR_ACCESS_DENIED;
        case -1: return ARCHIVE_EXTRACTOR_FAILURE;
        default: return ARCHIVE_EXTRACTOR_OTHER;
    }
}

int archive_extractor_add_support(archive_extractor* state) {
    if (archive_read_support_format_tar(state->reader) != ARCHIVE_OK ||
        archive_read_support_format_zip(state->reader) != ARCHIVE_OK ||
        archive_read_support_format_7zip(state->reader) != ARCHIVE_OK) {
        printf("unable to add file support\n");
        state->result = ARCHIVE_EXTRACTOR_OTHER;
        return -1;
    }
    return 0;
}

archive_extractor* archive_extractor_open(archive_extractor** handle, const std::wstring& path, void* userData,
                                          archive_extractor_cancel_check cancelCheck, std::string& errorText,
                                          bool scanNow) {
    Utf8Locale utf8;
    archive_extractor_free(handle);
    archive_extractor* state = new archive_extractor();
    *handle = state;
    state->cancel_check = cancelCheck;
    state->cursor = state->entries.end();

    std::string name;
    if (!Platform::nativePath(path.c_str(), name)) {
        state->result = ARCHIVE_EXTRACTOR_INVALID_ARGUMENT;
    } else {
        state->names.push_back(name);
        newReader(state);
        if (openNames(state) != ARCHIVE_OK) {
            state->result = archive_extractor_result_from_errno(archive_errno(state->reader));
            if (state->result == ARCHIVE_EXTRACTOR_SUCCESS)
                state->result = ARCHIVE_EXTRACTOR_FAILURE;
            printf("problem opening file: (%s)", archive_error_string(state->reader));
            state->status = -1;
        } else {
            state->status = 0;
            state->result = 0;
            if (!scanNow)
                return state;
            scan(state, userData);
            if (state->result == 0)
                return state;
        }
    }
    errorText = "failed to open archive, error = " + std::to_string(state->result);
    archive_extractor_free(handle);
    return nullptr;
}

int scan(archive_extractor* state, void* userData) {
    Utf8Locale utf8;
    if (!state) {
        printf("invalid starting condition for scan()\n");
        return -1;
    }
    const int listed = eachEntry(state, [&](struct archive_entry* entry) {
        if (state->cancel_check && state->cancel_check(userData)) {
            state->status = -1;
            state->result = ARCHIVE_EXTRACTOR_STOPPED;
        }
        state->entries.push_back(archive_entry_clone(entry));
        ++state->count;
        return true;
    });
    if (listed != 0)
        return listed;
    state->scanned = 1;
    state->cursor = state->entries.begin();

    // From the start again, so that a listed archive can also be extracted.
    newReader(state);
    if (openNames(state) != ARCHIVE_OK)
        return damaged(state);
    return 0;
}

int pv_file_for_iterator(archive_extractor* state, const wchar_t** name, uint64_t* size, int* type) {
    Utf8Locale utf8;
    if (!state || !state->scanned) {
        printf("pv_file_for_iterator called on an archive that isn't set to scan");
        return -1;
    }
    if (state->cursor == state->entries.end()) {
        state->status = -2;
        state->result = ARCHIVE_EXTRACTOR_FAILURE;
        return -2;
    }
    struct archive_entry* entry = *state->cursor++;
    state->iterator_name = wide(entryName(entry).c_str());
    *name = state->iterator_name.c_str();
    *size = entrySize(entry);
    *type = entryType(entry);
    return 0;
}

int archive_extractor_extract(archive_extractor* state, void* userData) {
    if (!state)
        return -1;
    Utf8Locale utf8;
    std::string destination;
    if (!state->destination.empty() && !Platform::nativePath(state->destination.c_str(), destination)) {
        state->result = ARCHIVE_EXTRACTOR_INVALID_ARGUMENT;
        state->status = -1;
        return -1;
    }
    Corvath::ExtractionRoot root(destination);
    if (root.error()) {
        state->result = archive_extractor_result_from_errno(root.error());
        state->status = -1;
        return -1;
    }

    bool keepGoing = true;
    int failedResult = 0;  // set when an entry was refused or not written whole: the result to end with
    auto stopped = [&] {
        if (!keepGoing) {
            state->status = -1;
            state->result = ARCHIVE_EXTRACTOR_STOPPED;
        }
    };
    bool ended = false;  // set when extraction ends at once with -1
    const int read = eachEntry(state, [&](struct archive_entry* entry) {
        const std::wstring name = wide(entryName(entry).c_str());
        const uint64_t size = entrySize(entry);
        const wchar_t* renamed = nullptr;
        if (state->rename_callback) {
            const int accepted = state->rename_callback(userData, name.c_str(), size, &renamed, &keepGoing);
            stopped();
            if (accepted == 0)
                return keepGoing;
        }
        if (state->status != 0)
            return keepGoing;

        auto refuse = [&] {
            printf("refusing entry: %s\n", entryName(entry).c_str());
            failedResult = ARCHIVE_EXTRACTOR_INVALID_ARGUMENT;
        };
        const std::wstring target = renamed ? std::wstring(renamed) : name;
        const std::optional<std::vector<std::string>> path =
            name.empty() ? std::nullopt : targetBelow(destination, target);
        const int type = entryType(entry);
        const char* hardlink = archive_entry_hardlink_utf8(entry);
        const std::optional<std::vector<std::string>> existing =
            hardlink ? Corvath::safeEntryPath(hardlink) : std::nullopt;
        // Devices, FIFOs and sockets are never made; neither is anything in place of the destination itself.
        if (!path || (hardlink && (!existing || existing->empty())) ||
            (!hardlink && type != 1 && type != 2 && type != 6) || (path->empty() && (hardlink || type != 6))) {
            refuse();
            return keepGoing;
        }

        uint64_t written = 0;
        int made = 0;
        if (path->empty()) {
            // The destination itself, named as a folder ("./"): there already.
        } else if (hardlink) {
            made = root.makeHardLink(*path, *existing);
        } else if (type == 6) {
            made = root.makeFolder(*path);
        } else if (type == 2) {
            const char* link = archive_entry_symlink_utf8(entry);
            made = root.makeSymlink(*path, link ? link : "");
        } else {
            const int fd = root.createFile(*path);
            made = fd < 0 ? -1 : 0;
            if (fd >= 0) {
                const CopyResult copied = copyData(state->reader, fd, archive_entry_size(entry));
                written = copied.written;
                if (copied.dataFailed || copied.writeFailed) {
                    // An incomplete file is never handed on as extracted.
                    root.remove(*path);
                    if (copied.dataFailed) {
                        damaged(state);
                        if (state->write_failed_callback)
                            state->write_failed_callback(userData, name.c_str(), size, target.c_str(),
                                                         ARCHIVE_EXTRACTOR_FAILURE, &keepGoing);
                        ended = true;
                        return false;
                    }
                    failedResult = ARCHIVE_EXTRACTOR_OTHER;
                    if (state->write_failed_callback) {
                        state->write_failed_callback(userData, name.c_str(), size, target.c_str(),
                                                     ARCHIVE_EXTRACTOR_OTHER, &keepGoing);
                    } else {
                        printf("failed to extract and no callback registered... bailing bad things could happen.");
                        keepGoing = false;
                    }
                    stopped();
                    return keepGoing;
                }
            }
        }
        if (made != 0) {
            const int error = errno;
            // A link target that would lead outside, or a link (or a file) where a folder or the file should
            // be: never followed, and the entry goes no further.
            if (error == EINVAL || error == ELOOP || error == ENOTDIR) {
                refuse();
                return keepGoing;
            }
            state->result = archive_extractor_result_from_errno(error);
            state->status = -1;
            std::string text;
            Platform::narrowPath(target, text);
            printf("error opening file: %s for write (%d)", text.c_str(), error);
            ended = true;
            return false;
        }
        if (state->complete_callback) {
            state->complete_callback(userData, name.c_str(), written, target.c_str(), &keepGoing);
            stopped();
        }
        return keepGoing;
    });
    if (read != 0 || ended)
        return -1;
    if (failedResult) {
        if (state->result == 0)
            state->result = failedResult;
        return -1;
    }
    return 0;
}

void archive_extractor_free(archive_extractor** handle) {
    archive_extractor* state = *handle;
    if (!state)
        return;
    if (state->reader)
        archive_read_free(state->reader);
    for (struct archive_entry* entry : state->entries)
        archive_entry_free(entry);
    delete state;
    *handle = nullptr;
}

void archive_extractor_release(archive_extractor** handle) { archive_extractor_free(handle); }
