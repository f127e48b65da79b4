#pragma once
// Compression and decompression with zlib in the zlib, raw-deflate or gzip framing. Over a parent that
// can be read the stream decompresses, both what the caller reads and what the caller writes (the
// decompressed bytes then go to the parent); over a parent that cannot be read it compresses what the
// caller writes. The stream always owns its parent.
//
// A compressing writer must close() the stream: only that writes the end of the compressed data. A
// decompressing writer must close() it too: that delivers the last bytes, and reports compressed data
// that ended early. Concatenated gzip members (as parallel gzip tools write them) read as one stream.
//
// Bytes after the end of the compressed data (after the last gzip member) are refused alike when read and
// when written: the bytes up to the end are delivered, then the read or write that meets the extra bytes,
// and every later one, throws CorruptedZlibStreamException (Z_DATA_ERROR). For gzip such bytes are taken
// as another member, so that what is no member fails as corrupt data and a cut one as cut data.

#include <zlib.h>

#include "quarnel/exception.h"
#include "quarnel/streams/filter.h"

namespace Quarnel {

struct tag_zlib_result;
// zlib's result code, attached to every ZlibException.
typedef boost::error_info<tag_zlib_result, int> errinfo_zlib_result;

struct ZlibException : virtual Exception {
    int result() const {
        const int *result = boost::get_error_info<errinfo_zlib_result>(*this);
        return result ? *result : 0;
    }
};
// Z_NEED_DICT
struct NeedPresetDictionaryException : virtual ZlibException {};
// Z_DATA_ERROR
struct CorruptedZlibStreamException : virtual ZlibException {};

class ZlibStream : public MutatingFilterStream {
public:
    enum Type { ZLIB = 0, DEFLATE = 1, GZIP = 2 };

    explicit ZlibStream(Stream::ptr parent, Type type = ZLIB);
    ~ZlibStream() override;

    void close(CloseType type = BOTH) override;
    using MutatingFilterStream::read;
    using MutatingFilterStream::write;
    size_t read(Buffer &buffer, size_t len) override;
    size_t write(const Buffer &buffer, size_t len) override;
    void flush(bool flushParent = true) override;

private:
    enum State {
        ACTIVE,      // the library works on compressed data
        MEMBER_END,  // a gzip member ended on a decompressing write; another member may follow
        ENDED        // no library state: the data ended, or the stream was closed
    };

    size_t inflateForRead(Buffer &buffer, size_t len);
    size_t inflateForWrite(const Buffer &buffer, size_t len);
    size_t deflateForWrite(const Buffer &buffer, size_t len);
    // Whether any byte follows in the in-buffer (reading more from the parent to tell).
    bool bytesFollow();
    [[noreturn]] void raiseTrailingBytes();
    void libraryFlush(int mode);
    void drainOut();
    void endLibrary();
    [[noreturn]] void raise(int result);

    Type m_type;
    Buffer m_in;
    Buffer m_out;
    // Room for decompressed bytes when a reader's buffer has none of its own (see CodecBuffers::ReadRoom).
    Buffer m_readSpare;
    z_stream m_strm;
    State m_state = ENDED;
    bool m_inflating;
    bool m_written = false;
    bool m_closed = false;
    // Bytes followed the end of the compressed data: every later read refuses them.
    bool m_trailingBytes = false;
};

class GzipStream : public ZlibStream {
public:
    explicit GzipStream(Stream::ptr parent) : ZlibStream(std::move(parent), GZIP) {}
};

class DeflateStream : public ZlibStream {
public:
    explicit DeflateStream(Stream::ptr parent) : ZlibStream(std::move(parent), DEFLATE) {}
};

}  // namespace Quarnel
