/*
 * Maps the Windows file calls onto POSIX descriptors and keeps a record, for each file open in
 * this process, of which handles hold it and with what access and share mode. CreateFileW turns
 * the access, share and disposition arguments into open() flags and opens or creates the file.
 * Under one mutex it then checks the new access against every recorded holder before registering
 * itself, and it truncates only after that check. The record is keyed by device and inode, so two
 * paths to one file share it. Each FileDescriptor removes its holder entry when destroyed, and the
 * last one out deletes a file opened for deleting on close.
 */
#include "platform/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/path.h"

namespace Platform {
namespace {

// The access one handle holds; remove covers both DELETE access and delete-on-close.
struct Rights {
    bool read = false;
    bool write = false;
    bool remove = false;
};

// What the handles of this process hold on one file, for the share-mode checks and deleting on close.
struct OpenFile {
    // One open handle: owner is the FileDescriptor that registered it, which its destructor uses
    // to find and remove this entry.
    struct Holder {
        const void* owner;
        Rights rights;
        // The caller's FILE_SHARE_* mask, against which every later open's access is tested.
        DWORD share;
    };
    std::vector<Holder> holders;
    // Set by the first delete-on-close open and never reset; the whole entry is erased once no
    // holders remain.
    bool deleteOnClose = false;
    bool deletePending = false;  // a deleting handle was closed while others stayed open
    std::string path;            // where the deleting handle opened it
};

using FileId = std::pair<dev_t, ino_t>;

// Every file this process has open through CreateFileW, keyed by device and inode; both
// CreateFileW and the FileDescriptor destructor hold mutex while touching files.
struct OpenFiles {
    std::mutex mutex;
    std::map<FileId, OpenFile> files;
};

// Allocated once and never destroyed, so a FileDescriptor released during program exit still finds
// a live map and mutex; C++ makes the first initialization of the local static thread-safe.
OpenFiles& openFiles() {
    static OpenFiles* instance = new OpenFiles;
    return *instance;
}

// A two-way check: the new open's access must be covered by the other holder's share mode, and the
// holder's access by the new share mode. Example: a holder with write access sharing read and
// write, and a new reader sharing only read, conflict because the holder's write is not in the new
// share mode.
bool conflicts(const Rights& rights, DWORD share, const OpenFile::Holder& other) {
    return (rights.read && !(other.share & FILE_SHARE_READ)) ||
           (rights.write && !(other.share & FILE_SHARE_WRITE)) ||
           (rights.remove && !(other.share & FILE_SHARE_DELETE)) ||
           (other.rights.read && !(share & FILE_SHARE_READ)) ||
           (other.rights.write && !(share & FILE_SHARE_WRITE)) ||
           (other.rights.remove && !(share & FILE_SHARE_DELETE));
}

// A file opened by CreateFileW: the descriptor plus its place among the process's handles to the file.
class FileDescriptor : public Descriptor {
public:
    // id_ is the device and inode from fstat, the key of this descriptor's entry in openFiles().
    FileDescriptor(int fd, DescriptorKind kind, FileId id) : Descriptor(fd, kind), id_(id) {}

