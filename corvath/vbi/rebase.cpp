#include "corvath/vbi/rebase.h"

#include <algorithm>
#include <climits>
#include <iterator>
#include <map>
#include <optional>
#include <vector>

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

// Where a wire chunk's data goes, so that it can be placed a piece at a time as it is decoded: the runs
// of its areas that no later area of the chunk overwrites (disjoint in the output, so their order does
// not matter), sorted by the offset of the data they take.
class Placement {
public:
    explicit Placement(const nimbal::CompressedChunk& chunk) {
        struct Area {
            uint64_t disk, size, data;
        };
        std::vector<Area> areas;
        uint64_t position = 0;
        for (const nimbal::ChangedArea& area : chunk.area()) {
            if (area.has_chunk_offset())
                position = area.chunk_offset();
            areas.push_back({area.disk_offset(), area.disk_size(), position});
            position += area.disk_size();
        }
        // Later areas win: each area keeps the parts of the output that no later one covers.
        std::map<uint64_t, uint64_t> covered;  // start to end, disjoint and not touching
        for (auto area = areas.rbegin(); area != areas.rend(); ++area) {
            if (area->size == 0)
                continue;
            uint64_t start = area->disk;
            uint64_t end = area->disk + area->size;
            auto next = covered.upper_bound(start);
            if (next != covered.begin() && std::prev(next)->second >= start)
                --next;
            const uint64_t areaEnd = end;
            uint64_t at = start;
            while (next != covered.end() && next->first <= end) {
                if (next->first > at)
                    addRun(*area, at, std::min(next->first, areaEnd));
                at = std::max(at, next->second);
                start = std::min(start, next->first);
                end = std::max(end, next->second);
                next = covered.erase(next);
            }
            if (at < areaEnd)
                addRun(*area, at, areaEnd);
            covered.emplace(start, end);
        }
        std::sort(m_runs.begin(), m_runs.end(), [](const Run& a, const Run& b) { return a.data < b.data; });
    }

    // Writes the parts of the runs that take their bytes from this piece of the data; pieces come in order.
    void place(Quarnel::Stream& out, const unsigned char* bytes, size_t length, uint64_t offset) {
        const uint64_t end = offset + length;
        for (; m_next < m_runs.size() && m_runs[m_next].data < end; ++m_next)
            m_active.push_back(m_runs[m_next]);
        for (size_t i = 0; i < m_active.size();) {
            const Run& run = m_active[i];
            const uint64_t from = std::max(run.data, offset);
            const uint64_t to = std::min(run.data + run.size, end);
            if (from < to) {
                out.seek(static_cast<long long>(run.disk + (from - run.data)));
                const unsigned char* at = bytes + (from - offset);
                for (size_t left = static_cast<size_t>(to - from); left > 0;) {
                    const size_t written = out.write(at, left);
                    at += written;
                    left -= written;
                }
            }
            if (run.data + run.size <= end) {
                m_active[i] = m_active.back();
                m_active.pop_back();
            } else {
                ++i;
            }
        }
    }

    // The data ended: a run that needed more of it fails.
    void finish() const {
        if (m_next < m_runs.size() || !m_active.empty())
            QUARNEL_THROW(Quarnel::UnexpectedEofException());
    }

private:
    struct Run {
        uint64_t data, disk, size;
    };

    template <class Area>
    void addRun(const Area& area, uint64_t from, uint64_t to) {
        m_runs.push_back({area.data + (from - area.disk), from, to - from});
    }

    std::vector<Run> m_runs;
    size_t m_next = 0;          // the first run no piece has reached yet
    std::vector<Run> m_active;  // runs reached and not yet complete
};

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
    const uint64_t areaLimit = Nimbal::areaLimit(trailer);

    for (const nimbal::CompressedChunk& chunk : trailer.chunk()) {
        Quarnel::Stream::ptr source;
        if (chunk.compression() == nimbal::COMPRESS_ZEROES) {
            source = Quarnel::ZeroStream::getPtr();
        } else if (chunk.compression() == nimbal::REFERENCE) {
            if (!base)
                fail<Nimbal::BadPatchFormat>("try to reference an unexisting trunk");
            // The base offsets the runs read from stay those a stream can have.
            if (chunk.offset() > static_cast<uint64_t>(LLONG_MAX) ||
                Nimbal::dataExtent(chunk) > static_cast<uint64_t>(LLONG_MAX) - chunk.offset())
                fail<Nimbal::BadPatchFormat>("reference beyond the largest offset");
            source = std::make_shared<TrunkStream>(base, chunk.offset());
        } else {
            fail<Nimbal::BadPatchFormat>("unknown compression in trailer");
        }
        Nimbal::checkAreas(chunk, areaLimit);
        applyChunk(*out, *source, chunk);
        if (cancelled())
            QUARNEL_THROW(Quarnel::OperationAbortedException());
    }

    // Each wire chunk's data is placed as it is decoded, never held whole.
    nimbal::CompressedChunk chunk;
    std::optional<Placement> placement;
    const Nimbal::ChunkSink sink = [&](const unsigned char* bytes, size_t length, uint64_t offset) {
        if (!placement)
            placement.emplace(chunk);
        placement->place(*out, bytes, length, offset);
    };
    for (;;) {
        placement.reset();
        if (!reader.readChunk(trailer.encryption(), chunk, sink))
            break;
        if (!placement)
            placement.emplace(chunk);
        placement->finish();
        if (cancelled())
            QUARNEL_THROW(Quarnel::OperationAbortedException());
    }

    // Also shortens: an output that held a longer file before keeps no stale tail. Without a recorded
    // size the output is as long as its runs made it.
    if (trailer.has_file_size())
        out->truncate(static_cast<long long>(trailer.file_size()));
}

}  // namespace VBI
}  // namespace Corvath
