/*
 * Maps each stream call onto one receive or send on the socket, with a fresh flags word per call.
 */
#include "quarnel/streams/socket.h"

#include <algorithm>

namespace Quarnel {

void SocketStream::close(CloseType type) {
    // A non-owning stream leaves the socket's directions open.
    if (!m_own) return;
    switch (type) {
        case READ: m_socket->shutdown(SD_RECEIVE); break;
        case WRITE: m_socket->shutdown(SD_SEND); break;
        case BOTH: m_socket->shutdown(SD_BOTH); break;
    }
}

size_t SocketStream::read(void* buffer, size_t length) {
    // The entry's length is 32 bits: a longer request is capped and reads fewer bytes.
    iovec entry{static_cast<uint32_t>(std::min<size_t>(length, 0xFFFFFFFFu)), buffer};
    int flags = 0;
    return m_socket->receive(&entry, 1, &flags);
}

size_t SocketStream::read(Buffer& buffer, size_t length) {
    // The entries span the buffer's free space; produce commits only what arrived.
    std::vector<iovec> entries = buffer.writeBuffers(length);
    int flags = 0;
    size_t received = m_socket->receive(entries.data(), entries.size(), &flags);
    buffer.produce(received);
    return received;
}

size_t SocketStream::write(const void* buffer, size_t length) {
    iovec entry{static_cast<uint32_t>(std::min<size_t>(length, 0xFFFFFFFFu)), const_cast<void*>(buffer)};
    int flags = 0;
    return m_socket->send(&entry, 1, &flags);
}

size_t SocketStream::write(const Buffer& buffer, size_t length) {
    std::vector<iovec> entries = buffer.readBuffers(length);
    int flags = 0;
    // The buffer is const here, so the sent bytes are not consumed from it.
    return m_socket->send(entries.data(), entries.size(), &flags);
}

}  // namespace Quarnel
