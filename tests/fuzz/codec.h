#pragma once
// What the decompressing fuzz targets share: a decompressor is read whole and a few bytes a read, the
// outcome is the same either way, and what it gave compresses and decompresses back unchanged.

#include <boost/core/demangle.hpp>

#include <functional>
#include <string>
#include <typeinfo>

#include "fuzz/fuzz.h"
#include "quarnel/exception.h"

namespace Fuzz {

// Decompressed output past this is not compared: a small input may expand a thousandfold.
constexpr size_t kOutputCap = 8 << 20;

struct Decoded {
    std::string data;
    // The type of the exception that ended the data, or empty.
    std::string failure;
    bool capped = false;
};

// `open` makes the decompressor over the parent it is given.
using Open = std::function<Quarnel::Stream::ptr(Quarnel::Stream::ptr)>;

inline Decoded decode(const Open& open, const std::string& input, size_t maxRead, size_t piece) {
    Decoded decoded;
    try {
        Quarnel::Stream::ptr stream = open(std::make_shared<ReadView>(memoryWith(input), maxRead));
        for (;;) {
            Quarnel::Buffer buffer;
            size_t n = stream->read(buffer, piece);
            if (n == 0)
                break;
            FUZZ_CHECK(n <= piece && buffer.readAvailable() == n);
            decoded.data += buffer.toString();
            if (decoded.data.size() > kOutputCap) {
                decoded.capped = true;
                break;
            }
        }
    } catch (const Quarnel::Exception& e) {
        decoded.failure = boost::core::demangle(typeid(e).name());
    }
    return decoded;
}

// Decodes whole and in pieces, checks both agree, and returns the whole outcome.
inline Decoded decodeBothWays(const Open& open, const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    Decoded whole = decode(open, input, ~size_t(0), 65536);
    size_t piece = 1 + cutPoint(data, size) % 64;
    Decoded pieces = decode(open, input, piece, piece + 3);
    if (!whole.capped && !pieces.capped) {
        FUZZ_CHECK_EQUAL(pieces.failure, whole.failure);
        // Where the data fails, how much came out before depends on how much input the decoder held.
        if (whole.failure.empty())
            FUZZ_CHECK_EQUAL(pieces.data, whole.data);
    }
    return whole;
}

// Compresses with the stream `open` makes over a parent that cannot be read, and decompresses that again.
inline void checkRoundTrip(const Open& open, const std::string& data) {
    auto sink = std::make_shared<Quarnel::MemoryStream>();
    {
        Quarnel::Stream::ptr compressor = open(std::make_shared<WriteView>(sink));
        writeAll(*compressor, data);
        compressor->close();
    }
    Decoded again = decode(open, sink->buffer().toString(), ~size_t(0), 65536);
    FUZZ_CHECK(again.failure.empty());
    FUZZ_CHECK_EQUAL(again.data, data);
}

}  // namespace Fuzz
