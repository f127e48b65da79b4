#include "corvath/nimbal/io_util.h"

#include <algorithm>

#include "quarnel/exception.h"

namespace Corvath {
namespace VBI {

namespace {
// The most one read may ask for: a stream reserves what it is asked for before it knows what will come.
constexpr uint64_t kMaxStep = 1 << 20;
}  // namespace

void read_fully(Quarnel::Stream& stream, void* data, uint64_t n) {
    auto* at = static_cast<unsigned char*>(data);
    while (n > 0) {
        size_t got = stream.read(at, static_cast<size_t>(std::min(n, kMaxStep)));
        if (got == 0)
            QUARNEL_THROW(Quarnel::UnexpectedEofException());
        at += got;
        n -= got;
    }
}

void read_fully(Quarnel::Stream& stream, Quarnel::Buffer& buffer, uint64_t n) {
    while (n > 0) {
        size_t got = stream.read(buffer, static_cast<size_t>(std::min(n, kMaxStep)));
        if (got == 0)
            QUARNEL_THROW(Quarnel::UnexpectedEofException());
        n -= got;
    }
}

}  // namespace VBI
}  // namespace Corvath
