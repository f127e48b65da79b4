/*
 * Opens files for FileStream. A UTF-8 path is widened and passed on, and the access and creation
 * flags become CreateFileW's access, disposition and attributes. The call is logged, and a failure
 * throws with the path attached. The handle then goes to HandleStream::init, with the read, write
 * and seek abilities set from the access mode.
 */
#include "quarnel/streams/file.h"

#include <boost/exception/errinfo_file_name.hpp>

#include "platform/file.h"
#include "platform/path.h"
#include "quarnel/exception.h"
#include "quarnel/log.h"
#include "quarnel/log_format.h"

namespace Quarnel {

namespace {
Logger::ptr g_log = Logger::lookup("quarnel:streams:file");
}  // namespace

FileStream::FileStream(const std::wstring& path, AccessFlags access, CreateFlags createFlags) {
    init(path, access, createFlags);
}

FileStream::FileStream(const std::string& path, AccessFlags access, CreateFlags createFlags) {
    init(path, access, createFlags);
}

void FileStream::init(const std::string& path, AccessFlags access, CreateFlags createFlags,
                      IOManager* ioManager, Scheduler* scheduler) {
    std::wstring wide;
    // A path that cannot be widened throws the Windows error of that conversion.
    if (!Platform::widePath(path, wide)) QUARNEL_THROW_FROM_ERROR(GetLastError(), "MultiByteToWideChar");
    init(wide, access, createFlags, ioManager, scheduler);
}

void FileStream::init(const std::wstring& path, AccessFlags access, CreateFlags createFlags, IOManager*,
                      Scheduler*) {
    DWORD disposition = createFlags;
    DWORD attributes = 0;
    // The high bit is not a disposition, so it becomes FILE_FLAG_DELETE_ON_CLOSE. Example:
    // CREATE_ALWAYS | DELETE_ON_CLOSE (0x80000002) gives disposition 2 plus that attribute.
    if (disposition & DELETE_ON_CLOSE) {
        attributes = FILE_FLAG_DELETE_ON_CLOSE;
        disposition &= ~static_cast<DWORD>(DELETE_ON_CLOSE);
    }
    DWORD desiredAccess;
    // APPEND (6) also has the WRITE bit, so it is tested first. It gets append-only data access
    // instead of GENERIC_WRITE, plus SYNCHRONIZE, which the generic rights already include.
    if (access == APPEND) {
        desiredAccess = FILE_APPEND_DATA | SYNCHRONIZE;
    } else {
        desiredAccess = (access & READ) ? GENERIC_READ : 0;
        if (access & WRITE) desiredAccess |= GENERIC_WRITE;
    }
    std::string narrow;
    Platform::narrowPath(path, narrow);
    HANDLE handle =
        CreateFileW(path.c_str(), desiredAccess, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, disposition, attributes, nullptr);
    // Read at once, before the logging below can change the thread's last error.
    const DWORD error = GetLastError();
    QUARNEL_LOG_VERBOSE(g_log) << "CreateFileW(" << narrow << ", " << desiredAccess << ", " << disposition
                               << ", " << attributes << "): " << handle << " (" << Win32ErrorText{error}
                               << ")";
    if (handle == INVALID_HANDLE_VALUE) {
        try {
            QUARNEL_THROW_FROM_ERROR(error, "CreateFileW");
        } catch (boost::exception& e) {
            e << boost::errinfo_file_name(narrow);
            throw;
        }
    }
    HandleStream::init(handle, nullptr, nullptr, true);
    // Set from the exact mode: APPEND can write but cannot read or seek.
    readable_ = access == READ || access == READWRITE;
    writable_ = access == WRITE || access == READWRITE || access == APPEND;
    seekable_ = access != APPEND;
    // Kept in the narrow form made from the wide path, the same form the log and exceptions use.
    path_ = narrow;
}

}  // namespace Quarnel
