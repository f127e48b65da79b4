/*
 * Checks Buffer, which holds readable data in segments followed by write space that may span
 * several blocks; copies share their readable storage. The cases follow how reserve sizes new
 * space and how copyIn fills free space, shares segments or widens them. They also cover how
 * produce, consume and truncate treat the write segment, coalescing in readBuffer and writeBuffer,
 * adopted memory, and the splitting of huge segments into iovec entries. find across segment
 * boundaries is checked against std::string::find, alongside compare, visit, copying and moving.
 */
#include "quarnel/streams/buffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

using Quarnel::Buffer;
using Quarnel::iovec;

namespace {

// A buffer whose readable data lies in separate segments, one per piece.
Buffer segmented(std::initializer_list<std::string> pieces) {
    // Each piece is a Buffer of its own, and copyIn of a whole Buffer shares its segment without
    // merging. Each piece therefore stays a separate readable segment.
    Buffer result;
    for (const std::string& piece : pieces) {
        Buffer one(piece.c_str());
        result.copyIn(one);
    }
    return result;
}

// The number of iovec entries in the readable data.
size_t segmentsOf(const Buffer& b) {
    return b.readBuffers().size();
}

}  // namespace

// This iovec puts a 32-bit length first and the pointer after it, at pointer alignment. That is
// why longer runs are split into several entries further down.
TEST(Buffer, IovecHasTheSocketLayout) {
    EXPECT_EQ(offsetof(iovec, iov_len), 0u);
    EXPECT_EQ(offsetof(iovec, iov_base), alignof(void*));
    EXPECT_EQ(sizeof(iovec::iov_len), 4u);
}

// When less than n is free, reserve(n) brings free space up to 2n. 100 gives 200, and a second
// reserve(100) adds nothing. With 30 free, reserve(100) adds 170, for a total of 200.
TEST(Buffer, ReserveDoublesWhatIsAsked) {
    Buffer b;
    b.reserve(100);
    EXPECT_EQ(b.writeAvailable(), 200u);
    EXPECT_EQ(b.writeBuffers().size(), 1u);
    b.reserve(100);  // enough free already
    EXPECT_EQ(b.writeAvailable(), 200u);

    Buffer c;
    c.reserve(15);   // 30 free
    c.reserve(100);  // adds 170
    EXPECT_EQ(c.writeAvailable(), 200u);
    std::vector<iovec> space = c.writeBuffers();
    ASSERT_EQ(space.size(), 2u);
    // Nothing readable: the newer block comes first.
    EXPECT_EQ(space[0].iov_len, 170u);
    EXPECT_EQ(space[1].iov_len, 30u);
}

TEST(Buffer, CopyInFromMemoryFillsFreeSpaceThenAppendsExactRest) {
    Buffer b;
    // The 4 free bytes take "0123", and the other six go to a new block of exactly 6, so no free
    // space is left.
    b.reserve(2);  // 4 free bytes
    b.copyIn("0123456789", 10);
    EXPECT_EQ(b.writeAvailable(), 0u);
    std::vector<iovec> data = b.readBuffers();
    ASSERT_EQ(data.size(), 2u);
    EXPECT_EQ(data[0].iov_len, 4u);
    EXPECT_EQ(data[1].iov_len, 6u);
    EXPECT_EQ(b.toString(), "0123456789");
}

TEST(Buffer, ProduceAndConsumeKeepTheWriteSegment) {
    Buffer b;
    // With nothing free, asking for 10 reserves 20, as reserve doubles. produce(10) then leaves 10
    // free in the same block.
    iovec span = b.writeBuffer(10, false);
    ASSERT_GE(span.iov_len, 10u);
    std::memcpy(span.iov_base, "abcdefghij", 10);
    b.produce(10);
    EXPECT_EQ(b.readAvailable(), 10u);
    EXPECT_EQ(b.writeAvailable(), 10u);

    b.consume(10);  // all readable bytes of a segment that still has space
    EXPECT_EQ(b.readAvailable(), 0u);
    EXPECT_EQ(b.writeAvailable(), 10u);
    iovec next = b.writeBuffer(5, false);
    EXPECT_EQ(next.iov_base, static_cast<char*>(span.iov_base) + 10);  // the same block is reused
}

