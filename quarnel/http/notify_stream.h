#pragma once
// A filter through which a message body is handed out: it tells its creator when the body was closed,
// reached its end, was flushed, or failed. A failure still reaches the caller after the callback has run
// (a callback that throws replaces it). Callbacks run on the fiber that triggers them.

#include <functional>

#include "quarnel/streams/filter.h"

namespace Quarnel {

class NotifyStream : public FilterStream {
public:
    typedef std::shared_ptr<NotifyStream> ptr;

    NotifyStream(Stream::ptr parent, bool own = true) : FilterStream(std::move(parent), own) {}

    // Runs the callback after every close, whatever its type; an empty callback clears it.
    void notifyOnClose(std::function<void()> callback);

    void close(CloseType type = BOTH) override;
    using FilterStream::read;
    using FilterStream::write;
    size_t read(Buffer& buffer, size_t len) override;
    size_t write(const Buffer& buffer, size_t len) override;
    // Flushes the parent with the same flushParent, unlike FilterStream, which skips it when false.
    void flush(bool flushParent = true) override;

    std::function<void()> notifyOnFlush;
    std::function<void()> notifyOnEof;
    std::function<void()> notifyOnException;

private:
    template <class Operation>
    auto guarded(Operation operation) -> decltype(operation());

    std::function<void(CloseType)> m_notifyOnClose;
};

}  // namespace Quarnel
