#pragma once
// Parsing a protobuf message straight from the readable segments of a Buffer, without first copying them
// into one block.

#include <google/protobuf/io/zero_copy_stream.h>
#include <google/protobuf/message_lite.h>

#include <vector>

#include "quarnel/streams/buffer.h"

namespace Quarnel {

// Hands protobuf the buffer's readable spans one after another. The buffer must stay unchanged while
// the stream is in use.
class BufferZeroCopyInputStream : public google::protobuf::io::ZeroCopyInputStream {
public:
    explicit BufferZeroCopyInputStream(const Buffer &buffer);

    bool Next(const void **data, int *size) override;
    void BackUp(int count) override;
    bool Skip(int count) override;
    int64_t ByteCount() const override { return m_byteCount; }

private:
    std::vector<iovec> m_spans;
    size_t m_index = 0;
    size_t m_offset = 0;
    int64_t m_byteCount = 0;
};

// Clears the message and parses all readable bytes of the buffer into it (the buffer is not consumed).
// Bytes that do not parse, or a message missing required fields, throw std::invalid_argument "buffer".
void parseFromBuffer(google::protobuf::MessageLite &message, const Buffer &buffer);

}  // namespace Quarnel
