#pragma once
// A stream over a handle (file, pipe, console), owned or borrowed.
//
// Without an I/O manager every operation is a plain synchronous system call on the calling thread and the
// system's file pointer is the position; every file stream of the program works this way. With an I/O
// manager the handle is tied to its completion port, reads and writes are overlapped, the calling fiber
// waits for the completion without blocking a thread, and the stream keeps the position itself.
//
// One reader and one writer may use the stream at once from different fibers; either cancel may come from
// any fiber or thread. Cancelling is for good: every later read (or write) fails at once.

#include <atomic>
#include <optional>

#include "platform/types.h"
#include "quarnel/iomanager.h"
#include "quarnel/streams/stream.h"

namespace Quarnel {

class HandleStream : public Stream {
public:
    HandleStream();
    // Borrows the handle: the caller keeps it and closes it.
    explicit HandleStream(HANDLE handle);
    ~HandleStream() override;

    // Binds the handle. A console's screen buffer decides the largest operation (and a console never uses
    // an I/O manager); with an I/O manager the handle is registered with it.
    void init(HANDLE handle, IOManager* ioManager = nullptr, Scheduler* scheduler = nullptr,
              bool ownsHandle = false);

    HANDLE handle() const { return handle_; }

    bool supportsRead() override { return true; }
    bool supportsWrite() override { return true; }
    bool supportsSeek() override { return disk_; }
    bool supportsSize() override { return supportsSeek(); }
    bool supportsTruncate() override { return supportsSeek(); }

    // Closes the whole handle whatever the type, when owned; a borrowed handle stays open.
    void close(CloseType type = BOTH) override;
    using Stream::read;
    using Stream::write;
    size_t read(void* buffer, size_t len) override;
    void cancelRead() override;
    size_t write(const void* buffer, size_t len) override;
    void cancelWrite() override;
    long long seek(long long offset, Anchor anchor = BEGIN) override;
    long long size() override;
    // Cuts or extends the file and keeps the position where it was (possibly beyond the new end).
    void truncate(long long size) override;
    // Writes the file through to the disk; the argument does not matter, there is nothing below.
    void flush(bool flushParent = true) override;

    // Copies up to len bytes from this stream's position to the destination's inside the system, as
    // reading and writing them would, without passing them through memory. Returns the count (0 at the
    // end of this stream), or nothing when these two streams cannot be copied that way (not both
    // synchronous disk files, different file systems, ...), in which case the caller reads and writes.
    std::optional<size_t> copyTo(HandleStream& destination, size_t len);

private:
    template <class Call>
    size_t transfer(bool reading, void* buffer, size_t len, Call call);
    void cancel(AsyncEvent& event);

    IOManager* ioManager_ = nullptr;
    bool skipCompletionPortOnSuccess_ = false;
    Scheduler* scheduler_ = nullptr;
    AsyncEvent readEvent_;
    AsyncEvent writeEvent_;
    long long position_ = 0;  // the position of overlapped calls on a seekable handle
    HANDLE handle_;
    bool ownsHandle_ = false;
    bool disk_ = false;
    std::atomic<bool> readCancelled_{false};
    std::atomic<bool> writeCancelled_{false};
    unsigned long long maxOpSize_ = 0xFFFFFFFF;
};

}  // namespace Quarnel
