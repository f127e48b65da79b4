#pragma once
// The stream that swallows everything written to it and is always at its end. Copying into it is how
// data is skipped (transferStream recognises it and writes nothing). Stateless: any thread may use it.

#include "quarnel/streams/stream.h"

namespace Quarnel {

class NullStream : public Stream {
public:
    // The process-wide instance; the pointer never frees it.
    static Stream::ptr get();

    bool supportsRead() override { return true; }
    bool supportsWrite() override { return true; }
    bool supportsSeek() override { return true; }
    bool supportsSize() override { return true; }

    size_t read(void*, size_t) override { return 0; }
    size_t read(Buffer&, size_t) override { return 0; }
    size_t write(const void*, size_t len) override { return len; }
    size_t write(const Buffer&, size_t len) override { return len; }
    long long seek(long long, Anchor = BEGIN) override { return 0; }
    long long size() override { return 0; }

private:
    NullStream() = default;
};

}  // namespace Quarnel
