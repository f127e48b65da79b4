/*
 * Passes each stream operation to the parent and then runs the matching callback. guarded runs the
 * operation, calls notifyOnException on any exception and rethrows it.
 */
#include "quarnel/http/notify_stream.h"

namespace Quarnel {

template <class Operation>
auto NotifyStream::guarded(Operation operation) -> decltype(operation())
{
    try {
        return operation();
    } catch (...) {
        if (notifyOnException)
            notifyOnException();
        throw;
    }
}

void NotifyStream::notifyOnClose(std::function<void()> callback)
{
    if (callback)
        m_notifyOnClose = [callback = std::move(callback)](CloseType) { callback(); };
    else
        m_notifyOnClose = nullptr;
}

void NotifyStream::close(CloseType type)
{
    // The parent is closed only when owned; the close callback then runs either way, unless the
    // parent's close throws.
    if (ownsParent())
        guarded([&] { parent()->close(type); });
    if (m_notifyOnClose)
        m_notifyOnClose(type);
}

size_t NotifyStream::read(Buffer& buffer, size_t len)
{
    const size_t result = guarded([&] { return parent()->read(buffer, len); });
    // A read of nothing says nothing about the end of data.
    if (result == 0 && len > 0 && notifyOnEof)
        notifyOnEof();
    return result;
}

size_t NotifyStream::write(const Buffer& buffer, size_t len)
{
    return guarded([&] { return parent()->write(buffer, len); });
}

void NotifyStream::flush(bool flushParent)
{
    guarded([&] { parent()->flush(flushParent); });
    if (notifyOnFlush)
        notifyOnFlush();
}

}  // namespace Quarnel