// first shares the block's first 3 bytes. The next 5 bytes of the same block follow directly, so
// the segment is extended instead of a second one being added.
TEST(Buffer, CopyInOfConsecutivePiecesOfOneBlockWidens) {
    Buffer source("abcdefgh");
    Buffer target;
    Buffer first;
    first.copyIn(source, 3);
    source.consume(3);
    target.copyIn(first);
    target.copyIn(source, 5);
    EXPECT_EQ(segmentsOf(target), 1u);
    EXPECT_EQ(target.toString(), "abcdefgh");
}

// The shared segment is placed before target's free space. The later "!" fills that free space
// behind it, and source keeps its own view unchanged.
TEST(Buffer, CopyInSharesStorageAndGoesBeforeWriteSpace) {
    Buffer source("shared");
    Buffer target;
    target.reserve(4);
    target.copyIn("ab", 2);
    target.copyIn(source);
    EXPECT_EQ(target.readBuffers().back().iov_base, source.readBuffers().front().iov_base);
    target.copyIn("!", 1);  // lands behind the shared data
    EXPECT_EQ(target.toString(), "abshared!");
    EXPECT_EQ(source.toString(), "shared");
}

// The readable data is appended once, so "abcd" becomes "abcdabcd".
TEST(Buffer, CopyInFromItself) {
    Buffer b = segmented({"ab", "cd"});
    b.copyIn(b);
    EXPECT_EQ(b.toString(), "abcdabcd");
}

// truncate(n) keeps the first n readable bytes, and truncating to the current length changes
// nothing. Reserved space survives every cut, including truncate(0), and new bytes then start the
// data.
TEST(Buffer, Truncate) {
    Buffer b = segmented({"abc", "def", "ghi"});
    b.reserve(10);
    const size_t space = b.writeAvailable();
    b.truncate(9);
    EXPECT_EQ(b.toString(), "abcdefghi");
    b.truncate(5);
    EXPECT_EQ(b.toString(), "abcde");
    EXPECT_EQ(b.writeAvailable(), space);
    b.truncate(0);
    EXPECT_EQ(b.readAvailable(), 0u);
    EXPECT_EQ(b.writeAvailable(), space);
    b.copyIn("xy", 2);
    EXPECT_EQ(b.toString(), "xy");
}

// 16 free minus 6 written leaves 10. Cutting back to 2 leaves that count unchanged, and new bytes
// follow the two kept ones.
TEST(Buffer, TruncateInsideTheWriteSegmentKeepsItsSpace) {
    Buffer b;
    b.reserve(8);  // 16 free
    b.copyIn("abcdef", 6);
    b.truncate(2);
    EXPECT_EQ(b.toString(), "ab");
    EXPECT_EQ(b.writeAvailable(), 10u);
    b.copyIn("XY", 2);
    EXPECT_EQ(b.toString(), "abXY");
}

// Without coalescing, readBuffer returns only the first segment: 5 of the 8 bytes asked. With
// coalescing it returns 8 contiguous bytes. Afterwards a single segment holds all ten bytes and no
// write space remains.
TEST(Buffer, ReadBufferWithAndWithoutCoalescing) {
    Buffer b = segmented({"01234", "56789"});
    iovec part = b.readBuffer(8, false);
    EXPECT_EQ(part.iov_len, 5u);
    EXPECT_EQ(segmentsOf(b), 2u);

    iovec whole = b.readBuffer(8, true);
    EXPECT_EQ(whole.iov_len, 8u);
    EXPECT_EQ(std::string(static_cast<char*>(whole.iov_base), 8), "01234567");
    EXPECT_EQ(segmentsOf(b), 1u);
    EXPECT_EQ(b.writeAvailable(), 0u);
    EXPECT_EQ(b.toString(), "0123456789");

    Buffer empty;
    // On an empty buffer, even a coalescing request for everything gives a null base.
    EXPECT_EQ(empty.readBuffer(~size_t(0), true).iov_base, nullptr);
}

// With room in the write segment, coalescing copies the readable bytes there, so the returned base
// is where the free space began.
TEST(Buffer, CoalescingUsesFreeSpaceOfTheWriteSegment) {
    Buffer b = segmented({"ab", "cd"});
    b.reserve(10);
    iovec space = b.writeBuffer(1, false);
    iovec whole = b.readBuffer(4, true);
    EXPECT_EQ(whole.iov_base, space.iov_base);
    EXPECT_EQ(b.toString(), "abcd");
}

