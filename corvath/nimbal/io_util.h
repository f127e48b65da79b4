#pragma once
// Exact-length reads for the patch reader. A stream that ends before the count is complete throws
// Quarnel::UnexpectedEofException. Memory is taken as the bytes arrive, so a count read from outside input
// never reserves more than the stream really delivers.

#include <cstdint>

#include "quarnel/streams/buffer.h"
#include "quarnel/streams/stream.h"

namespace Corvath {
namespace VBI {

void read_fully(Quarnel::Stream& stream, void* data, uint64_t n);
// Appends the n bytes to the buffer.
void read_fully(Quarnel::Stream& stream, Quarnel::Buffer& buffer, uint64_t n);

}  // namespace VBI
}  // namespace Corvath
