/*
 * Passes every call to the parent and counts, per direction, the bytes the parent reports as moved
 * rather than the bytes asked for.
 */
#include "quarnel/streams/progress.h"

namespace Quarnel {

ProgressStream::ProgressStream(Stream::ptr parent, Callback readCallback, Callback writeCallback,
                               uint64_t threshold)
    : FilterStream(std::move(parent), true),
      m_readCallback(std::move(readCallback)),
      m_writeCallback(std::move(writeCallback)),
      m_threshold(threshold) {}

void ProgressStream::count(uint64_t &pending, const Callback &callback, size_t n) {
    // Example: with threshold 100, reads of 60 and 60 report 120 on the second. With no callback
    // the count only grows.
    pending += n;
    if (pending != 0 && pending >= m_threshold && callback) {
        // The count is reset before the callback runs, so the same bytes are not reported again
        // even if the callback throws.
        uint64_t report = pending;
        pending = 0;
        callback(report);
    }
}

size_t ProgressStream::read(void *buffer, size_t len) {
    size_t n = parent()->read(buffer, len);
    count(m_read, m_readCallback, n);
    return n;
}

size_t ProgressStream::read(Buffer &buffer, size_t len) {
    size_t n = parent()->read(buffer, len);
    count(m_read, m_readCallback, n);
    return n;
}

size_t ProgressStream::write(const void *buffer, size_t len) {
    size_t n = parent()->write(buffer, len);
    count(m_written, m_writeCallback, n);
    return n;
}

size_t ProgressStream::write(const Buffer &buffer, size_t len) {
    size_t n = parent()->write(buffer, len);
    count(m_written, m_writeCallback, n);
    return n;
}

void ProgressStream::reportRest() {
    if (m_read && m_readCallback) {
        uint64_t report = m_read;
        m_read = 0;
        m_readCallback(report);
    }
    if (m_written && m_writeCallback) {
        uint64_t report = m_written;
        m_written = 0;
        m_writeCallback(report);
    }
}

void ProgressStream::flush(bool flushParent) {
    // What stayed below the threshold is reported before the parent is flushed or closed.
    reportRest();
    parent()->flush(flushParent);
}

void ProgressStream::close(CloseType type) {
    reportRest();
    parent()->close(type);
}

}  // namespace Quarnel
