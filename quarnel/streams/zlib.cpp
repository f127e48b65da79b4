/*
 * Drives one zlib z_stream that either inflates or deflates; the constructor picks which once,
 * from whether the parent can be read. Reads inflate out of m_in, which is refilled from the
 * parent CHUNK bytes at a time. Writes hand the first span of the caller's buffer straight to the
 * library and gather the output in m_out, which drainOut pushes to the parent before and after
 * each step. m_state shows whether library state exists (ACTIVE, MEMBER_END) or has been freed
 * (ENDED). endLibrary frees it and does nothing the second time, so the destructor, close and the
 * end of the data may each call it.
 */
#include "quarnel/streams/zlib.h"

#include <climits>
#include <cstring>
#include <new>
#include <stdexcept>

#include "quarnel/log.h"
#include "quarnel/streams/codec_buffers.h"

namespace Quarnel {

namespace {

Logger::ptr g_log = Logger::lookup("quarnel:streams:zlib");

constexpr size_t CHUNK = 65536;

// zlib's windowBits convention, each with the largest 32 KiB window: a negative value means raw
// deflate with no header, 15 plus 16 (31) means the gzip header, and plain 15 means the zlib
// header.
int windowBits(ZlibStream::Type type) {
    switch (type) {
        case ZlibStream::DEFLATE: return -15;
        case ZlibStream::GZIP: return 31;
        default: return 15;
    }
}

}  // namespace

ZlibStream::ZlibStream(Stream::ptr parent, Type type)
    : MutatingFilterStream(std::move(parent), true), m_type(type), m_inflating(this->parent()->supportsRead()) {
    // Zeroing leaves zalloc, zfree and opaque null, so zlib uses its default allocator; m_state
    // stays ENDED until init succeeds, so endLibrary never ends a stream that was never set up.
    std::memset(&m_strm, 0, sizeof(m_strm));
    int rc = m_inflating ? inflateInit2(&m_strm, windowBits(type))
                         : deflateInit2(&m_strm, Z_DEFAULT_COMPRESSION, Z_DEFLATED, windowBits(type), 8,
                                        Z_DEFAULT_STRATEGY);
    if (rc == Z_MEM_ERROR)
        QUARNEL_THROW(std::bad_alloc());
    if (rc != Z_OK)
        QUARNEL_THROW(std::runtime_error(m_strm.msg ? m_strm.msg : ""));
    m_state = ACTIVE;
}

ZlibStream::~ZlibStream() { endLibrary(); }

void ZlibStream::endLibrary() {
    if (m_state == ENDED)
        return;
    if (m_inflating)
        inflateEnd(&m_strm);
    else
        deflateEnd(&m_strm);
    m_state = ENDED;
}

void ZlibStream::raise(int result) {
    switch (result) {
        case Z_NEED_DICT: QUARNEL_THROW(NeedPresetDictionaryException() << errinfo_zlib_result(result));
        case Z_DATA_ERROR: QUARNEL_THROW(CorruptedZlibStreamException() << errinfo_zlib_result(result));
        case Z_MEM_ERROR: QUARNEL_THROW(std::bad_alloc());
        default: QUARNEL_THROW(ZlibException() << errinfo_zlib_result(result));
    }
}

void ZlibStream::drainOut() {
    CodecBuffers::drain(m_out, *parent());
}

size_t ZlibStream::read(Buffer &buffer, size_t len) {
    if (!m_inflating)
        QUARNEL_THROW(OperationNotSupportedException());
    return inflateForRead(buffer, len);
}

size_t ZlibStream::write(const Buffer &buffer, size_t len) {
    // After close every write throws. A decompressing stream whose data has ended goes on to the
    // trailing-bytes check instead, so an empty write there still returns 0.
    if (m_closed || (!m_inflating && m_state == ENDED))
        QUARNEL_THROW(std::logic_error("write after close"));
    // Bytes after the end of the compressed data, refused as a decompressing read refuses them.
    if (m_state == ENDED && len > 0)
        raiseTrailingBytes();
    if (len == 0)
        return 0;
    return m_inflating ? inflateForWrite(buffer, len) : deflateForWrite(buffer, len);
}

bool ZlibStream::bytesFollow() {
    // Reads from the parent until a byte arrives or the parent reports its end with 0.
    while (m_in.readAvailable() == 0)
        if (parent()->read(m_in, CHUNK) == 0)
            return false;
    return true;
}

void ZlibStream::raiseTrailingBytes() {
    QUARNEL_THROW(CorruptedZlibStreamException() << errinfo_zlib_result(Z_DATA_ERROR));
}

size_t ZlibStream::inflateForRead(Buffer &buffer, size_t len) {
    if (m_trailingBytes)
        raiseTrailingBytes();
    if (m_state == ENDED || len == 0)
        return 0;
    // out supplies the space the library writes decompressed bytes into; deliver(produced) hands
    // those bytes to the caller's buffer.
    CodecBuffers::ReadRoom out(buffer, m_readSpare, len, CHUNK);
    m_strm.next_out = static_cast<Bytef *>(out.data());
    m_strm.avail_out = static_cast<uInt>(out.size());
    for (;;) {
        // An empty m_in is offered as no input at all; inflate may still put out held bytes, or it
        // answers Z_BUF_ERROR, which refills m_in below.
        iovec in = m_in.readAvailable() ? m_in.readBuffer(UINT_MAX, false) : iovec{0, nullptr};
        m_strm.next_in = static_cast<Bytef *>(in.iov_base);
        m_strm.avail_in = in.iov_len;
        int rc = ::inflate(&m_strm, Z_NO_FLUSH);
        QUARNEL_LOG_DEBUG(g_log) << this << " inflate((" << in.iov_len << ", " << out.size() << ")): " << rc << " ("
                                 << m_strm.avail_in << ", " << m_strm.avail_out << ")";
        // Only the bytes the library took leave m_in; whatever it left stays for the next pass.
        m_in.consume(in.iov_len - m_strm.avail_in);
        size_t produced = out.size() - m_strm.avail_out;
        switch (rc) {
            case Z_OK:
                // Z_OK with no output loops again; the next pass either decodes more or gets
                // Z_BUF_ERROR and refills m_in.
                if (produced == 0)
                    continue;
                out.deliver(produced);
                return produced;
            case Z_STREAM_END:
                // At the end of the data, bytesFollow decides what comes next. Nothing more frees
                // the library, so later reads return 0. For gzip the bytes that follow are decoded
                // as a new member. In the other framings those bytes are marked as trailing.
                if (!bytesFollow()) {
                    endLibrary();
                } else if (m_type == GZIP) {
                    // Another member, as parallel gzip tools write them; what is no member fails as
                    // corrupt data.
                    inflateReset(&m_strm);
                    // A new member that has produced nothing yet goes on decoding within the same
                    // call, so this path never returns 0 before the real end.
                    if (produced == 0)
                        continue;
                } else {
                    // Bytes after the end of the compressed data are refused, as a decompressing write
                    // refuses them, once the bytes up to the end are delivered.
                    endLibrary();
                    m_trailingBytes = true;
                    if (produced == 0)
                        raiseTrailingBytes();
                }
                out.deliver(produced);
                return produced;
            case Z_BUF_ERROR:
                // Z_BUF_ERROR means no progress is possible without more input; a parent that has
                // ended at this point means the compressed data was cut off.
                if (parent()->read(m_in, CHUNK) == 0)
                    QUARNEL_THROW(UnexpectedEofException());
                continue;
            default:
                raise(rc);
        }
    }
}

size_t ZlibStream::inflateForWrite(const Buffer &buffer, size_t len) {
    // m_written lets close count a still-ACTIVE library as cut data only once a decompressing
    // write has happened.
    m_written = true;
    // Output left over from an earlier write goes to the parent first; a failure there throws
    // before any input is taken.
    drainOut();
    iovec in = CodecBuffers::firstSpan(buffer, len);
    // The last gzip member ended exactly where the previous write ended, so these bytes start a
    // new member.
    if (m_state == MEMBER_END) {
        inflateReset(&m_strm);
        m_state = ACTIVE;
    }
    m_strm.next_in = static_cast<Bytef *>(in.iov_base);
    m_strm.avail_in = in.iov_len;
    // Run until all input is taken and nothing decodable is held back, so that no decompressed byte
    // waits inside the library for a write that may never come.
    for (;;) {
        iovec out = CodecBuffers::outputSpan(m_out, CHUNK);
        m_strm.next_out = static_cast<Bytef *>(out.iov_base);
        m_strm.avail_out = out.iov_len;
        const size_t offered = m_strm.avail_in;
        int rc = ::inflate(&m_strm, Z_NO_FLUSH);
        QUARNEL_LOG_DEBUG(g_log) << this << " inflate((" << offered << ", " << out.iov_len << ")): " << rc << " ("
                                 << m_strm.avail_in << ", " << m_strm.avail_out << ")";
        m_out.produce(out.iov_len - m_strm.avail_out);
        if (rc == Z_STREAM_END) {
            // An end in the zlib or raw framing frees the library. taken then counts only the
            // bytes up to the end, and the next write that carries bytes throws.
            if (m_type != GZIP) {
                endLibrary();
                break;
            }
            // A member that ends together with the input leaves the state at MEMBER_END, which
            // close accepts as complete data; any input left over is decoded as the next member.
            if (m_strm.avail_in == 0) {
                m_state = MEMBER_END;
                break;
            }
            inflateReset(&m_strm);
            continue;
        }
        // Z_BUF_ERROR here means every input byte is taken and nothing is held back.
        if (rc == Z_BUF_ERROR)
            break;
        if (rc != Z_OK)
            raise(rc);
        // A full output span is pushed to the parent and the library runs again; free output room
        // with no input left means the library holds nothing more.
        if (m_strm.avail_out == 0)
            drainOut();
        else if (m_strm.avail_in == 0)
            break;
    }
    // taken may be less than len, because only the first span of the caller's buffer is offered,
    // and an end of the data stops at that end.
    size_t taken = in.iov_len - m_strm.avail_in;
    if (m_state == ACTIVE) {
        drainOut();
    } else {
        // At the end of the data a failing parent does not fail this write: the bytes stay pending for
        // the next flush or close, which report the failure.
        try {
            drainOut();
        } catch (const std::runtime_error &) {
        }
    }
    return taken;
}

size_t ZlibStream::deflateForWrite(const Buffer &buffer, size_t len) {
    drainOut();
    iovec in = CodecBuffers::firstSpan(buffer, len);
    m_strm.next_in = static_cast<Bytef *>(in.iov_base);
    m_strm.avail_in = in.iov_len;
    // Repeats with fresh output room until the library takes at least one input byte, so the write
    // returns a nonzero count.
    do {
        iovec out = CodecBuffers::outputSpan(m_out, CHUNK);
        m_strm.next_out = static_cast<Bytef *>(out.iov_base);
        m_strm.avail_out = out.iov_len;
        const size_t offered = m_strm.avail_in;
        int rc = ::deflate(&m_strm, Z_NO_FLUSH);
        QUARNEL_LOG_DEBUG(g_log) << this << " deflate((" << offered << ", " << out.iov_len << "), Z_NO_FLUSH): " << rc
                                 << " (" << m_strm.avail_in << ", " << m_strm.avail_out << ")";
        m_out.produce(out.iov_len - m_strm.avail_out);
        if (rc != Z_OK)
            raise(rc);
    } while (m_strm.avail_in == in.iov_len);
    size_t taken = in.iov_len - m_strm.avail_in;
    // The input already counts as taken and its output sits in m_out, so a runtime_error from the
    // parent is swallowed and the bytes wait in m_out for the next write, flush or close.
    try {
        drainOut();
    } catch (const std::runtime_error &) {
    }
    return taken;
}

// Calls deflate with no input in the given mode until the library has nothing left. Z_BUF_ERROR
// after a sync flush means all pending output has been produced. Z_STREAM_END after Z_FINISH means
// the end of the data has been written, and the library is then freed.
void ZlibStream::libraryFlush(int mode) {
    drainOut();
    for (;;) {
        iovec out = CodecBuffers::outputSpan(m_out, CHUNK);
        m_strm.next_in = nullptr;
        m_strm.avail_in = 0;
        m_strm.next_out = static_cast<Bytef *>(out.iov_base);
        m_strm.avail_out = out.iov_len;
        int rc = ::deflate(&m_strm, mode);
        QUARNEL_LOG_DEBUG(g_log) << this << " deflate((0, " << out.iov_len << "), " << mode << "): " << rc << " (0, "
                                 << m_strm.avail_out << ")";
        m_out.produce(out.iov_len - m_strm.avail_out);
        if (rc == Z_BUF_ERROR) {
            drainOut();
            return;
        }
        if (rc == Z_STREAM_END) {
            endLibrary();
            drainOut();
            return;
        }
        if (rc != Z_OK)
            raise(rc);
    }
}

void ZlibStream::flush(bool flushParent) {
    if (m_closed)
        return;
    drainOut();
    // Only a compressing stream with live state can hold data inside the library; a decompressing
    // write has already run the library dry.
    if (!m_inflating && m_state == ACTIVE)
        libraryFlush(Z_SYNC_FLUSH);
    if (flushParent)
        parent()->flush();
}

void ZlibStream::close(CloseType type) {
    // A close of one direction on a stream that supports the other goes to the parent unchanged
    // and leaves the codec state alone.
    if ((type == READ && supportsWrite()) || (type == WRITE && supportsRead())) {
        parent()->close(type);
        return;
    }
    if (m_inflating) {
        drainOut();
        // Compressed data written only in part must not pass for complete data.
        bool incomplete = m_written && m_state == ACTIVE;
        endLibrary();
        m_closed = true;
        parent()->close(type);
        // Thrown only after the library is ended and the parent closed, so cut data still releases
        // both.
        if (incomplete)
            QUARNEL_THROW(UnexpectedEofException());
        return;
    }
    // Z_FINISH writes the end of the compressed data once; a later close skips it because the
    // library has been freed.
    if (m_state != ENDED)
        libraryFlush(Z_FINISH);
    drainOut();
    m_closed = true;
    parent()->close(type);
}

}  // namespace Quarnel
