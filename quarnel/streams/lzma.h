#pragma once
// xz with liblzma: over a parent that can be read the stream decodes (several xz streams one after the
// other read as one content); over a parent that cannot be read it encodes what the caller writes, with
// the x86 branch filter before LZMA2 at preset 6 and CRC64 checks. The stream always owns its parent; an
// encoding writer must close() it to write the end of the data.
//
// Data whose integrity check type liblzma cannot verify is refused rather than decoded unchecked: from the
// read that meets it on (after the bytes of earlier xz streams are delivered), every read and close
// throws LZMAException with LZMA_UNSUPPORTED_CHECK.

#include <lzma.h>

#include "quarnel/exception.h"
#include "quarnel/streams/filter.h"

namespace Quarnel {

struct tag_lzma_result;
// liblzma's result code, attached to every LZMAException.
typedef boost::error_info<tag_lzma_result, int> errinfo_lzma_result;

struct LZMAException : virtual Exception {
    int result() const {
        const int *result = boost::get_error_info<errinfo_lzma_result>(*this);
        return result ? *result : 0;
    }
};
// LZMA_FORMAT_ERROR
struct UnknownLZMAFormatException : virtual LZMAException {};
// LZMA_DATA_ERROR
struct CorruptedLZMAStreamException : virtual LZMAException {};

class LZMAStream : public MutatingFilterStream {
public:
    explicit LZMAStream(Stream::ptr parent);
    ~LZMAStream() override;

    void close(CloseType type = BOTH) override;
    using MutatingFilterStream::read;
    using MutatingFilterStream::write;
    size_t read(Buffer &buffer, size_t len) override;
    size_t write(const Buffer &buffer, size_t len) override;
    void flush(bool flushParent = true) override;

    // The final step: for an encoder the rest of the compressed data and the stream footer; for a decoder
    // the check that the data ended at the end of an xz stream (LZMAException with LZMA_BUF_ERROR when not).
    void finish();

private:
    void drainOut();
    [[noreturn]] void raise(lzma_ret result);

    lzma_stream m_strm = LZMA_STREAM_INIT;
    Buffer m_in;
    Buffer m_out;
    // Room for decoded bytes when a reader's buffer has none of its own (see CodecBuffers::ReadRoom).
    Buffer m_readSpare;
    bool m_decoding;
    bool m_finished = false;
    bool m_parentEnded = false;
    // Why the data was refused for good (an integrity check that cannot be verified); LZMA_OK if not.
    lzma_ret m_refused = LZMA_OK;
};

}  // namespace Quarnel
