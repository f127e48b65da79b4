#pragma once
// Counts the bytes read and written through it and reports them to callbacks: each report gives the
// bytes since the previous report of that direction, once they reach the threshold (with threshold 0,
// after every read or write that moved bytes). flush and close report what is left.

#include <cstdint>
#include <functional>

#include "quarnel/streams/filter.h"

namespace Quarnel {

class ProgressStream : public FilterStream {
public:
    typedef std::function<void(uint64_t)> Callback;

    // The stream owns its parent. Either callback may be empty.
    ProgressStream(Stream::ptr parent, Callback readCallback, Callback writeCallback, uint64_t threshold);

    size_t read(void *buffer, size_t len) override;
    size_t read(Buffer &buffer, size_t len) override;
    size_t write(const void *buffer, size_t len) override;
    size_t write(const Buffer &buffer, size_t len) override;
    void flush(bool flushParent = true) override;
    void close(CloseType type = BOTH) override;

private:
    void count(uint64_t &pending, const Callback &callback, size_t n);
    void reportRest();

    Callback m_readCallback;
    Callback m_writeCallback;
    uint64_t m_read = 0;
    uint64_t m_written = 0;
    uint64_t m_threshold;
};

}  // namespace Quarnel
