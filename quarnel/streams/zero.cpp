/*
 * Hands out one never-freed ZeroStream through a shared pointer with a no-op deleter; every read
 * fills with zeros.
 */
#include "quarnel/streams/zero.h"

#include <cstring>

namespace Quarnel {

Stream::ptr ZeroStream::getPtr() {
    static ZeroStream* instance = new ZeroStream;
    static Stream::ptr pointer(instance, [](Stream*) {});
    return pointer;
}

size_t ZeroStream::read(void* buffer, size_t len) {
    std::memset(buffer, 0, len);
    return len;
}

}  // namespace Quarnel
