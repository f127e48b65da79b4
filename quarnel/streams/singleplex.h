#pragma once
// One direction of a parent that can do both: a message body that is read is handed out as a read-only
// view of the connection, one that is written as a write-only view, so that closing a body closes only
// its own half where the connection supports that. The other direction's operations are not blocked:
// callers go by the capability answers. No state besides the direction, so a READ and a WRITE view over
// one connection may be used from two fibers at once.

#include "quarnel/streams/filter.h"

namespace Quarnel {

class SingleplexStream : public FilterStream {
public:
    // Not CloseType's values: here READ is 0 and WRITE 1.
    enum Type { READ = 0, WRITE = 1 };

    SingleplexStream(Stream::ptr parent, Type type, bool own)
        : FilterStream(std::move(parent), own), type_(type) {}

    bool supportsRead() override { return type_ == READ; }
    bool supportsWrite() override { return type_ == WRITE; }
    bool supportsTruncate() override { return type_ == WRITE && parent()->supportsTruncate(); }
    bool supportsFind() override { return type_ == READ && parent()->supportsFind(); }
    bool supportsUnread() override { return type_ == READ && parent()->supportsUnread(); }

    void close(CloseType type = BOTH) override;
    size_t read(void* buffer, size_t len) override { return parent()->read(buffer, len); }
    size_t read(Buffer& buffer, size_t len) override { return parent()->read(buffer, len); }
    size_t write(const void* buffer, size_t len) override { return parent()->write(buffer, len); }
    size_t write(const Buffer& buffer, size_t len) override { return parent()->write(buffer, len); }
    void flush(bool flushParent = true) override {
        if (type_ == WRITE) parent()->flush(flushParent);
    }

private:
    Type type_;
};

}  // namespace Quarnel
