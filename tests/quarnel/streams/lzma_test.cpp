#include "quarnel/streams/lzma.h"

#include <gtest/gtest.h>

#include <string>

#include "quarnel/streams/memory.h"
#include "support/peer_process.h"
#include "tests/quarnel/streams/stream_helpers.h"

using namespace Quarnel;
using namespace CodecTest;

namespace {

// Runs a shell command over `data` as the file "in"; *out gets the file "out".
int tool(const std::string& command, const std::string& data, std::string* out = nullptr) {
    TestPeers::TempDir dir("lzma");
    TestPeers::writeFile(dir.file("in"), data);
    int status = TestPeers::runCommand({"sh", "-c", "cd " + dir.path() + " && " + command});
    if (out) *out = TestPeers::readFile(dir.file("out"));
    return status;
}

std::string xz(const std::string& data) {
    std::string out;
    EXPECT_EQ(tool("xz -c in > out", data, &out), 0);
    return out;
}

std::string decode(const std::string& compressed, size_t chunk = 65536) {
    LZMAStream stream(memoryWith(compressed));
    return readAll(stream, chunk);
}

int decodeError(const std::string& compressed) {
    try {
        decode(compressed);
    } catch (const LZMAException& e) {
        return e.result();
    }
    return -1;
}

}  // namespace

TEST(LZMAStream, DecodesWhatXzMakes) {
    const std::string a = sampleData(500000), b = sampleData(123457, 9);
    const std::string xa = xz(a), xb = xz(b);
    for (size_t chunk : {size_t(1), size_t(1000), size_t(65536)}) {
        SCOPED_TRACE(chunk);
        EXPECT_EQ(decode(xa, chunk), a);
        // Two xz streams back to back (cat a.xz b.xz) read as one content.
        EXPECT_EQ(decode(xa + xb, chunk), a + b);
    }
    EXPECT_EQ(decode(xz("")), "");
    LZMAStream slow(std::make_shared<ShortReadStream>(memoryWith(xa + xb), 5));
    EXPECT_EQ(readAll(slow, 7000), a + b);
}

TEST(LZMAStream, DamagedInputFailsWithItsOwnError) {
    const std::string data = sampleData(200000);
    const std::string x = xz(data);
    std::string flipped = x;
    flipped[x.size() / 2] ^= 0x10;
    std::string gz;
    ASSERT_EQ(tool("gzip -c in > out", data, &gz), 0);

    EXPECT_EQ(decodeError(x.substr(0, x.size() / 2)), LZMA_BUF_ERROR);  // truncated inside a block
    EXPECT_EQ(decodeError(x.substr(0, x.size() - 1)), LZMA_BUF_ERROR);  // inside the footer
    EXPECT_EQ(decodeError(""), LZMA_BUF_ERROR);
    EXPECT_THROW(decode(flipped), CorruptedLZMAStreamException);
    EXPECT_THROW(decode(gz), UnknownLZMAFormatException);
    EXPECT_THROW(decode(x + x.substr(0, 100)), LZMAException);
}

TEST(LZMAStream, CloseReportsAnUnfinishedDecode) {
    const std::string data = sampleData(300000);
    const std::string x = xz(data);
    {
        LZMAStream stream(memoryWith(x));
        Buffer buffer;
        ASSERT_GT(stream.read(buffer, 1000), 0u);
        try {
            stream.close();
            ADD_FAILURE() << "no exception";
        } catch (const LZMAException& e) {
            EXPECT_EQ(e.result(), LZMA_BUF_ERROR);
        }
    }
    LZMAStream stream(memoryWith(x));
    EXPECT_EQ(readAll(stream), data);
    EXPECT_NO_THROW(stream.close());
}

TEST(LZMAStream, CompressesForXz) {
    const std::string data = sampleData(700000);
    auto sink = std::make_shared<MemoryStream>();
    auto writeOnly = std::make_shared<WriteOnlyStream>(sink, 1000);  // a parent that takes little at a time
    LZMAStream stream(writeOnly);
    writeAll(stream, data, {1, 65536, 300000});
    stream.flush();
    stream.close();
    EXPECT_EQ(writeOnly->closes.size(), 1u);

    std::string out, listing;
    EXPECT_EQ(tool("xz -t in && xz -dc in > out", contents(*sink), &out), 0);
    EXPECT_EQ(out, data);
    EXPECT_EQ(tool("xz --robot -lvv in > out", contents(*sink), &listing), 0);
    EXPECT_NE(listing.find("CRC64"), std::string::npos) << listing;
    EXPECT_NE(listing.find("--x86 --lzma2="), std::string::npos) << listing;
    // And we read back what we wrote.
    EXPECT_EQ(decode(contents(*sink)), data);
}
