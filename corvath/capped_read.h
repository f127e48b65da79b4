#pragma once
// Reading a reply or a small file whole, up to a size that no sound one reaches: a peer or a file that
// sends more is refused after at most that many bytes, never held whole.

#include <cstddef>
#include <string>

#include "quarnel/exception.h"
#include "quarnel/streams/stream.h"

namespace Corvath {

// The data went on beyond the size allowed.
struct ReplyTooLargeException : virtual Quarnel::StreamException {};

// The stream's bytes to its end; ReplyTooLargeException once more than `most` arrived.
std::string readCapped(Quarnel::Stream& stream, size_t most);

}  // namespace Corvath
