#pragma once
// The one byte-stream interface. Files, memory, sockets, TLS connections, message bodies and every
// transforming layer are streams; code that moves bytes talks to this interface only.
//
// Conventions every stream honours:
// - Optional operations are guarded by capability queries: ask supportsSeek() before seek() and so on. An
//   unsupported operation throws OperationNotSupportedException; reaching it is a programming error.
// - read() returns 0 only at the end of data and may return fewer bytes than asked; write() may accept
//   fewer bytes than offered and the caller loops. A length of ~0 means "all" / "up to the end".
// - Streams carry no locks: two reads, or two writes, never run on one stream at once. A read and a write
//   may run at once on streams that keep separate state per direction; any fiber may cancel either.
// - Every concrete stream overrides at least one read of the pair (and one write when it writes): the
//   defaults of a pair call each other.

#include <boost/signals2/connection.hpp>
#include <boost/signals2/slot.hpp>
#include <cstddef>
#include <memory>
#include <string>

#include "quarnel/streams/buffer.h"

namespace Quarnel {

class Stream {
public:
    using ptr = std::shared_ptr<Stream>;
    using RemoteCloseSlot = boost::signals2::slot<void()>;

    enum CloseType { READ = 1, WRITE = 2, BOTH = 3 };
    enum Anchor { BEGIN = 0, CURRENT = 1, END = 2 };

    Stream() = default;
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;
    virtual ~Stream() = default;

    virtual bool supportsHalfClose() { return false; }
    virtual bool supportsRead() { return false; }
    virtual bool supportsWrite() { return false; }
    virtual bool supportsSeek() { return false; }
    // Whether seek(0, CURRENT) answers: a stream that counts its position can tell without moving.
    virtual bool supportsTell() { return supportsSeek(); }
    virtual bool supportsSize() { return false; }
    virtual bool supportsTruncate() { return false; }
    virtual bool supportsFind() { return false; }
    virtual bool supportsUnread() { return false; }

    // Ends one direction or both; after close(BOTH) only destruction is valid.
    virtual void close(CloseType type = BOTH) { (void)type; }

    // Reads at most len bytes; 0 means the end of data.
    virtual size_t read(void* buffer, size_t len);
    // Appends what it read to the buffer's readable data; never consumes what is already there.
    virtual size_t read(Buffer& buffer, size_t len);
    virtual void cancelRead() {}

    // Writes at most len bytes and returns how many were accepted.
    virtual size_t write(const void* buffer, size_t len);
    // Takes the bytes from the front of the buffer without consuming them; the caller consumes.
    virtual size_t write(const Buffer& buffer, size_t len);
    virtual void cancelWrite() {}

    // Moves the position and returns the new absolute one.
    virtual long long seek(long long offset, Anchor anchor = BEGIN);
    virtual long long size();
    // Sets the length, cutting or extending.
    virtual void truncate(long long size);
    // Pushes buffered output down; a layered stream then flushes the stream below when flushParent is set.
    virtual void flush(bool flushParent = true) { (void)flushParent; }

    // Looks for the delimiter in the data not yet read, without consuming, within sanitySize bytes (~0: the
    // stream's own limit). Returns its offset from the read position; not found, throws when asked to,
    // else returns -(n + 1) with n the bytes the stream holds unread.
    virtual ptrdiff_t find(const std::string& delimiter, size_t sanitySize = ~size_t(0),
                           bool throwIfNotFound = true);
    virtual ptrdiff_t find(char delimiter, size_t sanitySize = ~size_t(0), bool throwIfNotFound = true);
    // Puts the first len bytes of the buffer (~0: all) back in front of the data not yet read.
    virtual void unread(const Buffer& buffer, size_t len = ~size_t(0));

    // Calls the slot when the far end of a connection-like stream closes.
    virtual boost::signals2::connection onRemoteClose(const RemoteCloseSlot& slot);

    // One line including its line feed, from a stream that supports find. Data that ends before a line
    // feed throws UnexpectedEofException and consumes nothing.
    std::string readLine();
};

}  // namespace Quarnel
