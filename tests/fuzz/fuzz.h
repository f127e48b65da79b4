#pragma once
// Shared pieces of the fuzz targets. Each target defines LLVMFuzzerTestOneInput; libFuzzer calls it in the
// fuzzing build, replay.cpp calls it with every seed of the target's corpus in the normal one. A broken
// promise aborts with a message, which both count as a fault.

#include <cstdint>
#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>

#include "quarnel/ragel.h"
#include "quarnel/streams/buffer.h"
#include "quarnel/streams/filter.h"
#include "quarnel/streams/memory.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

#define FUZZ_CHECK(condition)                                                                         \
    do {                                                                                              \
        if (!(condition))                                                                             \
            Fuzz::fail(__FILE__, __LINE__, #condition);                                               \
    } while (0)

// Two texts that must be equal; both are shown when they are not.
#define FUZZ_CHECK_EQUAL(a, b)                                                                        \
    do {                                                                                              \
        const std::string& left = (a);                                                                \
        const std::string& right = (b);                                                               \
        if (left != right)                                                                            \
            Fuzz::fail(__FILE__, __LINE__, #a " == " #b, left, right);                                \
    } while (0)

namespace Fuzz {

// The start of a text, non-printing bytes escaped.
inline std::string shown(const std::string& text) {
    std::string out;
    for (unsigned char c : text.substr(0, 300)) {
        char escaped[8];
        std::snprintf(escaped, sizeof escaped, c >= 0x20 && c < 0x7F ? "%c" : "\\x%02X", c);
        out += escaped;
    }
    return out + (text.size() > 300 ? "..." : "");
}

[[noreturn]] inline void fail(const char* file, int line, const char* condition, const std::string& left = "",
                              const std::string& right = "") {
    std::fprintf(stderr, "%s:%d: broken promise: %s\n", file, line, condition);
    if (!left.empty() || !right.empty())
        std::fprintf(stderr, "  %s (%zu bytes)\n  %s (%zu bytes)\n", shown(left).c_str(), left.size(),
                     shown(right).c_str(), right.size());
    std::abort();
}

// Where to cut the input into two pieces; taken from the input so that a fuzzer can move it.
inline size_t cutPoint(const uint8_t* data, size_t size) { return size == 0 ? 0 : data[0] % (size + 1); }

// Runs a text grammar over the input in pieces: the whole text at once when `piece` is 0, else pieces of
// at most `piece` bytes, the last marked as the end. Stops at the first piece the grammar rejects.
inline void runInPieces(Quarnel::RagelParser& parser, const uint8_t* data, size_t size, size_t piece) {
    parser.init();
    if (piece == 0)
        piece = size;
    size_t at = 0;
    do {
        size_t length = std::min(piece, size - at);
        parser.run(data + at, length, at + length == size);
        at += length;
    } while (at < size && !parser.error());
}

// A read-only view of a parent, as a file opened for reading; with maxRead, also as a socket that hands out
// at most that many bytes a read and cannot seek.
class ReadView : public Quarnel::FilterStream {
public:
    explicit ReadView(Quarnel::Stream::ptr parent, size_t maxRead = ~size_t(0))
        : FilterStream(std::move(parent), false), m_maxRead(maxRead) {}
    bool supportsWrite() override { return false; }
    bool supportsTruncate() override { return false; }
    bool supportsSeek() override { return m_maxRead == ~size_t(0) && parent()->supportsSeek(); }
    bool supportsTell() override { return supportsSeek(); }
    bool supportsSize() override { return supportsSeek() && parent()->supportsSize(); }
    bool supportsFind() override { return false; }
    bool supportsUnread() override { return false; }
    size_t read(Quarnel::Buffer& buffer, size_t len) override { return parent()->read(buffer, std::min(len, m_maxRead)); }
    size_t read(void* buffer, size_t len) override { return parent()->read(buffer, std::min(len, m_maxRead)); }

private:
    size_t m_maxRead;
};

// A write-only view of a parent, as a file opened for writing; closing does not reach the parent.
class WriteView : public Quarnel::FilterStream {
public:
    explicit WriteView(Quarnel::Stream::ptr parent) : FilterStream(std::move(parent), false) {}
    bool supportsRead() override { return false; }
    bool supportsSeek() override { return false; }
    bool supportsTell() override { return false; }
    bool supportsSize() override { return false; }
    bool supportsTruncate() override { return false; }
    bool supportsFind() override { return false; }
    bool supportsUnread() override { return false; }
    size_t write(const Quarnel::Buffer& buffer, size_t len) override { return parent()->write(buffer, len); }
    size_t write(const void* buffer, size_t len) override { return parent()->write(buffer, len); }
    void close(CloseType) override {}
};

inline std::shared_ptr<Quarnel::MemoryStream> memoryWith(const std::string& bytes) {
    auto stream = std::make_shared<Quarnel::MemoryStream>();
    stream->write(bytes.data(), bytes.size());
    stream->seek(0);
    return stream;
}

// Reads to the end, at most `piece` bytes a read.
inline std::string readAll(Quarnel::Stream& stream, size_t piece = 65536) {
    std::string out;
    for (;;) {
        Quarnel::Buffer buffer;
        size_t n = stream.read(buffer, piece);
        if (n == 0)
            return out;
        out += buffer.toString();
    }
}

// Writes everything, looping over partial writes.
inline void writeAll(Quarnel::Stream& stream, const std::string& bytes) {
    Quarnel::Buffer buffer(bytes.data(), bytes.size());
    while (buffer.readAvailable())
        buffer.consume(stream.write(buffer, buffer.readAvailable()));
}

}  // namespace Fuzz
