#pragma once
// A seekable, growable stream over a buffer. Reads into buffers and writes from buffers share storage;
// overwriting in the middle re-links shared pieces instead of moving bytes. Data handed out by
// read(Buffer&) stays valid after the stream is gone. Used by one fiber at a time.

#include "quarnel/streams/stream.h"

namespace Quarnel {

class MemoryStream : public Stream {
public:
    MemoryStream() = default;

    bool supportsRead() override { return true; }
    bool supportsWrite() override { return true; }
    bool supportsSeek() override { return true; }
    bool supportsSize() override { return true; }
    bool supportsTruncate() override { return true; }
    bool supportsFind() override { return true; }

    size_t read(void* buffer, size_t len) override;
    size_t read(Buffer& buffer, size_t len) override;
    size_t write(const void* buffer, size_t len) override;
    size_t write(const Buffer& buffer, size_t len) override;
    long long seek(long long offset, Anchor anchor = BEGIN) override;
    long long size() override { return static_cast<long long>(contents_.readAvailable()); }
    void truncate(long long size) override;
    ptrdiff_t find(const std::string& delimiter, size_t sanitySize = ~size_t(0),
                   bool throwIfNotFound = true) override;
    ptrdiff_t find(char delimiter, size_t sanitySize = ~size_t(0), bool throwIfNotFound = true) override;

    // All of the stream's bytes, whatever the position (shared, not copied).
    Buffer buffer() const { return contents_; }

private:
    template <class Append>
    size_t writeWith(size_t len, Append append);
    template <class Search>
    ptrdiff_t findWith(size_t sanitySize, bool throwIfNotFound, Search search);

    // The bytes from the position to the end (empty at or beyond the end); shares storage with contents_.
    Buffer remaining_;
    Buffer contents_;
    uint64_t position_ = 0;
};

}  // namespace Quarnel
