/*
 * Whether the parent can be read fixes the direction at construction: a readable parent is
 * decoded, and otherwise data written here is encoded, through an x86 filter and LZMA2 at preset 6
 * with a CRC64 check. Decoding pulls CHUNK-sized pieces from the parent into m_in and runs
 * lzma_code until it yields output; encoding compresses into m_out, which drainOut writes to the
 * parent. finish ends the xz data, and close calls it at most once before closing the parent.
 * m_refused keeps an unsupported check failing every later read and close.
 */
#include "quarnel/streams/lzma.h"

#include <climits>
#include <new>
#include <stdexcept>

#include "quarnel/log.h"
#include "quarnel/streams/codec_buffers.h"

namespace Quarnel {

namespace {

Logger::ptr g_log = Logger::lookup("quarnel:streams:lzma2");

// 64 KiB: the size of each read from the parent and of each output span.
constexpr size_t CHUNK = 65536;

}  // namespace

LZMAStream::LZMAStream(Stream::ptr parent)
    : MutatingFilterStream(std::move(parent), true), m_decoding(this->parent()->supportsRead()) {
    lzma_ret rc;
    if (m_decoding) {
        // Told of a check type it cannot verify, the decoder would go on without verifying: refuse.
        rc = lzma_stream_decoder(&m_strm, UINT64_MAX, LZMA_CONCATENATED | LZMA_TELL_UNSUPPORTED_CHECK);
    } else {
        lzma_options_lzma options;
        // A nonzero result means the preset was refused.
        if (lzma_lzma_preset(&options, 6))
            QUARNEL_THROW(std::invalid_argument("unsupported option"));
        // LZMA_VLI_UNKNOWN ends the filter chain.
        lzma_filter filters[] = {{LZMA_FILTER_X86, nullptr}, {LZMA_FILTER_LZMA2, &options},
                                 {LZMA_VLI_UNKNOWN, nullptr}};
        rc = lzma_stream_encoder(&m_strm, filters, LZMA_CHECK_CRC64);
    }
    switch (rc) {
        case LZMA_OK: break;
        case LZMA_UNSUPPORTED_CHECK: QUARNEL_THROW(std::invalid_argument("unsupported check"));
        case LZMA_MEM_ERROR: QUARNEL_THROW(std::bad_alloc());
        case LZMA_OPTIONS_ERROR: QUARNEL_THROW(std::invalid_argument("unsupported option"));
        default: QUARNEL_THROW(std::runtime_error("unknown lzma error"));
    }
}

LZMAStream::~LZMAStream() { lzma_end(&m_strm); }

// Every case throws, so raise never returns.
void LZMAStream::raise(lzma_ret result) {
    switch (result) {
        case LZMA_MEM_ERROR: QUARNEL_THROW(std::bad_alloc());
        case LZMA_FORMAT_ERROR: QUARNEL_THROW(UnknownLZMAFormatException() << errinfo_lzma_result(result));
        case LZMA_DATA_ERROR: QUARNEL_THROW(CorruptedLZMAStreamException() << errinfo_lzma_result(result));
        default: QUARNEL_THROW(LZMAException() << errinfo_lzma_result(result));
    }
}

void LZMAStream::drainOut() {
    CodecBuffers::drain(m_out, *parent());
}

size_t LZMAStream::read(Buffer &buffer, size_t len) {
    if (!m_decoding)
        QUARNEL_THROW(OperationNotSupportedException());
    if (m_refused != LZMA_OK)
        raise(m_refused);
    if (m_finished || len == 0)
        return 0;
    CodecBuffers::ReadRoom out(buffer, m_readSpare, len, CHUNK);
    m_strm.next_out = static_cast<uint8_t *>(out.data());
    // Set once before the loop; the loop repeats only while nothing has been produced, so all of
    // this space is still free.
    m_strm.avail_out = out.size();
    for (;;) {
        // The parent is asked for more only once m_in is empty, and never again after it has
        // returned 0.
        if (m_in.readAvailable() == 0 && !m_parentEnded && parent()->read(m_in, CHUNK) == 0)
            m_parentEnded = true;
        // Only the end of the parent's data tells the decoder that no further xz stream follows.
        lzma_action action = m_in.readAvailable() ? LZMA_RUN : LZMA_FINISH;
        iovec in = m_in.readAvailable() ? m_in.readBuffer(UINT_MAX, false) : iovec{0, nullptr};
        m_strm.next_in = static_cast<const uint8_t *>(in.iov_base);
        m_strm.avail_in = in.iov_len;
        lzma_ret rc = lzma_code(&m_strm, action);
        QUARNEL_LOG_DEBUG(g_log) << this << " lzma_code((" << in.iov_len << ", " << out.size() << ")): " << rc << " ("
                                 << m_strm.avail_in << ", " << m_strm.avail_out << ")";
        m_in.consume(in.iov_len - m_strm.avail_in);
        size_t produced = out.size() - m_strm.avail_out;
        if (rc == LZMA_OK) {
            // Input was used but no output came yet: go round again for more input.
            if (produced == 0)
                continue;
        } else if (rc == LZMA_STREAM_END) {
            // Later reads return 0 at once.
            m_finished = true;
        } else if (rc == LZMA_UNSUPPORTED_CHECK) {
            // The decoder could go on unverified, so this read, or the next when this one already has
            // bytes of an earlier xz stream to deliver, and every later read and close refuse.
            m_refused = rc;
            if (produced == 0)
                raise(rc);
        } else {
            // LZMA_BUF_ERROR here means the parent's data ended inside an xz stream.
            raise(rc);
        }
        out.deliver(produced);
        return produced;
    }
}

size_t LZMAStream::write(const Buffer &buffer, size_t len) {
    if (m_decoding)
        QUARNEL_THROW(OperationNotSupportedException());
    if (m_finished)
        QUARNEL_THROW(std::logic_error("write after close"));
    if (len == 0)
        return 0;
    drainOut();
    // Only the first contiguous span is encoded, so a write can take fewer than len bytes.
    iovec in = CodecBuffers::firstSpan(buffer, len);
    m_strm.next_in = static_cast<const uint8_t *>(in.iov_base);
    m_strm.avail_in = in.iov_len;
    // Repeats with fresh output room until the encoder has taken at least one input byte.
    do {
        iovec out = CodecBuffers::outputSpan(m_out, CHUNK);
        m_strm.next_out = static_cast<uint8_t *>(out.iov_base);
        m_strm.avail_out = out.iov_len;
        const size_t offered = m_strm.avail_in;
        lzma_ret rc = lzma_code(&m_strm, LZMA_RUN);
        QUARNEL_LOG_DEBUG(g_log) << this << " lzma_code((" << offered << ", " << out.iov_len << "), LZMA_RUN): " << rc
                                 << " (" << m_strm.avail_in << ", " << m_strm.avail_out << ")";
        m_out.produce(out.iov_len - m_strm.avail_out);
        if (rc != LZMA_OK)
            raise(rc);
    } while (m_strm.avail_in == in.iov_len);
    size_t taken = in.iov_len - m_strm.avail_in;
    // The taken bytes are already inside the encoder and cannot be handed back, so a failed drain
    // must not make the write fail.
    try {
        drainOut();
    } catch (const std::runtime_error &) {
        // The bytes stay pending for the next write, flush or close.
    }
    return taken;
}

void LZMAStream::finish() {
    lzma_ret rc;
    if (m_refused != LZMA_OK)
        raise(m_refused);
    if (m_decoding) {
        // What the decoder still holds is not wanted any more; only whether the data was complete.
        uint8_t scratch[4096];
        // Runs LZMA_FINISH with no input and throws the output away until the decoder stops; only
        // LZMA_STREAM_END counts as complete data.
        do {
            m_strm.next_in = nullptr;
            m_strm.avail_in = 0;
            m_strm.next_out = scratch;
            m_strm.avail_out = sizeof(scratch);
            rc = lzma_code(&m_strm, LZMA_FINISH);
        } while (rc == LZMA_OK);
    } else {
        do {
            iovec out = CodecBuffers::outputSpan(m_out, CHUNK);
            m_strm.next_in = nullptr;
            m_strm.avail_in = 0;
            m_strm.next_out = static_cast<uint8_t *>(out.iov_base);
            m_strm.avail_out = out.iov_len;
            rc = lzma_code(&m_strm, LZMA_FINISH);
            QUARNEL_LOG_DEBUG(g_log) << this << " lzma_code(0, " << out.iov_len << "): " << rc << " (0, "
                                     << m_strm.avail_out << ")";
            m_out.produce(out.iov_len - m_strm.avail_out);
            // m_out is drained whenever it fills, so the encoder always has room to finish.
            if (m_out.writeAvailable() == 0)
                drainOut();
        } while (rc == LZMA_OK);
    }
    // For example, a decoder whose data ends inside an xz stream reports something other than
    // LZMA_STREAM_END, and that is thrown.
    if (rc != LZMA_STREAM_END)
        raise(rc);
    m_finished = true;
    drainOut();
}

void LZMAStream::flush(bool flushParent) {
    // Writes out only what m_out already holds; output the encoder still keeps inside it stays
    // there until finish.
    drainOut();
    if (flushParent)
        parent()->flush();
}

void LZMAStream::close(CloseType type) {
    // Closing the other direction of a one-way codec involves no xz data, so it goes straight to
    // the parent.
    if ((type == READ && supportsWrite()) || (type == WRITE && supportsRead())) {
        parent()->close(type);
        return;
    }
    if (!m_finished) {
        if (m_decoding) {
            // An incomplete read is reported, but the parent is closed all the same.
            try {
                finish();
            } catch (...) {
                parent()->close(type);
                throw;
            }
        } else {
            // An encoder whose finish throws propagates the error before the parent is closed.
            finish();
        }
    }
    parent()->close(type);
}

}  // namespace Quarnel
