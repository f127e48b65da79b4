/*
 * Tests for ZlibStream in its gzip, zlib and raw deflate forms, checked against output and input
 * of real tools run through a shell in a temporary directory. Reading decodes bytes taken from a
 * parent stream; writing to a stream whose parent is a MemoryStream either compresses or
 * decompresses into it, depending on the parent and the test. Helpers compressWith, tool and
 * decode wrap the tools and the reading path. Outcome, failureOf, byReading and byWriting reduce a
 * decode to the bytes delivered plus a failure word, so that reading and writing can be required
 * to agree on the same inputs.
 */
#include "quarnel/streams/zlib.h"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "quarnel/streams/memory.h"
#include "support/peer_process.h"
#include "tests/quarnel/streams/stream_helpers.h"

using namespace Quarnel;
using namespace CodecTest;

namespace {

// Compresses `data` with a real tool: "gzip", or python's zlib in the zlib ("zlib"), raw deflate ("raw")
// or preset-dictionary ("zdict") form.
std::string compressWith(const std::string& tool, const std::string& data) {
    TestPeers::TempDir dir("zlib");
    TestPeers::writeFile(dir.file("in"), data);
    std::string script;
    if (tool == "gzip") {
        script = "gzip -c in > out";
    } else {
        // Any tool name other than "gzip", "zlib" or "raw" picks the preset dictionary form.
        const char* make = tool == "zlib"  ? "zlib.compressobj()"
                           : tool == "raw" ? "zlib.compressobj(6, zlib.DEFLATED, -15)"
                                           : "zlib.compressobj(zdict=b'the quick brown fox')";
        script = std::string("python3 -c \"import zlib; c=") + make +
                 "; d=open('in','rb').read(); open('out','wb').write(c.compress(d)+c.flush())\"";
    }
    // EXPECT rather than ASSERT: a failing tool is reported, but the function still goes on to
    // read the file "out".
    EXPECT_EQ(TestPeers::runCommand({"sh", "-c", "cd " + dir.path() + " && " + script}), 0);
    return TestPeers::readFile(dir.file("out"));
}

// Runs a shell command over `data` as the file "in" and returns its exit status; *out gets the file "out".
int tool(const std::string& command, const std::string& data, std::string* out = nullptr) {
    TestPeers::TempDir dir("zlib");
    TestPeers::writeFile(dir.file("in"), data);
    int status = TestPeers::runCommand({"sh", "-c", "cd " + dir.path() + " && " + command});
    // The file "out" is read only when the caller asked for it; commands that write no output pass
    // no pointer.
    if (out) *out = TestPeers::readFile(dir.file("out"));
    return status;
}

// Builds a fresh stream over the compressed bytes each call, so every chunk size starts from the
// beginning of the data.
std::string decode(ZlibStream::Type type, const std::string& compressed, size_t chunk = 65536, bool raw = false) {
    ZlibStream stream(memoryWith(compressed), type);
    return readAll(stream, chunk, raw);
}

}  // namespace

TEST(ZlibStream, DecodesWhatRealToolsMake) {
    const std::string data = sampleData(300000);
    const std::string a = sampleData(70000, 2), b = sampleData(90000, 3);
    struct Case {
        const char* name;
        ZlibStream::Type type;
        std::string compressed;
        std::string expected;
    };
    const Case cases[] = {
        {"gzip", ZlibStream::GZIP, compressWith("gzip", data), data},
        {"python zlib", ZlibStream::ZLIB, compressWith("zlib", data), data},
        {"python raw deflate", ZlibStream::DEFLATE, compressWith("raw", data), data},
        {"empty gzip", ZlibStream::GZIP, compressWith("gzip", ""), ""},
        // Several members one after the other, as parallel gzip tools write them.
        {"concatenated gzip", ZlibStream::GZIP,
         compressWith("gzip", a) + compressWith("gzip", "") + compressWith("gzip", b), a + b},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Read sizes of one byte, an odd size and a full 64 KiB chunk, so that output boundaries
        // fall at different places in the data.
        for (size_t chunk : {size_t(1), size_t(4093), size_t(65536)}) {
            EXPECT_EQ(decode(c.type, c.compressed, chunk), c.expected);
        }
        EXPECT_EQ(decode(c.type, c.compressed, 1000, true), c.expected);
        // A parent that hands out a few bytes at a time.
        ZlibStream stream(std::make_shared<ShortReadStream>(memoryWith(c.compressed), 3), c.type);
        EXPECT_EQ(readAll(stream), c.expected);
    }
}

