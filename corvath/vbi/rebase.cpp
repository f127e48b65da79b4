#include "corvath/vbi/rebase.h"

#include <climits>

#include "corvath/nimbal/wire_format.h"
#include "quarnel/streams/filter.h"
#include "quarnel/streams/transfer.h"
#include "quarnel/streams/zero.h"

namespace Corvath {
namespace VBI {

const CancelPredicate neverCancelled = [] { return false; };

namespace {

// The base stream seen from a start offset on: what a REFERENCE chunk's data is.
class TrunkStream : public Quarnel::MutatingFilterStream {
public:
    TrunkStream(Quarnel::Stream::ptr base, uint64_t start)
        : Quarnel::MutatingFilterStream(std::move(base), true), m_start(static_cast<long long>(start)) {
        parent()->seek(m_start);
    }

    bool supportsSeek() override { return true; }
    bool supportsTell() override { return true; }

    using Quarnel::MutatingFilterStream::read;
    size_t read(Quarnel::Buffer& buffer, size_t len) override { return parent()->read(buffer, len); }

    long long seek(long long offset, Anchor anchor = BEGIN) override {
        if (anchor == BEGIN)
            return parent()->seek(m_start + offset, BEGIN) - m_start;
        if (anchor == CURRENT)
            return parent()->seek(offset, CURRENT) - m_start;
        // The trunk has no end of its own.
        return Quarnel::MutatingFilterStream::seek(offset, anchor);
    }

private:
    const long long m_start;
};

template <class E>
[[noreturn]] void fail(const char* text) {
    QUARNEL_THROW(E() << Nimbal::errinfo_generaldesc(text));
}

void applyChunk(Quarnel::Stream& out, Quarnel::Stream& source, const nimbal::CompressedChunk& chunk) {
    if (source.supportsSeek())
        source.seek(0);
    for (const nimbal::ChangedArea& area : chunk.area()) {
        out.seek(static_cast<long long>(area.disk_offset()));
        if (area.has_chunk_offset())
            source.seek(area.chunk_offset());
        Quarnel::transferStream(source, out, area.disk_size());
    }
}

}  // namespace

void rebase(Quarnel::Stream::ptr base, Quarnel::Stream::ptr patch, Quarnel::Stream::ptr out, const std::string& key,
            const CancelPredicate& cancelled) {
    Nimbal::WirePatchReader reader(std::move(patch), key);
    const nimbal::FilePatchTrailer trailer = reader.readHeader();
    if (trailer.file_size() > static_cast<uint64_t>(LLONG_MAX))
        fail<Nimbal::BadPatchFormat>("file size out of range");

    for (const nimbal::CompressedChunk& chunk : trailer.chunk()) {
        Quarnel::Stream::ptr source;
        if (chunk.compression() == nimbal::COMPRESS_ZEROES) {
            source = Quarnel::ZeroStream::getPtr();
        } else if (chunk.compression() == nimbal::REFERENCE) {
            if (!base)
                fail<Nimbal::BadPatchFormat>("try to reference an unexisting trunk");
            source = std::make_shared<TrunkStream>(base, chunk.offset());
        } else {
            fail<Nimbal::BadPatchFormat>("unknown compression in trailer");
        }
        Nimbal::checkAreas(chunk, trailer.file_size());
        applyChunk(*out, *source, chunk);
        if (cancelled())
            QUARNEL_THROW(Quarnel::OperationAbortedException());
    }

    nimbal::CompressedChunk chunk;
    Quarnel::Stream::ptr data;
    while (reader.readChunk(trailer.encryption(), chunk, data)) {
        applyChunk(*out, *data, chunk);
        if (cancelled())
            QUARNEL_THROW(Quarnel::OperationAbortedException());
    }

    // Also shortens: an output that held a longer file before keeps no stale tail.
    out->truncate(static_cast<long long>(trailer.file_size()));
}

}  // namespace VBI
}  // namespace Corvath