// Without coalescing, the span is capped at the 20 bytes free. With coalescing, the free space is
// dropped and a new block of twice the 50 asked, 100, becomes the only write segment. Asking for 0
// gives an empty span.
TEST(Buffer, WriteBufferCoalescingDropsFreeSpace) {
    Buffer b;
    b.reserve(10);  // 20 free
    iovec short_ = b.writeBuffer(50, false);
    EXPECT_EQ(short_.iov_len, 20u);
    iovec span = b.writeBuffer(50, true);
    EXPECT_EQ(span.iov_len, 50u);
    EXPECT_EQ(b.writeAvailable(), 100u);
    EXPECT_EQ(b.writeBuffers().size(), 1u);
    EXPECT_EQ(b.writeBuffer(0, true).iov_len, 0u);
}

// In an empty buffer, adopted memory comes before the 8 reserved bytes, and both count toward free
// space: 16 + 8 = 24.
TEST(Buffer, AdoptedMemoryIsTheFirstWriteSpaceOfAnEmptyBuffer) {
    char memory[16];
    Buffer b;
    b.reserve(4);
    b.adopt(memory, sizeof memory);
    EXPECT_EQ(b.writeBuffer(16, false).iov_base, memory);
    EXPECT_EQ(b.writeAvailable(), 24u);

    Buffer c("x");
    char more[4];
    c.adopt(more, sizeof more);  // readable data first: appended, becomes the write segment
    EXPECT_EQ(c.writeBuffer(4, false).iov_base, more);
}

TEST(Buffer, HugeSegmentsAreSplitIntoEntriesOf32BitLength) {
    // The memory is lent but never touched: only the entries are built.
    static char anchor;
    // 2^32 + 10 bytes split into one entry of 0xFFFFFFFF and a second of 2^32 + 10 - (2^32 - 1) =
    // 11.
    const uint64_t huge = 0x1'0000'0000ull + 10;
    Buffer b;
    b.adopt(&anchor, huge);
    std::vector<iovec> space = b.writeBuffers();
    ASSERT_EQ(space.size(), 2u);
    EXPECT_EQ(space[0].iov_len, 0xFFFFFFFFu);
    EXPECT_EQ(space[1].iov_len, 11u);
    b.produce(huge);
    std::vector<iovec> data = b.readBuffers();
    ASSERT_EQ(data.size(), 2u);
    EXPECT_EQ(data[0].iov_len, 0xFFFFFFFFu);
    // The second entry starts exactly where the first one ends.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(data[1].iov_base),
              reinterpret_cast<uintptr_t>(&anchor) + 0xFFFFFFFFull);
    // A single readBuffer is capped the same way.
    EXPECT_EQ(b.readBuffer(~size_t(0), false).iov_len, 0xFFFFFFFFu);
}

// find returns the offset of the first match lying wholly within limit bytes, and -1 otherwise.
// Candidates that start in one segment and continue into the next must be followed. After a
// crossing candidate fails, the search resumes inside it: in "aaa" + "ab", "aab" is found at 2.
TEST(Buffer, FindAcrossSegments) {
    struct Case {
        std::initializer_list<std::string> pieces;
        std::string delimiter;
        size_t limit;
        ptrdiff_t expected;
    } cases[] = {
        {{"abc\r", "\nxyz"}, "\r\n", ~size_t(0), 3},
        {{"ab-", "-x"}, "--x", ~size_t(0), 2},
        {{"aaa", "ab"}, "aab", ~size_t(0), 2},      // the first candidate crossed a boundary and failed
        {{"xa", "a", "ab"}, "aab", ~size_t(0), 2},  // restart inside an earlier crossing candidate
        {{"abc", "def"}, "cd", 3, -1},              // the delimiter must lie wholly within the limit
        {{"abc", "def"}, "cd", 4, 2},
        {{"abc"}, "abcd", ~size_t(0), -1},
        {{"abc", "def"}, "g", ~size_t(0), -1},
    };
    for (const Case& c : cases) {
        Buffer b = segmented(c.pieces);
        EXPECT_EQ(b.find(c.delimiter, c.limit), c.expected) << c.delimiter;
    }
    // The newline sits at offset 5, so limit 5 excludes it and limit 6 includes it.
    Buffer b = segmented({"abc", "de\nf"});
    EXPECT_EQ(b.find('\n'), 5);
    EXPECT_EQ(b.find('\n', 5), -1);
    EXPECT_EQ(b.find('\n', 6), 5);
}

