#pragma once
// Small streams and helpers for the codec tests: views that restrict a memory stream to one direction or
// to short reads and writes, and whole-stream reading and writing in pieces of chosen sizes.

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "quarnel/streams/filter.h"
#include "quarnel/streams/memory.h"
#include "support/sample_data.h"

namespace CodecTest {

// A view over a parent that can only be written (as a file opened for writing); closing it is recorded.
class WriteOnlyStream : public Quarnel::FilterStream {
public:
    explicit WriteOnlyStream(Quarnel::Stream::ptr parent, size_t maxWrite = ~size_t(0))
        : FilterStream(std::move(parent), false), m_maxWrite(maxWrite) {}
    bool supportsRead() override { return false; }
    bool supportsSeek() override { return false; }
    bool supportsTell() override { return false; }
    size_t write(const Quarnel::Buffer& buffer, size_t len) override {
        return parent()->write(buffer, std::min(len, m_maxWrite));
    }
    size_t write(const void* buffer, size_t len) override { return parent()->write(buffer, std::min(len, m_maxWrite)); }
    void close(CloseType type = BOTH) override { closes.push_back(type); }
    std::vector<CloseType> closes;

private:
    size_t m_maxWrite;
};

// A read-only view that returns at most `maxRead` bytes per read, as a socket would.
class ShortReadStream : public Quarnel::FilterStream {
public:
    ShortReadStream(Quarnel::Stream::ptr parent, size_t maxRead) : FilterStream(std::move(parent), false), m_maxRead(maxRead) {}
    bool supportsWrite() override { return false; }
    bool supportsSeek() override { return false; }
    bool supportsTell() override { return false; }
    size_t read(Quarnel::Buffer& buffer, size_t len) override { return parent()->read(buffer, std::min(len, m_maxRead)); }
    size_t read(void* buffer, size_t len) override { return parent()->read(buffer, std::min(len, m_maxRead)); }

private:
    size_t m_maxRead;
};

// A read-only view that keeps the parent's positioning (as a file opened for reading).
class ReadOnlyStream : public Quarnel::FilterStream {
public:
    explicit ReadOnlyStream(Quarnel::Stream::ptr parent) : FilterStream(std::move(parent), false) {}
    bool supportsWrite() override { return false; }
    bool supportsTruncate() override { return false; }
    size_t read(Quarnel::Buffer& buffer, size_t len) override { return parent()->read(buffer, len); }
    size_t read(void* buffer, size_t len) override { return parent()->read(buffer, len); }
};

inline std::shared_ptr<Quarnel::MemoryStream> memoryWith(const std::string& data) {
    auto stream = std::make_shared<Quarnel::MemoryStream>();
    stream->write(data.data(), data.size());
    stream->seek(0);
    return stream;
}

inline std::string contents(Quarnel::MemoryStream& stream) { return stream.buffer().toString(); }

// Reads to the end, asking for `chunk` bytes at a time (through a Buffer, or raw memory when `raw`).
inline std::string readAll(Quarnel::Stream& stream, size_t chunk = 65536, bool raw = false) {
    std::string out;
    for (;;) {
        size_t n;
        if (raw) {
            std::string piece(chunk, '\0');
            n = stream.read(piece.data(), chunk);
            out.append(piece, 0, n);
        } else {
            Quarnel::Buffer buffer;
            n = stream.read(buffer, chunk);
            EXPECT_EQ(buffer.readAvailable(), n);
            out += buffer.toString();
        }
        if (n == 0) return out;
        EXPECT_LE(n, chunk);
    }
}

// Writes everything, offering pieces whose sizes cycle through `sizes`, and looping over partial writes.
inline void writeAll(Quarnel::Stream& stream, const std::string& data, const std::vector<size_t>& sizes = {65536}) {
    size_t pos = 0;
    for (size_t turn = 0; pos < data.size(); ++turn) {
        size_t n = std::min(sizes[turn % sizes.size()], data.size() - pos);
        Quarnel::Buffer buffer(data.data() + pos, n);
        while (buffer.readAvailable()) {
            size_t written = stream.write(buffer, buffer.readAvailable());
            buffer.consume(written);
            pos += written;
        }
    }
}

using TestSupport::sampleData;

}  // namespace CodecTest
