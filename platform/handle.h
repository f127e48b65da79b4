#pragma once
// Kernel handles. Every kernel object (event, semaphore, thread, completion port, ...) is a reference-counted
// KernelObject; a HANDLE is a key into one process-wide table that holds one reference per open handle.
// CloseHandle drops that reference, so an object outlives its last handle while a wait or an operation
// still holds it, as a Windows object does.

#include <memory>

#include "platform/error.h"
#include "platform/types.h"

namespace Platform {

class KernelObject {
public:
    KernelObject() = default;
    virtual ~KernelObject() = default;

    // Descriptors say so when they are made, so that the look-up of every read and write needs no
    // dynamic cast.
    bool isDescriptor() const { return isDescriptor_; }

protected:
    explicit KernelObject(bool isDescriptor) : isDescriptor_(isDescriptor) {}

private:
    bool isDescriptor_ = false;
};

// Enters the object into the handle table and returns its new handle; NULL with ERROR_NOT_ENOUGH_MEMORY
// when the table is full.
HANDLE insertHandle(std::shared_ptr<KernelObject> object);

// The object behind a handle, or null with the last error set to ERROR_INVALID_HANDLE.
std::shared_ptr<KernelObject> lookupHandle(HANDLE handle);

// The object behind a handle when it is of kind T; null with ERROR_INVALID_HANDLE for an unknown handle or
// an object of another kind.
template <class T>
std::shared_ptr<T> lookupHandleAs(HANDLE handle) {
    std::shared_ptr<T> object = std::dynamic_pointer_cast<T>(lookupHandle(handle));
    if (!object)
        SetLastError(ERROR_INVALID_HANDLE);
    return object;
}

// The number of open handles, for tests that look for leaks.
size_t openHandleCount();

}  // namespace Platform

BOOL CloseHandle(HANDLE handle);
