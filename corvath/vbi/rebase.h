#pragma once
// Rebuilding a file from a patch in the Nimbal wire format and, optionally, the base file its REFERENCE
// chunks copy from. Chunks are applied in the patch's order, the table of contents' chunks first; later
// runs overwrite earlier ones where they overlap. The output ends at exactly the file size the patch
// records, whatever it held before; a patch that records none leaves the output's length to its runs
// (an output that was longer stays so). A wire chunk's data is placed as it is decoded: at most a piece of
// it (kDataPiece) is held, whatever sizes the patch declares.
//
// Runs on the caller's fiber; every failure is an exception (Corvath::Nimbal's patch exceptions, stream
// exceptions, Quarnel::OperationAbortedException when cancelled). After a failure the output holds the
// chunks applied so far and possibly part of the failing one.

#include <functional>
#include <string>

#include "quarnel/streams/stream.h"

namespace Corvath {
namespace VBI {

// Asked after each chunk; true stops the rebase.
typedef std::function<bool()> CancelPredicate;
extern const CancelPredicate neverCancelled;

// base may be empty (a patch that references it then fails). patch is read once, front to back. out must
// seek, write and truncate. key is the patch reader's key and may be empty.
void rebase(Quarnel::Stream::ptr base, Quarnel::Stream::ptr patch, Quarnel::Stream::ptr out, const std::string& key,
            const CancelPredicate& cancelled = neverCancelled);

}  // namespace VBI
}  // namespace Corvath
