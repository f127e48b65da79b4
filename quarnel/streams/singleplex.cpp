/*
 * Closes the parent only when owned and only for this view's own direction; other close requests
 * do nothing.
 */
#include "quarnel/streams/singleplex.h"

namespace Quarnel {

void SingleplexStream::close(CloseType type) {
    if (!ownsParent()) return;
    const Stream::ptr p = parent();
    // Without half-close, the whole parent closes.
    if (type_ == READ && (type & Stream::READ))
        p->close(p->supportsHalfClose() ? Stream::READ : Stream::BOTH);
    else if (type_ == WRITE && (type & Stream::WRITE))
        p->close(p->supportsHalfClose() ? Stream::WRITE : Stream::BOTH);
}

}  // namespace Quarnel