TEST(ZlibStream, ShortReadsShareRoomInsteadOfAllocatingTwiceTheRequestEach) {
    // A parent that hands out 3 bytes at a time makes every read yield a few bytes. Each read into a fresh
    // buffer asks for 64 KiB; the bytes must not each come with a block of 128 KiB of their own.
    const std::string data = sampleData(20000);
    ZlibStream stream(std::make_shared<ShortReadStream>(memoryWith(compressWith("zlib", data)), 3), ZlibStream::ZLIB);
    std::vector<Buffer> reads;
    std::string out;
    size_t blocks = 0;
    const unsigned char* end = nullptr;
    for (;;) {
        Buffer& buffer = reads.emplace_back();
        // Every read goes into a new, empty Buffer; a zero return ends the loop, and that last
        // Buffer stays empty.
        if (stream.read(buffer, 65536) == 0) break;
        // No read leaves spare writable room behind in its buffer.
        EXPECT_EQ(buffer.writeAvailable(), 0u);
        for (const iovec& span : buffer.readBuffers()) {
            const auto* start = static_cast<const unsigned char*>(span.iov_base);
            // A new block is counted whenever a span does not start where the previous one ended,
            // so reads that share one allocation add nothing.
            if (start != end) ++blocks;  // not right after the previous read's bytes
            end = start + span.iov_len;
        }
        out += buffer.toString();
    }
    EXPECT_TRUE(out == data);
    // More than 100 reads shows that the reads were short, which is what makes the limit on blocks
    // meaningful.
    EXPECT_GT(reads.size(), 100u);
    EXPECT_LE(blocks, 2u);
    // Memory the caller lends is still filled directly.
    ZlibStream direct(memoryWith(compressWith("zlib", data)), ZlibStream::ZLIB);
    std::string raw(data.size(), '\0');
    Buffer lent;
    // adopt makes the buffer refer to the caller's string, so decoded bytes can land in it without
    // a copy.
    lent.adopt(raw.data(), raw.size());
    size_t n = direct.read(lent, raw.size());
    ASSERT_GT(n, 0u);
    // The first span still points at the caller's memory, so no buffer of the stream's own came in
    // between.
    EXPECT_EQ(lent.readBuffers().front().iov_base, raw.data());
    EXPECT_TRUE(raw.substr(0, n) == data.substr(0, n));
}

TEST(ZlibStream, EndOfDataStaysEnd) {
    const std::string data = sampleData(5000);
    ZlibStream stream(memoryWith(compressWith("zlib", data)), ZlibStream::ZLIB);
    EXPECT_EQ(readAll(stream), data);
    Buffer buffer;
    // A further read after the end again returns zero rather than failing.
    EXPECT_EQ(stream.read(buffer, 100), 0u);
}