// The fixed seed repeats the same rounds every run. Texts of a and b, split into segments of 1 to
// 5 bytes and searched with short delimiters from the same letters, produce many partial overlaps.
// The expected value is std::string::find on the first limit bytes, from start where given. For
// one byte, a start at or past limit expects -1.
TEST(Buffer, FindMatchesANaiveSearchOnRandomSegmentations) {
    std::mt19937 rng(7);
    for (int round = 0; round < 300; ++round) {
        std::string text;
        int len = rng() % 40;
        for (int i = 0; i < len; ++i) text += "ab"[rng() % 2];
        Buffer b;
        for (size_t at = 0; at < text.size();) {
            size_t n = 1 + rng() % 5;
            Buffer piece(text.substr(at, n).c_str());
            b.copyIn(piece);
            at += n;
        }
        std::string delimiter;
        for (int i = 0, dl = 1 + rng() % 4; i < dl; ++i) delimiter += "ab"[rng() % 2];
        size_t limit = rng() % 45;
        size_t start = rng() % 20;
        size_t expected = text.substr(0, limit).find(delimiter);
        EXPECT_EQ(b.find(delimiter, limit), expected == std::string::npos ? -1 : ptrdiff_t(expected))
            << text << " / " << delimiter << " / " << limit;
        size_t fromStart = text.substr(0, limit).find(delimiter, start);
        EXPECT_EQ(b.find(delimiter, limit, start), fromStart == std::string::npos ? -1 : ptrdiff_t(fromStart))
            << text << " / " << delimiter << " / " << limit << " from " << start;
        size_t byte = start < limit ? text.substr(0, limit).find(delimiter[0], start) : std::string::npos;
        EXPECT_EQ(b.find(delimiter[0], limit, start), byte == std::string::npos ? -1 : ptrdiff_t(byte));
    }
}

// The first differing byte decides. A buffer that is a prefix of the string compares less, and one
// that extends it compares greater.
TEST(Buffer, CompareAndVisit) {
    EXPECT_EQ(Buffer("--").compare("--", 2), 0);
    EXPECT_LT(Buffer("-").compare("--", 2), 0);
    EXPECT_GT(Buffer("z").compare("--", 2), 0);  // the first byte decides, not the length
    EXPECT_GT(Buffer("abc").compare("ab", 2), 0);

    Buffer b = segmented({"ab", "cde"});
    std::string seen;
    int calls = 0;
    // The function is called once per segment until the length is used up: "ab", then "cd" from
    // "cde". An empty function throws bad_function_call.
    b.visit(
        [&](const void* p, size_t n) {
            seen.append(static_cast<const char*>(p), n);
            ++calls;
        },
        4);
    EXPECT_EQ(seen, "abcd");
    EXPECT_EQ(calls, 2);
    EXPECT_THROW(b.visit({}), std::bad_function_call);
}

// The copy shares the readable bytes but gets no write space, so appends to either buffer land in
// separate storage. The moved-to buffer keeps the data and accepts appends, and the source is left
// with nothing readable.
TEST(Buffer, CopiesShareReadableDataButNotWriteSpace) {
    Buffer a;
    a.reserve(10);
    a.copyIn("abc", 3);
    Buffer copy(a);
    EXPECT_EQ(copy.writeAvailable(), 0u);
    copy.copyIn("X", 1);
    a.copyIn("Y", 1);
    EXPECT_EQ(copy.toString(), "abcX");
    EXPECT_EQ(a.toString(), "abcY");

    Buffer moved(std::move(a));
    EXPECT_EQ(moved.toString(), "abcY");
    moved.copyIn("Z", 1);
    EXPECT_EQ(moved.toString(), "abcYZ");
    EXPECT_EQ(a.readAvailable(), 0u);
}

TEST(Buffer, CompactKeepsReadableData) {
    Buffer b;
    b.reserve(10);
    b.copyIn("abc", 3);
    // compact drops the free space but keeps the readable bytes, and later appends still follow
    // them.
    b.compact();
    EXPECT_EQ(b.writeAvailable(), 0u);
    EXPECT_EQ(b.toString(), "abc");
    b.copyIn("d", 1);
    EXPECT_EQ(b.toString(), "abcd");
}
