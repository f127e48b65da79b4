/*
 * Runs a raw export or import of an encrypted file in a transfer fiber and turns its callbacks
 * into stream calls. A read or write stores the caller's buffer and byte count in m_readBuffer or
 * m_writeBuffer and m_todo, then resumes the fiber. The callback copies at most m_todo bytes,
 * lowers m_todo and yields back, so the call returns len - m_todo. m_position counts the bytes
 * passed and also carries the ABORT and FINISH signals. When no read waits, the export callback
 * skips forward to m_seekTarget.
 */
#include "quarnel/streams/efs.h"

#include <algorithm>
#include <stdexcept>

#include "platform/error.h"
#include "quarnel/exception.h"

namespace Quarnel {

EFSStream::EFSStream(const wchar_t *fileName, bool read) : m_reading(read) {
    // Flag 0 opens the file for export; CREATE_FOR_IMPORT opens it for import.
    DWORD result = OpenEncryptedFileRawW(fileName, read ? 0 : CREATE_FOR_IMPORT, &m_context);
    if (result != ERROR_SUCCESS)
        QUARNEL_THROW_FROM_ERROR(result, "OpenEncryptedFileRawW");
    // The fiber is only created here; the system call starts at its first resume, from a read,
    // write, seek or close.
    m_fiber = std::make_shared<Fiber>([this] { m_reading ? readFiber() : writeFiber(); });
}

EFSStream::~EFSStream() {
    // Only a fiber suspended inside a callback is resumed. Under ABORT the callback returns
    // ERROR_CANCELLED and the system call unwinds; any exception is swallowed, since a destructor
    // must not throw.
    if (m_fiber && suspended()) {
        // Never closed: an import is cancelled, not completed.
        m_position = ABORT;
        try {
            m_fiber->resume();
        } catch (...) {
        }
    }
    releaseContext();
}

void EFSStream::resumeTransfer() {
    try {
        m_fiber->resume();
    } catch (...) {
        // The system call failed and its fiber ended: the failure stands for every later transfer.
        if (m_fiber->state() == Fiber::EXCEPT)
            m_failure = std::current_exception();
        throw;
    }
}

void EFSStream::releaseContext() {
    if (m_context && m_ownsContext)
        CloseEncryptedFileRaw(m_context);
    // Nulled so that close followed by destruction releases the context once, and so that write
    // then sees an ended import.
    m_context = nullptr;
}

void EFSStream::readFiber() {
    DWORD result = ReadEncryptedFileRaw(&EFSStream::exportCallback, this, m_context);
    // ERROR_CANCELLED is a callback answering the stream's own ABORT, so it is not treated as a
    // failure.
    if (result != ERROR_SUCCESS && result != ERROR_CANCELLED)
        QUARNEL_THROW_FROM_ERROR(result, "ReadEncryptedFileRaw");
}

void EFSStream::writeFiber() {
    DWORD result = WriteEncryptedFileRaw(&EFSStream::importCallback, this, m_context);
    if (result != ERROR_SUCCESS && result != ERROR_CANCELLED)
        QUARNEL_THROW_FROM_ERROR(result, "WriteEncryptedFileRaw");
}

DWORD EFSStream::importCallback(PBYTE data, PVOID self, PULONG length) {
    EFSStream *stream = static_cast<EFSStream *>(self);
    if (stream->m_position == ABORT)
        return ERROR_CANCELLED;
    // m_todo 0 is the end-of-data signal, which is why write never resumes with a zero length.
    if (stream->m_todo == 0) {
        // No more data: the system completes the file.
        *length = 0;
        return ERROR_SUCCESS;
    }
    // The chunk takes at most *length bytes from the front of the caller's buffer; write then
    // reports that count as taken.
    ULONG n = static_cast<ULONG>(std::min<uint64_t>(stream->m_todo, *length));
    stream->m_writeBuffer->copyOut(data, n);
    *length = n;
    stream->m_todo -= n;
    Fiber::yield();
    // Resumed by the next write or by close: the system writes the chunk and asks again.
    return stream->m_position == ABORT ? ERROR_CANCELLED : ERROR_SUCCESS;
}

DWORD EFSStream::exportCallback(PBYTE data, PVOID self, ULONG length) {
    EFSStream *stream = static_cast<EFSStream *>(self);
    // One chunk may serve several reads. Each read copies at most m_todo bytes and yields, and
    // data and length keep the place for the next resume.
    while (length) {
        if (stream->m_position == ABORT)
            return ERROR_CANCELLED;
        // Under FINISH (a backward seek) each remaining chunk is answered at once, with no copying
        // or yielding, so the export runs to its end and the fiber terminates.
        if (stream->m_position == FINISH)
            return ERROR_SUCCESS;
        if (stream->m_todo == 0) {
            // No reader: a seek is skipping forward, and waits once the target is reached.
            ULONG k = static_cast<ULONG>(
                std::min<long long>(std::max(stream->m_seekTarget - stream->m_position, 0LL), length));
            stream->m_position += k;
            data += k;
            length -= k;
            if (k == 0)
                Fiber::yield();
            continue;
        }
        ULONG n = static_cast<ULONG>(std::min<uint64_t>(stream->m_todo, length));
        stream->m_readBuffer->copyIn(data, n);
        stream->m_todo -= n;
        data += n;
        length -= n;
        Fiber::yield();
    }
    return ERROR_SUCCESS;
}

size_t EFSStream::read(Buffer &buffer, size_t len) {
    if (!m_reading)
        QUARNEL_THROW(OperationNotSupportedException());
    if (m_failure)
        std::rethrow_exception(m_failure);
    if (finished() || len == 0)
        return 0;
    buffer.reserve(len);
    m_readBuffer = &buffer;
    m_todo = len;
    try {
        resumeTransfer();
    } catch (...) {
        m_readBuffer = nullptr;
        throw;
    }
    m_readBuffer = nullptr;
    // If the fiber ends without a callback copying anything, n is 0, which is the end of the data.
    size_t n = len - m_todo;
    // Reset so that a later resume by seek finds no reader and skips instead of copying.
    m_todo = 0;
    m_position += static_cast<long long>(n);
    return n;
}

size_t EFSStream::write(const Buffer &buffer, size_t len) {
    if (m_reading)
        QUARNEL_THROW(OperationNotSupportedException());
    // A zero-length write returns before resuming, since m_todo 0 would tell the import callback
    // the data has ended.
    if (len == 0)
        return 0;
    if (m_failure)
        std::rethrow_exception(m_failure);
    if (finished() || !m_context)
        QUARNEL_THROW(std::logic_error("the raw import has ended"));
    m_writeBuffer = &buffer;
    m_todo = len;
    try {
        resumeTransfer();
    } catch (...) {
        m_writeBuffer = nullptr;
        throw;
    }
    m_writeBuffer = nullptr;
    size_t n = len - m_todo;
    m_todo = 0;
    m_position += static_cast<long long>(n);
    return n;
}

long long EFSStream::seek(long long offset, Anchor anchor) {
    // An import stream leaves seeking to Stream::seek.
    if (!m_reading)
        return Stream::seek(offset, anchor);
    if (anchor == END)
        QUARNEL_THROW(std::invalid_argument("anchor == END is not supported"));
    if (anchor == CURRENT)
        offset += m_position;
    if (offset < 0)
        QUARNEL_THROW(std::invalid_argument("negative offset"));
    m_seekTarget = offset;
    if (offset == m_position)
        return m_position;
    // The export cannot rewind. It is run to its end with FINISH, and the fiber is reset to start
    // a fresh export; m_position, which held FINISH, goes back to 0.
    if (offset < m_position) {
        if (!finished()) {
            m_position = FINISH;
            resumeTransfer();
        }
        // The export starts over, so an earlier failure no longer stands.
        m_fiber->reset([this] { readFiber(); });
        m_failure = nullptr;
        m_position = 0;
        m_todo = 0;
    } else if (m_failure) {
        std::rethrow_exception(m_failure);
    }
    // Resuming with no reader skips to m_seekTarget. If the data ends first, the position reached
    // is returned.
    if (!finished())
        resumeTransfer();
    return m_position;
}

// The close type is not used: a stream has only one direction.
void EFSStream::close(CloseType) {
    try {
        // An import is resumed with m_todo 0, so its callback reports the end of the data and the
        // system completes the file.
        if (!m_reading && suspended()) {
            // The end of the data: the system completes the file.
            m_todo = 0;
            resumeTransfer();
        }
        // Anything still suspended here, such as an export under way, is cancelled with ABORT.
        if (suspended()) {
            m_position = ABORT;
            resumeTransfer();
        }
    } catch (...) {
        // The context is released whether or not the transfer ended cleanly.
        releaseContext();
        throw;
    }
    releaseContext();
}

}  // namespace Quarnel
