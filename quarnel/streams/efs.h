#pragma once
// The raw form of an encrypted file as a byte stream. The system hands raw data over only through
// callbacks (an export callback receives chunks, an import callback fills them), so the system call runs
// in a transfer fiber: each callback hands over one chunk and switches back to the stream's caller, and
// each read or write switches into the transfer fiber again. Data is copied once, between the caller's
// buffer and the system's chunk.
//
// An import (write) stream must be closed to complete the file; destroying it unclosed cancels the
// import. A failure of the system call reaches the read, write, seek or close that meets it, and every
// later read, write and forward seek throws it again (never a false end of data). Use one stream from
// one fiber at a time, always on the same thread (the system call's frames live on the transfer fiber's
// stack).

#include <exception>

#include "platform/efs.h"
#include "quarnel/fiber.h"
#include "quarnel/streams/stream.h"

namespace Quarnel {

class EFSStream : public Stream {
public:
    // Opens `fileName` for export (read) or for import (write, creating the file when it is closed).
    EFSStream(const wchar_t *fileName, bool read);
    ~EFSStream() override;

    bool supportsRead() override { return m_reading; }
    bool supportsWrite() override { return !m_reading; }
    bool supportsSeek() override { return m_reading; }

    // Completes an import, or cancels an export under way, and releases the raw context.
    void close(CloseType type = BOTH) override;
    using Stream::read;
    using Stream::write;
    size_t read(Buffer &buffer, size_t len) override;
    // Hands over at most one system chunk; the caller writes again for the rest.
    size_t write(const Buffer &buffer, size_t len) override;
    // Export streams only; from the end is not supported. A backward seek restarts the export.
    long long seek(long long offset, Anchor anchor = BEGIN) override;

private:
    // Signals to the transfer fiber in m_position.
    static constexpr long long ABORT = -1;
    static constexpr long long FINISH = -2;

    void readFiber();
    void writeFiber();
    static DWORD exportCallback(PBYTE data, PVOID self, ULONG length);
    static DWORD importCallback(PBYTE data, PVOID self, PULONG length);
    bool suspended() const { return m_fiber->state() == Fiber::HOLD; }
    bool finished() const { return m_fiber->state() == Fiber::TERM || m_fiber->state() == Fiber::EXCEPT; }
    // Resumes the transfer fiber; a failure that ends the system call is kept for later transfers.
    void resumeTransfer();
    void releaseContext();

    Fiber::ptr m_fiber;
    PVOID m_context = nullptr;
    bool m_reading;
    bool m_ownsContext = true;
    Buffer *m_readBuffer = nullptr;
    const Buffer *m_writeBuffer = nullptr;
    uint64_t m_todo = 0;
    long long m_position = 0;
    long long m_seekTarget = 0;
    // The failure that ended the system call; later reads, writes and forward seeks throw it again
    // instead of reading as the end of the data.
    std::exception_ptr m_failure;
};

}  // namespace Quarnel