namespace {

// What a stream made of `input`: the bytes it delivered, and how it failed ("" when it did not).
struct Outcome {
    std::string delivered;
    std::string failure;
    bool operator==(const Outcome&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Outcome& o) {
    return os << o.delivered.size() << " bytes, failure \"" << o.failure << "\"";
}

// Turns each expected failure into a word; a corrupt-data error must also carry zlib's data error
// code. Any other exception is not caught here and passes out to the test.
std::string failureOf(const std::function<void()>& step) {
    try {
        step();
    } catch (const CorruptedZlibStreamException& e) {
        EXPECT_EQ(e.result(), Z_DATA_ERROR);
        return "corrupt";
    } catch (const UnexpectedEofException&) {
        return "cut";
    }
    return "";
}

Outcome byReading(ZlibStream::Type type, const std::string& input) {
    ZlibStream stream(memoryWith(input), type);
    Buffer buffer;
    Outcome o;
    o.failure = failureOf([&] {
        // The same Buffer receives every read, so it ends up holding all the delivered bytes.
        while (stream.read(buffer, 1000) > 0) {
        }
    });
    // A refusal stands: reading on fails again, never reads as the end of the data.
    if (!o.failure.empty()) {
        EXPECT_EQ(failureOf([&] { stream.read(buffer, 1000); }), o.failure);
    }
    o.delivered = buffer.toString();
    return o;
}

Outcome byWriting(ZlibStream::Type type, const std::string& input, size_t piece) {
    auto sink = std::make_shared<MemoryStream>();
    ZlibStream stream(sink, type);
    Outcome o;
    // Pieces of size `piece` are written one after another; when they succeed, a failure may still
    // come only from close, which ends the data.
    o.failure = failureOf([&] { writeAll(stream, input, {piece}); });
    if (o.failure.empty()) {
        o.failure = failureOf([&] { stream.close(); });
    } else {
        Buffer more("more");
        // After a refusal, one more write must fail in the same way.
        EXPECT_EQ(failureOf([&] { stream.write(more, 4); }), o.failure);
        failureOf([&] { stream.close(); });  // delivers what is pending
    }
    // The sink holds whatever the stream delivered before and at close.
    o.delivered = contents(*sink);
    return o;
}

}  // namespace

TEST(ZlibStream, BytesAfterTheCompressedDataAreRefusedAlikeWhenReadAndWritten) {
    const std::string data = sampleData(5000);
    const std::string gz = compressWith("gzip", data);
    struct Case {
        const char* name;
        ZlibStream::Type type;
        std::string input;
        Outcome expected;
    };
    const Case cases[] = {
        {"zlib", ZlibStream::ZLIB, compressWith("zlib", data), {data, ""}},
        {"zlib and bytes", ZlibStream::ZLIB, compressWith("zlib", data) + "trailing", {data, "corrupt"}},
        {"raw deflate and a byte", ZlibStream::DEFLATE, compressWith("raw", data) + "x", {data, "corrupt"}},
        {"gzip and bytes", ZlibStream::GZIP, gz + "xyz", {data, "corrupt"}},
        {"gzip and zeros", ZlibStream::GZIP, gz + std::string(10, '\0'), {data, "corrupt"}},
        // Bytes that begin as a gzip member are one, cut short.
        {"gzip and a magic byte", ZlibStream::GZIP, gz + "\x1f", {data, "cut"}},
        {"two gzip members", ZlibStream::GZIP, gz + gz, {data + data, ""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(byReading(c.type, c.input), c.expected);
        // Piece sizes of one byte, 1000 bytes and the whole input at once; each has to give the
        // same outcome as reading.
        for (size_t piece : {size_t(1), size_t(1000), c.input.size()}) {
            SCOPED_TRACE(piece);
            EXPECT_EQ(byWriting(c.type, c.input, piece), c.expected);
        }
    }
}

TEST(ZlibStream, DamagedInputFailsWithItsOwnError) {
    const std::string data = sampleData(20000);
    const std::string gz = compressWith("gzip", data);
    std::string flippedData = gz, flippedTrailer = gz;
    // One bit flipped in the middle of the compressed data.
    flippedData[gz.size() / 2] ^= 0x40;
    flippedTrailer[gz.size() - 6] ^= 0x01;  // inside the CRC-32
    // One byte missing at the end, or only the first 20 bytes present: both count as data cut
    // short, not as corrupt data.
    EXPECT_THROW(decode(ZlibStream::GZIP, gz.substr(0, gz.size() - 1)), UnexpectedEofException);
    EXPECT_THROW(decode(ZlibStream::GZIP, gz.substr(0, 20)), UnexpectedEofException);
    EXPECT_THROW(decode(ZlibStream::GZIP, flippedData), CorruptedZlibStreamException);
    EXPECT_THROW(decode(ZlibStream::GZIP, flippedTrailer), CorruptedZlibStreamException);
    // Raw deflate has no zlib header, so decoding it as zlib fails as corrupt data.
    EXPECT_THROW(decode(ZlibStream::ZLIB, compressWith("raw", data)), CorruptedZlibStreamException);
    try {
        // Data compressed with a preset dictionary fails with an exception of its own that carries
        // zlib's need-dictionary code.
        decode(ZlibStream::ZLIB, compressWith("zdict", data));
        ADD_FAILURE() << "no exception";
    } catch (const NeedPresetDictionaryException& e) {
        EXPECT_EQ(e.result(), Z_NEED_DICT);
    }
    // A damaged second member is found too.
    EXPECT_THROW(decode(ZlibStream::GZIP, gz + flippedData), CorruptedZlibStreamException);
}

TEST(ZlibStream, CompressesForRealTools) {
    const std::string data = sampleData(400000);
    for (ZlibStream::Type type : {ZlibStream::GZIP, ZlibStream::ZLIB, ZlibStream::DEFLATE}) {
        SCOPED_TRACE(type);
        auto sink = std::make_shared<MemoryStream>();
        // The write-only wrapper makes the parent unreadable, so the ZlibStream on top compresses
        // what is written and reports that it cannot be read.
        auto writeOnly = std::make_shared<WriteOnlyStream>(sink);
        ZlibStream stream(writeOnly, type);
        EXPECT_FALSE(stream.supportsRead());
        // Pieces of 7 and 100 bytes, so that the first flush comes after many small writes.
        writeAll(stream, data.substr(0, 1000), {7, 100});
        // A flush makes everything so far decodable at the parent.
        stream.flush();
        // Python's window-bits argument chooses the form: 31 for gzip, 15 for zlib, negative 15
        // for raw deflate.
        const char* wbits = type == ZlibStream::GZIP ? "31" : type == ZlibStream::ZLIB ? "15" : "-15";
        std::string partial;
        ASSERT_EQ(tool(std::string("python3 -c \"import zlib; d=zlib.decompressobj(") + wbits +
                           "); open('out','wb').write(d.decompress(open('in','rb').read()))\"",
                       contents(*sink), &partial),
                  0);
        EXPECT_EQ(partial, data.substr(0, 1000));
        writeAll(stream, data.substr(1000), {65536, 3, 100000});
        stream.close();
        // Closing the ZlibStream closes its parent exactly once.
        EXPECT_EQ(writeOnly->closes.size(), 1u);
        std::string decoded;
        ASSERT_EQ(tool(std::string("python3 -c \"import zlib; d=zlib.decompressobj(") + wbits +
                           "); open('out','wb').write(d.decompress(open('in','rb').read())); assert d.eof\"",
                       contents(*sink), &decoded),
                  0);
        EXPECT_EQ(decoded, data);
    }
    // gzip itself accepts our gzip output, and only when the stream was closed.
    auto sink = std::make_shared<MemoryStream>();
    {
        GzipStream closed(std::make_shared<WriteOnlyStream>(sink));
        writeAll(closed, data);
        closed.close();
    }
    std::string out;
    EXPECT_EQ(tool("gzip -t in && gzip -dc in > out", contents(*sink), &out), 0);
    EXPECT_EQ(out, data);
    auto unfinished = std::make_shared<MemoryStream>();
    {
        GzipStream dropped(std::make_shared<WriteOnlyStream>(unfinished));
        writeAll(dropped, data);
        // Only flushed, never closed, before the stream is destroyed: gzip's test of the file must
        // then fail.
        dropped.flush();
    }
    EXPECT_NE(tool("gzip -t in 2>/dev/null", contents(*unfinished)), 0);
}

TEST(ZlibStream, DecompressingWriteDeliversEveryByteOnClose) {
    // Highly compressible data: little input makes much output, so much waits in the library.
    std::string data(3000000, 'a');
    data += sampleData(100000);
    const std::string gz = compressWith("gzip", data);
    // Writes in pieces of 1, 2 and 3 bytes, in 64 KiB pieces, and in one write of the whole input.
    for (std::vector<size_t> sizes : {std::vector<size_t>{1, 2, 3}, std::vector<size_t>{65536}, std::vector<size_t>{gz.size()}}) {
        auto sink = std::make_shared<MemoryStream>();
        // The parent here is a readable MemoryStream, and compressed bytes written to the stream
        // come out decoded in the sink.
        GzipStream stream(sink);
        writeAll(stream, gz, sizes);
        stream.close();
        EXPECT_EQ(contents(*sink), data);
    }
    // Concatenated members written in one go and split inside the second header.
    const std::string two = compressWith("gzip", "first ") + compressWith("gzip", "second");
    // Split points 5 bytes in, just past the middle, and one byte before the end.
    for (size_t split : {size_t(5), two.size() / 2 + 3, two.size() - 1}) {
        auto sink = std::make_shared<MemoryStream>();
        GzipStream stream(sink);
        writeAll(stream, two.substr(0, split));
        writeAll(stream, two.substr(split));
        stream.close();
        EXPECT_EQ(contents(*sink), "first second");
    }
}

TEST(ZlibStream, DecompressingWriteOfIncompleteDataFailsOnClose) {
    const std::string zlibData = compressWith("zlib", sampleData(10000));
    auto sink = std::make_shared<MemoryStream>();
    ZlibStream stream(sink);
    // The last three bytes are withheld, so the data is incomplete and only close can find that
    // out.
    writeAll(stream, zlibData.substr(0, zlibData.size() - 3));
    EXPECT_THROW(stream.close(), UnexpectedEofException);

    // Writing past the end of the compressed data is refused as corrupt data.
    auto sink2 = std::make_shared<MemoryStream>();
    ZlibStream ended(sink2);
    std::string withTail = zlibData + "xyz";
    Buffer buffer(withTail.data(), withTail.size());
    // A write may take fewer bytes than it was offered; the loop consumes what was taken and
    // offers the rest again.
    size_t taken = ended.write(buffer, buffer.readAvailable());
    while (taken < zlibData.size()) {
        buffer.consume(taken);
        taken += ended.write(buffer, buffer.readAvailable());
    }
    // The writes stop exactly at the end of the compressed data and leave "xyz" untaken.
    EXPECT_EQ(taken, zlibData.size());
    // Consumes all but the three trailing bytes, so the next write offers only "xyz".
    buffer.consume(buffer.readAvailable() - 3);
    try {
        ended.write(buffer, 3);
        ADD_FAILURE() << "no exception";
    } catch (const CorruptedZlibStreamException& e) {
        EXPECT_EQ(e.result(), Z_DATA_ERROR);
    }
    // Closing after a refusal of the trailing bytes still succeeds.
    EXPECT_NO_THROW(ended.close());
    // Writing after close is the program's own mistake.
    EXPECT_THROW(ended.write(buffer, 3), std::logic_error);
}

TEST(ZlibStream, HalfCloseOfAReadWriteParentFinishesNothing) {
    const std::string data = sampleData(50000);
    const std::string gz = compressWith("gzip", data);
    auto sink = std::make_shared<MemoryStream>();
    GzipStream stream(sink);
    writeAll(stream, gz.substr(0, 1000));
    // Half-closing either direction of a parent that can both read and write does not end the
    // compressed data; more of it can still be written afterwards.
    EXPECT_NO_THROW(stream.close(Stream::READ));
    EXPECT_NO_THROW(stream.close(Stream::WRITE));
    writeAll(stream, gz.substr(1000));
    stream.close();
    EXPECT_EQ(contents(*sink), data);
}
