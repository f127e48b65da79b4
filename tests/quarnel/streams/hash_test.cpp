#include "quarnel/streams/hash.h"

#include <gtest/gtest.h>

#include <string>

#include "quarnel/exception.h"
#include "quarnel/streams/memory.h"
#include "quarnel/streams/progress.h"
#include "quarnel/string.h"
#include "support/peer_process.h"
#include "tests/quarnel/streams/stream_helpers.h"

using namespace Quarnel;
using namespace CodecTest;

namespace {

// The first word of a tool's output for `data` given as the file "in".
std::string toolDigest(const std::string& command, const std::string& data) {
    TestPeers::TempDir dir("hash");
    TestPeers::writeFile(dir.file("in"), data);
    std::string output;
    EXPECT_EQ(TestPeers::runCommand({"sh", "-c", "cd " + dir.path() + " && " + command}, &output), 0);
    return output.substr(0, output.find_first_of(" \n"));
}

template <class H>
std::string digestByReading(const std::string& data, size_t chunk) {
    H stream(memoryWith(data));
    EXPECT_EQ(readAll(stream, chunk), data);
    return hexstringFromData(stream.hash());
}

}  // namespace

TEST(CRC32Stream, MatchesPythonsZlibCrc32) {
    EXPECT_EQ(digestByReading<CRC32Stream>("", 10), "00000000");
    EXPECT_EQ(digestByReading<CRC32Stream>("123456789", 4), "cbf43926");
    for (size_t size : {size_t(1), size_t(1000), size_t(300001)}) {
        const std::string data = sampleData(size, unsigned(size));
        const std::string expected =
            toolDigest("python3 -c \"import zlib; print('%08x' % zlib.crc32(open('in','rb').read()))\"", data);
        EXPECT_EQ(digestByReading<CRC32Stream>(data, 777), expected);
        CRC32Stream stream(memoryWith(data));
        readAll(stream, 65536, true);
        char text[9];
        snprintf(text, sizeof(text), "%08x", stream.value());
        EXPECT_EQ(text, expected);
    }
}

TEST(HashStreams, DigestsMatchTheSystemTools) {
    const std::string data = sampleData(250000);
    EXPECT_EQ(digestByReading<MD5Stream>(data, 1000), toolDigest("md5sum in", data));
    EXPECT_EQ(digestByReading<SHA1Stream>(data, 1000), toolDigest("sha1sum in", data));
    EXPECT_EQ(digestByReading<SHA512Stream>(data, 1000), toolDigest("sha512sum in", data));
}

TEST(HashStreams, ShaZeroIsTheFirstPublishedSha) {
    // The test vectors of the original standard; SHA-1 of "abc" is a9993e36...
    EXPECT_EQ(digestByReading<_HashStream<1>>("abc", 1), "0164b8a914cd2a5e74c4f7ff082c4d97f1edf880");
    EXPECT_EQ(digestByReading<_HashStream<1>>("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", 5),
              "d2516ee1acfa5baf33dfc1c471e438449ef134c8");
    EXPECT_EQ(digestByReading<_HashStream<1>>(std::string(1000000, 'a'), 65536),
              "3232affa48628a26653b5aaa44541fd90d690603");
    _HashStream<1> stream(memoryWith(""));
    EXPECT_EQ(stream.hashSize(), 20u);
    EXPECT_EQ(stream.state().readAvailable(), 96u);
}

TEST(HashStreams, DigestInTheMiddleThenAtTheEnd) {
    const std::string data = sampleData(100000);
    auto sink = std::make_shared<MemoryStream>();
    _HashStream<1> sha0(sink);
    SHA1Stream sha1(sink);
    for (HashStream* stream : std::initializer_list<HashStream*>{&sha0, &sha1}) {
        writeAll(*stream, data.substr(0, 40000), {999});
        std::string middle = stream->hash();
        writeAll(*stream, data.substr(40000), {65536});
        std::string end = stream->hash();
        auto fresh = [](HashStream* kind, const std::string& part) {
            return dynamic_cast<SHA1Stream*>(kind) ? digestByReading<SHA1Stream>(part, 65536)
                                                   : digestByReading<_HashStream<1>>(part, 65536);
        };
        EXPECT_EQ(hexstringFromData(middle), fresh(stream, data.substr(0, 40000)));
        EXPECT_EQ(hexstringFromData(end), fresh(stream, data));
        stream->reset();
        EXPECT_EQ(hexstringFromData(stream->hash()), fresh(stream, ""));
    }
}

TEST(HashStreams, OnlyAcceptedBytesAreHashed) {
    auto sink = std::make_shared<MemoryStream>();
    CRC32Stream stream(std::make_shared<WriteOnlyStream>(sink, 4));
    Buffer buffer("123456789");
    EXPECT_EQ(stream.write(buffer, 9), 4u);
    EXPECT_EQ(stream.write("56789", 5), 4u);
    EXPECT_EQ(hexstringFromData(stream.hash()), digestByReading<CRC32Stream>("12345678", 8));
    EXPECT_FALSE(stream.supportsSeek());
    EXPECT_THROW(stream.seek(0), OperationNotSupportedException);
}

TEST(ProgressStream, ReportsTheBytesSinceTheLastReport) {
    const std::string data = sampleData(200000);
    struct Case {
        uint64_t threshold;
        size_t chunk;
        std::vector<uint64_t> reads;
        size_t beforeClose;
    };
    for (const Case& c : {Case{0, 50000, {50000, 50000, 50000, 50000}, 4},
                          Case{65536, 30000, {90000, 90000, 20000}, 2},
                          Case{1000000, 65536, {200000}, 0}}) {
        SCOPED_TRACE(c.threshold);
        std::vector<uint64_t> reads;
        ProgressStream stream(memoryWith(data), [&](uint64_t n) { reads.push_back(n); }, nullptr, c.threshold);
        EXPECT_EQ(readAll(stream, c.chunk, c.threshold == 0), data);  // raw reads are counted too
        // The read that found the end reported nothing.
        EXPECT_EQ(reads.size(), c.beforeClose);
        stream.close();  // reports what is left
        EXPECT_EQ(reads, c.reads);
    }

    std::vector<uint64_t> writes;
    auto sink = std::make_shared<MemoryStream>();
    ProgressStream writer(std::make_shared<WriteOnlyStream>(sink, 300), nullptr, [&](uint64_t n) { writes.push_back(n); }, 0);
    writeAll(writer, std::string(700, 'w'));
    writer.flush();
    EXPECT_EQ(writes, (std::vector<uint64_t>{300, 300, 100}));
    EXPECT_EQ(contents(*sink), std::string(700, 'w'));
}
