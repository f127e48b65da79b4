#include "corvath/capped_read.h"

#include <algorithm>

#include "quarnel/streams/buffer.h"

namespace Corvath {

std::string readCapped(Quarnel::Stream& stream, size_t most) {
    constexpr size_t kStep = 65536;
    Quarnel::Buffer content;
    // One byte beyond the cap tells a reply that is too large from one that fills it exactly.
    while (content.readAvailable() <= most) {
        if (stream.read(content, std::min(kStep, most + 1 - content.readAvailable())) == 0)
            return content.toString();
    }
    QUARNEL_THROW(ReplyTooLargeException());
}

}  // namespace Corvath