    // Runs under the registry mutex: it drops this descriptor's holder entry, and when none remain
    // it erases the whole entry, first unlinking the file if any handle asked for deletion on
    // close.
    ~FileDescriptor() override {
        OpenFiles& all = openFiles();
        std::lock_guard<std::mutex> lock(all.mutex);
        auto it = all.files.find(id_);
        if (it == all.files.end()) return;
        OpenFile& file = it->second;
        for (auto h = file.holders.begin(); h != file.holders.end(); ++h) {
            if (h->owner == this) {
                // Closing a handle with delete access on a file marked for deletion makes later
                // opens fail with ERROR_ACCESS_DENIED while other handles keep the file open.
                if (h->rights.remove && file.deleteOnClose) file.deletePending = true;
                file.holders.erase(h);
                break;
            }
        }
        // Other handles still hold the file, so both the record and the file stay.
        if (!file.holders.empty()) return;
        if (file.deleteOnClose) {
            // Only the file we opened: a file that was since renamed away, or replaced by another at this
            // path, is left alone.
            struct stat now;
            if (::stat(file.path.c_str(), &now) == 0 && now.st_dev == id_.first && now.st_ino == id_.second)
                ::unlink(file.path.c_str());
        }
        all.files.erase(it);
    }

private:
    FileId id_;
};

// Block devices and folders count as files; character devices and any other type fall through to
// Device.
DescriptorKind kindOf(mode_t mode) {
    if (S_ISREG(mode) || S_ISBLK(mode) || S_ISDIR(mode)) return DescriptorKind::File;
    if (S_ISFIFO(mode)) return DescriptorKind::Pipe;
    if (S_ISSOCK(mode)) return DescriptorKind::Socket;
    return DescriptorKind::Device;
}

// Returns the text before the last slash: "a/b" gives "a", "/x" gives "/", and a bare "x" gives
// "." for the current folder.
std::string parentOf(const std::string& path) {
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// ENOENT names either a missing file or a missing folder on the way, which Windows tells apart.
DWORD missingError(const std::string& path) {
    // A parent that exists as a folder means only the final name was missing.
    struct stat info;
    return ::stat(parentOf(path).c_str(), &info) == 0 && S_ISDIR(info.st_mode) ? ERROR_FILE_NOT_FOUND
                                                                               : ERROR_PATH_NOT_FOUND;
}

// Every errno other than ENOENT goes through the shared errno table.
DWORD openError(int err, const std::string& path) {
    return err == ENOENT ? missingError(path) : win32ErrorFromErrno(err);
}

// An O_PATH descriptor has no data access whatever its access-mode bits say, so it counts as not
// writable; a failed fcntl counts as not writable too.
bool writable(int fd) {
    int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && (flags & O_ACCMODE) != O_RDONLY && !(flags & O_PATH);
}

// Sets the last error and returns FALSE, so each error path is a single return.
BOOL fail(DWORD error) {
    SetLastError(error);
    return FALSE;
}

}  // namespace
}  // namespace Platform

using namespace Platform;

// Steps run in this order: validate the arguments, derive the rights and open flags, open or
// create, reject folders without backup semantics, check sharing and register under the lock, then
// truncate and hand out the handle.
HANDLE CreateFileW(LPCWSTR fileName, DWORD desiredAccess, DWORD shareMode,
                   LPSECURITY_ATTRIBUTES /*attributes*/, DWORD creationDisposition, DWORD flagsAndAttributes,
                   HANDLE /*templateFile*/) {
    std::string path;
    // Only a null name gets its error set here; a failed conversion returns without setting one in
    // this function.
    if (!fileName || !nativePath(fileName, path)) {
        if (!fileName) SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    // Dispositions run from 1 to 5, CREATE_NEW to TRUNCATE_EXISTING; anything else is refused
    // before the file system is touched.
    if (creationDisposition < CREATE_NEW || creationDisposition > TRUNCATE_EXISTING) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }

    Rights rights;
    // GENERIC_ALL grants read, write and delete at once.
    rights.read = desiredAccess & (GENERIC_READ | GENERIC_ALL | FILE_READ_DATA);
    const bool overwrite = desiredAccess & (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA);
    // FILE_APPEND_DATA alone means append-only writes; together with full write access, ordinary
    // positioned writes win.
    const bool append = !overwrite && (desiredAccess & FILE_APPEND_DATA);
    rights.write = overwrite || append;
    const bool deleteOnClose = flagsAndAttributes & FILE_FLAG_DELETE_ON_CLOSE;
    // Delete-on-close implies delete access, so it takes part in share checks as a delete.
    rights.remove = (desiredAccess & (DELETE | GENERIC_ALL)) || deleteOnClose;
    // Truncating needs full write access; append-only access is not enough.
    if (creationDisposition == TRUNCATE_EXISTING && !overwrite) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }

    // Example: GENERIC_READ|GENERIC_WRITE gives O_RDWR, FILE_APPEND_DATA alone gives
    // O_WRONLY|O_APPEND, and DELETE alone gives O_PATH.
    int flags = O_CLOEXEC | O_NOCTTY;
    if (rights.read && rights.write)
        flags |= O_RDWR;
    else if (rights.write)
        flags |= O_WRONLY;
    else if (!rights.read)
        flags |= O_PATH;  // no data access: the handle only names the file
    if (append) flags |= O_APPEND;
    if (flagsAndAttributes & FILE_FLAG_WRITE_THROUGH) flags |= O_DSYNC;
    // Creating needs a mode that open() can create with.
    const int createFlags = ((flags & O_PATH) ? (flags & ~O_PATH) : flags) | O_CREAT | O_EXCL;

