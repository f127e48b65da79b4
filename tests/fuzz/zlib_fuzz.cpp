// zlib, raw deflate and gzip data: decompressing gives the same bytes and the same failure whole, a few
// bytes a read, or written into the stream; every failure is one of the framework's exceptions; what it
// decompressed compresses and decompresses back unchanged.

#include "fuzz/codec.h"
#include "quarnel/streams/zlib.h"

using namespace Quarnel;

namespace {

// Decompressing by writing: the decompressed bytes go to the parent.
Fuzz::Decoded decodeByWriting(ZlibStream::Type type, const std::string& input) {
    Fuzz::Decoded decoded;
    auto sink = std::make_shared<MemoryStream>();
    try {
        ZlibStream stream(sink, type);
        Buffer buffer(input.data(), input.size());
        while (buffer.readAvailable() && sink->size() <= static_cast<long long>(Fuzz::kOutputCap)) {
            size_t n = stream.write(buffer, buffer.readAvailable());
            FUZZ_CHECK(n > 0);
            buffer.consume(n);
        }
        stream.close();
    } catch (const Quarnel::Exception& e) {
        decoded.failure = boost::core::demangle(typeid(e).name());
    }
    decoded.data = sink->buffer().toString();
    decoded.capped = decoded.data.size() > Fuzz::kOutputCap;
    return decoded;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    for (ZlibStream::Type type : {ZlibStream::ZLIB, ZlibStream::DEFLATE, ZlibStream::GZIP}) {
        auto open = [type](Stream::ptr parent) { return std::make_shared<ZlibStream>(parent, type); };
        Fuzz::Decoded read = Fuzz::decodeBothWays(open, data, size);
        Fuzz::Decoded written =
            decodeByWriting(type, std::string(reinterpret_cast<const char*>(data), size));
        // A decompressing writer that was given nothing at all has nothing to report on close.
        if (!read.capped && !written.capped && size > 0) {
            if (written.failure.empty() != read.failure.empty())
                Fuzz::fail(__FILE__, __LINE__, "written.failure.empty() == read.failure.empty()",
                           "read as framing " + std::to_string(type) + ": " + read.failure,
                           "written: " + written.failure);
            if (read.failure.empty())
                FUZZ_CHECK_EQUAL(written.data, read.data);
        }
        if (read.failure.empty() && !read.capped)
            Fuzz::checkRoundTrip(open, read.data);
    }
    return 0;
}
