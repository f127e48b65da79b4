#include "quarnel/streams/stream.h"

#include <cstdint>
#include <cstring>
#include <vector>

#include "quarnel/exception.h"

namespace Quarnel {

size_t Stream::read(void* buffer, size_t len) {
    // Lend the caller's memory to the buffer, so that a stream reading into buffers writes straight into it.
    Buffer local;
    local.adopt(buffer, len);
    size_t result = read(local, len);
    if (result == 0) return 0;

    std::vector<iovec> spans = local.readBuffers(result);
    auto* const dest = static_cast<unsigned char*>(buffer);
    // Spans may lie in memory of their own, which only addresses taken as numbers can be ordered against.
    const uintptr_t destBegin = reinterpret_cast<uintptr_t>(dest);
    bool inPlace = true;
    bool overlaps = false;
    size_t at = 0;
    for (const iovec& span : spans) {
        auto* start = static_cast<unsigned char*>(span.iov_base);
        const uintptr_t address = reinterpret_cast<uintptr_t>(start);
        inPlace = inPlace && start == dest + at;
        overlaps = overlaps || (address >= destBegin && address - destBegin < len);
        at += span.iov_len;
    }
    if (inPlace) return result;
    if (overlaps) {
        // Some of the bytes lie inside the destination: copy everything out before overwriting any of it.
        std::unique_ptr<unsigned char[]> staging(new unsigned char[result]);
        local.copyOut(staging.get(), result);
        std::memcpy(dest, staging.get(), result);
    } else {
        local.copyOut(dest, result);
    }
    return result;
}

size_t Stream::read(Buffer& buffer, size_t len) {
    iovec span = buffer.writeBuffer(len, false);
    size_t result = read(span.iov_base, span.iov_len);
    buffer.produce(result);
    return result;
}

size_t Stream::write(const void* buffer, size_t len) {
    Buffer local;
    local.copyIn(buffer, len);
    return write(local, len);
}

size_t Stream::write(const Buffer& buffer, size_t len) {
    // Without coalescing, readBuffer only looks at the first segment and changes nothing.
    iovec span = const_cast<Buffer&>(buffer).readBuffer(len, false);
    return write(span.iov_base, span.iov_len);
}

long long Stream::seek(long long, Anchor) {
    QUARNEL_THROW(OperationNotSupportedException());
}

long long Stream::size() {
    QUARNEL_THROW(OperationNotSupportedException());
}

void Stream::truncate(long long) {
    QUARNEL_THROW(OperationNotSupportedException());
}

ptrdiff_t Stream::find(const std::string&, size_t, bool) {
    QUARNEL_THROW(OperationNotSupportedException());
}

ptrdiff_t Stream::find(char, size_t, bool) {
    QUARNEL_THROW(OperationNotSupportedException());
}

void Stream::unread(const Buffer&, size_t) {
    QUARNEL_THROW(OperationNotSupportedException());
}

boost::signals2::connection Stream::onRemoteClose(const RemoteCloseSlot&) {
    return boost::signals2::connection();
}

std::string Stream::readLine() {
    ptrdiff_t offset = find('\n', ~size_t(0), true);
    size_t n = offset >= 0 ? size_t(offset) + 1 : size_t(-offset - 1);
    std::string line(n, '\0');
    line.resize(read(line.data(), n));
    return line;
}

}  // namespace Quarnel