    int fd = -1;
    bool existed = true;
    switch (creationDisposition) {
        case CREATE_NEW:
            // Failures of CREATE_NEW other than EEXIST fall through to the common errno handling
            // below.
            fd = ::open(path.c_str(), createFlags, 0666);
            existed = false;
            if (fd < 0 && errno == EEXIST) {
                SetLastError(ERROR_FILE_EXISTS);
                return INVALID_HANDLE_VALUE;
            }
            break;
        case OPEN_EXISTING:
        case TRUNCATE_EXISTING:
            fd = ::open(path.c_str(), flags);
            break;
        default:  // CREATE_ALWAYS, OPEN_ALWAYS: learn whether the file was there, so the last error says it
            // Open first and create exclusively only on ENOENT; if another process created the
            // file in between (EEXIST), go round and open it, so existed matches the file actually
            // opened.
            for (;;) {
                fd = ::open(path.c_str(), flags);
                if (fd >= 0 || errno != ENOENT) break;
                fd = ::open(path.c_str(), createFlags, 0666);
                existed = false;
                if (fd >= 0 || errno != EEXIST) break;
                existed = true;
            }
    }
    if (fd < 0) {
        SetLastError(openError(errno, path));
        return INVALID_HANDLE_VALUE;
    }

    // The device and inode from fstat key the registry, and the mode chooses the descriptor kind.
    struct stat info;
    if (::fstat(fd, &info) != 0) {
        // The error is taken from errno before close() can change errno.
        DWORD error = setLastErrorFromErrno(errno);
        ::close(fd);
        SetLastError(error);
        return INVALID_HANDLE_VALUE;
    }
    // Only a folder opened without write access gets here, because opening one for writing already
    // failed in open().
    if (S_ISDIR(info.st_mode) && !(flagsAndAttributes & FILE_FLAG_BACKUP_SEMANTICS)) {
        ::close(fd);
        SetLastError(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }

    const FileId id(info.st_dev, info.st_ino);
    std::shared_ptr<FileDescriptor> file;
    {
        OpenFiles& all = openFiles();
        std::lock_guard<std::mutex> lock(all.mutex);
        auto found = all.files.find(id);
        // An open without data or delete access takes part in no share check, as on Windows.
        const bool checked = rights.read || rights.write || rights.remove;
        if (found != all.files.end() && checked) {
            // A pending delete refuses every checked open; otherwise the first conflicting holder
            // sets ERROR_SHARING_VIOLATION and later holders are not tested.
            DWORD error = found->second.deletePending ? ERROR_ACCESS_DENIED : ERROR_SUCCESS;
            for (const OpenFile::Holder& other : found->second.holders)
                if (!error && conflicts(rights, shareMode, other)) error = ERROR_SHARING_VIOLATION;
            if (error) {
                ::close(fd);
                SetLastError(error);
                return INVALID_HANDLE_VALUE;
            }
        }
        // Created under the lock so the holder entry can record its address; on failure the
        // descriptor is closed by hand, because no FileDescriptor owns it yet.
        try {
            file = std::make_shared<FileDescriptor>(fd, kindOf(info.st_mode), id);
        } catch (const std::bad_alloc&) {
            ::close(fd);
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return INVALID_HANDLE_VALUE;
        }
        // An unchecked open is registered too, with no rights: its access blocks no later open,
        // but later opens are still tested against its share mode.
        OpenFile& entry = all.files[id];
        entry.holders.push_back(OpenFile::Holder{file.get(), rights, shareMode});
        // Only the first delete-on-close open records its path; later ones leave it unchanged.
        if (deleteOnClose && !entry.deleteOnClose) {
            entry.deleteOnClose = true;
            entry.path = path;
        }
    }

    // Truncation waits for the share check, so that a refused open changes nothing.
    if (existed && (creationDisposition == CREATE_ALWAYS || creationDisposition == TRUNCATE_EXISTING) &&
        S_ISREG(info.st_mode) && info.st_size != 0) {
        // A descriptor without write access (a read-only CREATE_ALWAYS, or O_PATH) cannot be cut
        // with ftruncate, so the file is cut by path instead. Empty files and non-regular files
        // are not truncated at all.
        int cut = writable(fd) ? ::ftruncate(fd, 0) : ::truncate(path.c_str(), 0);
        if (cut != 0) {
            DWORD error = win32ErrorFromErrno(errno);
            // Releasing the only reference runs the destructor, which also drops the holder entry
            // and, for a delete-on-close file held by no other handle, removes the file.
            file.reset();  // closes the descriptor
            SetLastError(error);
            return INVALID_HANDLE_VALUE;
        }
    }

    // The descriptor is moved into insertHandle; a null result returns without touching the last
    // error here.
    HANDLE handle = insertHandle(std::move(file));
    if (!handle) return INVALID_HANDLE_VALUE;
    // Example: OPEN_ALWAYS on an existing file succeeds with ERROR_ALREADY_EXISTS, while
    // OPEN_EXISTING leaves ERROR_SUCCESS.
    const bool reportsExisting = creationDisposition == CREATE_ALWAYS || creationDisposition == OPEN_ALWAYS;
    SetLastError(reportsExisting && existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return handle;
}

// moveMethod indexes whence directly (FILE_BEGIN 0, FILE_CURRENT 1, FILE_END 2), so it is
// range-checked before the index is used.
BOOL SetFilePointerEx(HANDLE file, LARGE_INTEGER distance, PLARGE_INTEGER newPosition, DWORD moveMethod) {
    std::shared_ptr<Descriptor> descriptor = lookupDescriptor(file);
    if (!descriptor) return FALSE;
    static const int whence[] = {SEEK_SET, SEEK_CUR, SEEK_END};
    if (moveMethod > FILE_END) return fail(ERROR_INVALID_PARAMETER);
    off_t position = ::lseek(descriptor->fd(), static_cast<off_t>(distance.QuadPart), whence[moveMethod]);
    // whence is already valid, so EINVAL here means the new position would fall before the start
    // of the file.
    if (position < 0) return fail(errno == EINVAL ? ERROR_NEGATIVE_SEEK : win32ErrorFromErrno(errno));
    // newPosition is optional and may be null.
    if (newPosition) newPosition->QuadPart = position;
    return TRUE;
}

BOOL GetFileSizeEx(HANDLE file, PLARGE_INTEGER size) {
    std::shared_ptr<Descriptor> descriptor = lookupDescriptor(file);
    if (!descriptor) return FALSE;
    // fstat runs before the kind check, so an fstat failure is reported even for a pipe.
    if (!size) return fail(ERROR_INVALID_PARAMETER);
    struct stat info;
    if (::fstat(descriptor->fd(), &info) != 0) return fail(win32ErrorFromErrno(errno));
    // File also covers folders and block devices.
    if (descriptor->kind() != DescriptorKind::File) return fail(ERROR_INVALID_FUNCTION);
    size->QuadPart = info.st_size;
    return TRUE;
}

BOOL SetEndOfFile(HANDLE file) {
    std::shared_ptr<Descriptor> descriptor = lookupDescriptor(file);
    if (!descriptor) return FALSE;
    const int fd = descriptor->fd();
    if (!writable(fd)) return fail(ERROR_ACCESS_DENIED);
    // The current position comes from lseek, so a position past the end grows the file with zeros
    // and one before the end cuts it.
    off_t position = ::lseek(fd, 0, SEEK_CUR);
    if (position < 0 || ::ftruncate(fd, position) != 0) return fail(win32ErrorFromErrno(errno));
    return TRUE;
}

BOOL FlushFileBuffers(HANDLE file) {
    std::shared_ptr<Descriptor> descriptor = lookupDescriptor(file);
    if (!descriptor) return FALSE;
    // Pipes, sockets and devices succeed before any access check.
    if (descriptor->kind() != DescriptorKind::File) return TRUE;
    const int fd = descriptor->fd();
    if (!writable(fd)) return fail(ERROR_ACCESS_DENIED);
    if (::fsync(fd) != 0) return fail(win32ErrorFromErrno(errno));
    return TRUE;
}

DWORD GetFileType(HANDLE file) {
    std::shared_ptr<Descriptor> descriptor = lookupDescriptor(file);
    if (!descriptor) return FILE_TYPE_UNKNOWN;
    // FILE_TYPE_UNKNOWN alone cannot signal failure, so success clears the last error; a kind
    // outside the switch returns FILE_TYPE_UNKNOWN with ERROR_SUCCESS.
    SetLastError(ERROR_SUCCESS);
    switch (descriptor->kind()) {
        case DescriptorKind::File:
            return FILE_TYPE_DISK;
        case DescriptorKind::Pipe:
        case DescriptorKind::Socket:
            return FILE_TYPE_PIPE;
        case DescriptorKind::Device:
            return FILE_TYPE_CHAR;
    }
    return FILE_TYPE_UNKNOWN;
}

DWORD GetFileAttributesW(LPCWSTR fileName) {
    std::string path;
    if (!fileName || !nativePath(fileName, path)) {
        if (!fileName) SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_FILE_ATTRIBUTES;
    }
    struct stat info;
    if (::stat(path.c_str(), &info) != 0) {
        SetLastError(openError(errno, path));
        return INVALID_FILE_ATTRIBUTES;
    }
    // Example: a 0444 file gives FILE_ATTRIBUTE_READONLY, a 0755 folder FILE_ATTRIBUTE_DIRECTORY,
    // and a 0644 file neither, so FILE_ATTRIBUTE_NORMAL. stat follows links, so these are the
    // target's attributes.
    DWORD attributes = S_ISDIR(info.st_mode) ? FILE_ATTRIBUTE_DIRECTORY : 0;
    if (!(info.st_mode & S_IWUSR)) attributes |= FILE_ATTRIBUTE_READONLY;
    return attributes ? attributes : FILE_ATTRIBUTE_NORMAL;
}

BOOL CreateDirectoryW(LPCWSTR pathName, LPSECURITY_ATTRIBUTES /*attributes*/) {
    std::string path;
    if (!pathName) return fail(ERROR_INVALID_PARAMETER);
    if (!nativePath(pathName, path)) return FALSE;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    struct stat parent;
    // A parent that others can write to yields a private folder; a failed stat of the parent
    // counts as not shared. The mode given to mkdir is further masked by the umask.
    const bool shared = ::stat(parentOf(path).c_str(), &parent) == 0 && (parent.st_mode & S_IWOTH);
    if (::mkdir(path.c_str(), shared ? 0700 : 0777) != 0)
        return fail(errno == ENOENT ? ERROR_PATH_NOT_FOUND : win32ErrorFromErrno(errno));
    return TRUE;
}

BOOL Platform::copyFileData(HANDLE source, HANDLE destination, ULONGLONG length, ULONGLONG* copied) {
    std::shared_ptr<Descriptor> from = lookupDescriptor(source);
    std::shared_ptr<Descriptor> to = lookupDescriptor(destination);
    if (!from || !to) return FALSE;
    // Zeroed before the kind check, so every failure leaves 0.
    if (copied) *copied = 0;
    if (from->kind() != DescriptorKind::File || to->kind() != DescriptorKind::File)
        return fail(ERROR_NOT_SUPPORTED);
    for (;;) {
        // Null offsets make the kernel read and write at both descriptors' file positions and move
        // them. One call may copy fewer than length bytes and reports that count, 0 at the end of
        // the source.
        ssize_t n = ::copy_file_range(from->fd(), nullptr, to->fd(), nullptr, static_cast<size_t>(length), 0);
        if (n >= 0) {
            if (copied) *copied = static_cast<ULONGLONG>(n);
            return TRUE;
        }
        // Only an interrupted call is retried; the listed errors mean the kernel will not copy
        // between these descriptors, and they map to ERROR_NOT_SUPPORTED so the caller can copy
        // through memory.
        switch (errno) {
            case EINTR:
                continue;
            case EXDEV:
            case EINVAL:
            case EBADF:
            case ENOSYS:
            case EOPNOTSUPP:
            case ETXTBSY:
                return fail(ERROR_NOT_SUPPORTED);
            default:
                return fail(win32ErrorFromErrno(errno));
        }
    }
}
