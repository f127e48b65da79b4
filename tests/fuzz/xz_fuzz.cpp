// xz data: decoding gives the same bytes and the same failure whole or a few bytes a read, every failure
// is one of the framework's exceptions, and what it decoded encodes and decodes back unchanged.

#include "fuzz/codec.h"
#include "quarnel/streams/lzma.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto open = [](Quarnel::Stream::ptr parent) { return std::make_shared<Quarnel::LZMAStream>(parent); };
    Fuzz::Decoded decoded = Fuzz::decodeBothWays(open, data, size);
    if (decoded.failure.empty() && !decoded.capped)
        Fuzz::checkRoundTrip(open, decoded.data);
    return 0;
}
