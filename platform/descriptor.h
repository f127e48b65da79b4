#pragma once
// File descriptors behind handles. Pipes, sockets and files are Descriptor objects in the handle table, so
// CloseHandle works on them as on every kernel object; the last close cancels the descriptor's outstanding
// overlapped operations (they complete with ERROR_OPERATION_ABORTED), takes it off its completion port and
// closes it.

#include <memory>

#include "platform/handle.h"

namespace Platform {

// What the descriptor refers to, which decides how reads and writes behave (an ended pipe is
// ERROR_BROKEN_PIPE, the end of a file ERROR_HANDLE_EOF, a closed socket a read of 0 bytes).
enum class DescriptorKind { File, Pipe, Socket, Device };

class Descriptor : public KernelObject {
public:
    Descriptor(int fd, DescriptorKind kind) : KernelObject(true), fd_(fd), kind_(kind) {}
    ~Descriptor() override;
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;

    int fd() const { return fd_; }
    DescriptorKind kind() const { return kind_; }
    // Positioned descriptors (files, block devices) take the offset of each overlapped operation.
    bool positioned() const { return kind_ == DescriptorKind::File; }

private:
    int fd_;
    DescriptorKind kind_;
};

// Takes ownership of fd (made close-on-exec) and returns its new handle; on failure the descriptor is
// closed and NULL is returned with the last error set.
HANDLE handleFromDescriptor(int fd);

// The descriptor behind a handle; null with ERROR_INVALID_HANDLE for anything else.
std::shared_ptr<Descriptor> lookupDescriptor(HANDLE handle);

}  // namespace Platform
