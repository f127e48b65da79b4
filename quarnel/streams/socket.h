#pragma once
// A connected socket as a stream: each stream operation is one socket operation, so a read or write moves
// at most what one receive or send moves and callers loop for exact amounts. Buffer reads and writes go to
// the socket as scatter/gather entries over the buffer's own segments, without copying.
//
// One read and one write may be in flight at once on different fibers; cancelRead and cancelWrite may come
// from any fiber. No lock.

#include "quarnel/socket.h"
#include "quarnel/streams/stream.h"

namespace Quarnel {

class SocketStream : public Stream {
public:
    typedef std::shared_ptr<SocketStream> ptr;

    // With own, closing the stream shuts the socket's directions down; the socket's handle closes when
    // its last holder lets go.
    explicit SocketStream(Socket::ptr socket, bool own = true) : m_socket(std::move(socket)), m_own(own) {}

    Socket::ptr socket() const { return m_socket; }

    bool supportsHalfClose() override { return true; }
    bool supportsRead() override { return true; }
    bool supportsWrite() override { return true; }

    void close(CloseType type = BOTH) override;
    size_t read(void* buffer, size_t length) override;
    size_t read(Buffer& buffer, size_t length) override;
    void cancelRead() override { m_socket->cancelReceive(); }
    size_t write(const void* buffer, size_t length) override;
    size_t write(const Buffer& buffer, size_t length) override;
    void cancelWrite() override { m_socket->cancelSend(); }
    void flush(bool = true) override {}
    boost::signals2::connection onRemoteClose(const RemoteCloseSlot& slot) override {
        return m_socket->onRemoteClose(slot);
    }

private:
    Socket::ptr m_socket;
    bool m_own;
};

}  // namespace Quarnel
