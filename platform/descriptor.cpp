/*
 * Wraps an open descriptor as a kernel object in the handle table. handleFromDescriptor takes
 * ownership of the fd, sorts it by its fstat type and inserts it. lookupDescriptor turns a handle
 * back into the object, and the destructor detaches and closes the fd when the last reference
 * goes.
 */
#include "platform/descriptor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "platform/completion_port.h"

namespace Platform {
namespace {

// Windows has no SIGPIPE: a write to a pipe whose reader is gone fails with ERROR_BROKEN_PIPE instead of
// ending the process.
void ignoreBrokenPipeSignal() {
    // A function-local static runs its initialiser once even when several threads get here; only
    // the default disposition is replaced, so a SIGPIPE handler the program set itself stays.
    static const bool ignored = [] {
        struct sigaction action {};
        if (::sigaction(SIGPIPE, nullptr, &action) == 0 && action.sa_handler == SIG_DFL)
            ::signal(SIGPIPE, SIG_IGN);
        return true;
    }();
    (void)ignored;
}

}  // namespace

Descriptor::~Descriptor() {
    detachDescriptor(fd_);
    ::close(fd_);
}

HANDLE handleFromDescriptor(int fd) {
    struct stat info;
    // A failed check still closes a valid fd, since ownership passes on entry; a negative fd
    // reports EBADF.
    if (fd < 0 || ::fstat(fd, &info) != 0) {
        setLastErrorFromErrno(fd < 0 ? EBADF : errno);
        if (fd >= 0)
            ::close(fd);
        return nullptr;
    }
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    // Terminals, character devices and any other type not matched below stay Device.
    DescriptorKind kind = DescriptorKind::Device;
    if (S_ISREG(info.st_mode) || S_ISBLK(info.st_mode))
        kind = DescriptorKind::File;
    else if (S_ISFIFO(info.st_mode)) {
        kind = DescriptorKind::Pipe;
        ignoreBrokenPipeSignal();
    }
    else if (S_ISSOCK(info.st_mode))
        kind = DescriptorKind::Socket;
    std::shared_ptr<Descriptor> descriptor;
    try {
        descriptor = std::make_shared<Descriptor>(fd, kind);
    } catch (const std::bad_alloc&) {
        ::close(fd);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    // On failure the table drops the object, which closes the descriptor.
    return insertHandle(std::move(descriptor));
}

std::shared_ptr<Descriptor> lookupDescriptor(HANDLE handle) {
    std::shared_ptr<KernelObject> object = lookupHandle(handle);
    if (!object)
        return nullptr;
    // The table also holds kernel objects that are not descriptors, so the cast below is taken
    // only after this check.
    if (!object->isDescriptor()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return std::static_pointer_cast<Descriptor>(std::move(object));
}

}  // namespace Platform
