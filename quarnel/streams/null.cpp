/*
 * Hands out one NullStream through a pointer whose deleter does nothing.
 */
#include "quarnel/streams/null.h"

namespace Quarnel {

Stream::ptr NullStream::get() {
    static NullStream* instance = new NullStream;
    static Stream::ptr pointer(instance, [](Stream*) {});
    return pointer;
}

}  // namespace Quarnel
