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

// xz data whose stream flags name check type `id`, made from python's output with check `base` (of the
// same check size, so that the blocks and the index stay valid) by rewriting the flags and their CRC-32s
// in the stream header and footer.
std::string withCheckType(const std::string& data, int base, int id) {
    const std::string script =
        "import lzma, struct, zlib\n"
        "x = bytearray(lzma.compress(open('in', 'rb').read(), check=" + std::to_string(base) + "))\n"
        "x[7] = x[-3] = " + std::to_string(id) + "\n"
        "x[8:12] = struct.pack('<I', zlib.crc32(bytes(x[6:8])))\n"
        "x[-12:-8] = struct.pack('<I', zlib.crc32(bytes(x[-8:-2])))\n"
        "open('out', 'wb').write(bytes(x))\n";
    TestPeers::TempDir dir("lzma");
    TestPeers::writeFile(dir.file("in"), data);
    TestPeers::writeFile(dir.file("craft.py"), script);
    EXPECT_EQ(TestPeers::runCommand({"sh", "-c", "cd " + dir.path() + " && python3 craft.py"}), 0);
    return TestPeers::readFile(dir.file("out"));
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
    // A read into a fresh buffer takes room from the stream, not 2 x the request of its own each time.
    LZMAStream few(std::make_shared<ShortReadStream>(memoryWith(xa), 5));
    Buffer fresh;
    ASSERT_GT(few.read(fresh, 65536), 0u);
    EXPECT_EQ(fresh.writeAvailable(), 0u);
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

TEST(LZMAStream, RefusesAnIntegrityCheckItCannotVerify) {
    const std::string data = sampleData(100000);
    struct Case {
        int base, id;
    } cases[] = {{LZMA_CHECK_CRC32, 2}, {LZMA_CHECK_CRC32, 3}, {LZMA_CHECK_CRC64, 5}, {LZMA_CHECK_SHA256, 11}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        ASSERT_FALSE(lzma_check_is_supported(static_cast<lzma_check>(c.id)));
        const std::string crafted = withCheckType(data, c.base, c.id);
        // xz itself decodes it but warns that nothing was verified (status 2): only the check type is odd.
        std::string decoded;
        EXPECT_EQ(tool("xz -dc in > out 2>/dev/null", crafted, &decoded), 2);
        EXPECT_TRUE(decoded == data);
        EXPECT_EQ(decodeError(crafted), LZMA_UNSUPPORTED_CHECK);
        // Also as the second of two streams; and the refusal holds for later reads and for close.
        LZMAStream stream(memoryWith(xz("checked") + crafted));
        Buffer first;
        while (first.readAvailable() < 7) ASSERT_GT(stream.read(first, 7 - first.readAvailable()), 0u);
        EXPECT_EQ(first.toString(), "checked");
        for (int attempt = 0; attempt < 2; ++attempt) {
            try {
                Buffer buffer;
                stream.read(buffer, 1000);
                ADD_FAILURE() << "no exception";
            } catch (const LZMAException& e) {
                EXPECT_EQ(e.result(), LZMA_UNSUPPORTED_CHECK);
            }
        }
        EXPECT_THROW(stream.close(), LZMAException);
    }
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
