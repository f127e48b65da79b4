// Patches made by real tools (protoc, xz, gzip, python's zlib, openssl enc, python's cryptography; see
// patch_maker.py), rebuilt by the rebase and compared with cmp to the file that the maker placed by itself.

#include "corvath/vbi/rebase.h"

#include <gtest/gtest.h>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers' allocator keeps its own count (gcc ships no header declaring it).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#endif

#include <algorithm>
#include <fstream>
#include <memory>
#include <string>

#include "corvath/builtin_keys.h"
#include "corvath/nimbal/wire_format.h"
#include "corvath/test_support.h"
#include "quarnel/iomanager.h"
#include "quarnel/openssl_exception.h"
#include "quarnel/openssl_providers.h"
#include "quarnel/streams/file.h"
#include "quarnel/streams/null.h"
#include "quarnel/string.h"
#include "support/peer_process.h"

using namespace Corvath;
using Quarnel::FileStream;

namespace {

// The bytes the heap holds now.
size_t heapInUse() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return __sanitizer_get_current_allocated_bytes();
#else
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
#endif
}

// The keys patch_maker.py encrypts with.
std::string aesKey() {
    std::string key;
    for (int i = 0; i < 32; ++i) key += char(i);
    return key;
}
std::string blowfishKey() {
    std::string key;
    for (int i = 100; i < 156; ++i) key += char(i);
    return key;
}

class Rebase : public ::testing::Test {
public:
    static void SetUpTestSuite() {
        Quarnel::loadOpenSSLProviders();
        if (BuiltinKeys::get()->genericKey.empty())
            BuiltinKeys::set(std::string(56, '\x5A'), {});
        s_dir = new TestPeers::TempDir("patches");
        std::string output;
        ASSERT_EQ(TestPeers::runCommand({"python3", ULVO_SOURCE_DIR "/tests/corvath/nimbal/patch_maker.py",
                                         ULVO_SOURCE_DIR, s_dir->path(),
                                         Quarnel::hexstringFromData(BuiltinKeys::genericKey())},
                                        &output),
                  0)
            << output;
    }
    static void TearDownTestSuite() {
        delete s_dir;
        s_dir = nullptr;
    }

protected:
    static std::string file(const std::string& name) { return s_dir->file(name); }
    static bool exists(const std::string& path) { return std::ifstream(path).good(); }

    static Quarnel::Stream::ptr open(const std::string& path) {
        return std::make_shared<FileStream>(path, FileStream::READ, FileStream::OPEN_EXISTING);
    }
    // A fresh output file, or the one already there when `reuse` is set.
    Quarnel::Stream::ptr output(bool reuse = false) {
        return std::make_shared<FileStream>(file("out"), FileStream::READWRITE,
                                            reuse ? FileStream::OPEN_EXISTING : FileStream::CREATE_ALWAYS);
    }

    void rebaseCase(const std::string& name, const std::string& key = std::string(),
                    Quarnel::Stream::ptr base = nullptr, const VBI::CancelPredicate& cancelled = VBI::neverCancelled,
                    bool reuse = false) {
        if (!base && exists(file(name + ".base")))
            base = open(file(name + ".base"));
        VBI::rebase(base, open(file(name + ".patch")), output(reuse), key, cancelled);
    }

    // "ok", or the kind of failure and its description.
    std::string outcome(const std::string& name, const std::string& key = std::string(),
                        Quarnel::Stream::ptr base = nullptr) {
        try {
            rebaseCase(name, key, base);
            return "ok";
        } catch (const Nimbal::BadPatchFormat& e) {
            return "BadPatchFormat: " + e.description();
        } catch (const Nimbal::MissingKeyException& e) {
            return "MissingKeyException: " + e.description();
        } catch (const Nimbal::BadKeyException& e) {
            return "BadKeyException: " + e.description();
        } catch (const Nimbal::DecryptFailed& e) {
            return "DecryptFailed: " + e.description();
        } catch (const Nimbal::CorruptedChunk& e) {
            return "CorruptedChunk: " + e.description();
        } catch (const Quarnel::UnexpectedEofException&) {
            return "UnexpectedEof";
        } catch (const Quarnel::OpenSSLException&) {
            return "OpenSSLException";
        }
    }

    // Whether the output equals the expected file, as cmp sees it.
    std::string compareWithExpected(const std::string& name) {
        std::string report;
        int status = TestPeers::runCommand({"cmp", file("out"), file(name + ".expected")}, &report);
        return status == 0 ? "same" : report;
    }

    static TestPeers::TempDir* s_dir;
};

TestPeers::TempDir* Rebase::s_dir = nullptr;

}  // namespace

TEST_F(Rebase, RebuildsWhatTheToolsPatched) {
    const struct {
        const char* name;
        std::string key;
    } cases[] = {
        {"plain", ""},
        {"compressed-xz", ""},
        {"compressed-gzip", ""},
        {"compressed-deflate", ""},
        {"encrypted-riv", aesKey()},
        {"encrypted-aes", aesKey()},
        // Only the first 32 bytes make the AES key.
        {"encrypted-aes", aesKey() + "12345678"},
        {"encrypted-blowfish", blowfishKey()},
        // The shared key needs none of the caller's.
        {"encrypted-shared", ""},
        {"reference", ""},
        {"empty-toc", ""},
        {"empty-chunk-first", ""},
        {"sparse", ""},
        {"compression-nine", ""},
        {"ten-byte-varint", ""},
        {"no-file-size", ""},
        {"runs-out-of-order", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(outcome(c.name, c.key), "ok");
        EXPECT_EQ(compareWithExpected(c.name), "same");
    }
}

TEST_F(Rebase, DamagedPatchesFail) {
    const struct {
        const char* name;
        std::string key;
        const char* expected;
    } cases[] = {
        {"short-header", "", "BadPatchFormat: failed to read format header"},
        {"bad-product-and-magic", "", "BadPatchFormat: unknown product code"},
        {"bad-magic", "", "BadPatchFormat: unknown magic number"},
        {"crc-little-endian", "", "BadPatchFormat: CRC32 mismatch"},
        {"toc-cut", "", "BadPatchFormat: failed to read patch toc"},
        {"toc-garbage", "", "BadPatchFormat: bad toc format"},
        // A length no message can have is refused before anything is read or reserved for it.
        {"toc-length-huge", "", "BadPatchFormat: bad toc format"},
        {"no-terminator", "", "BadPatchFormat: failed to read trunk size"},
        {"varint-too-long", "", "BadPatchFormat: Too many bytes when decoding varint"},
        {"chunk-length-huge", "", "BadPatchFormat: bad compressed chunk format"},
        {"chunk-cut", "", "UnexpectedEof"},
        {"chunk-garbage", "", "BadPatchFormat: bad compressed chunk format"},
        {"payload-cut", "", "UnexpectedEof"},
        {"bzip2", "", "CorruptedChunk: no decoder for the chunk's compression"},
        {"zeroes-in-stream", "", "CorruptedChunk: no decoder for the chunk's compression"},
        {"xz-corrupt", "", "CorruptedChunk: lzma decompress failure"},
        {"gzip-corrupt", "", "CorruptedChunk: zlib decompress failure"},
        {"area-beyond-size", "", "BadPatchFormat: area beyond the file size"},
        {"zero-area-beyond-size", "", "BadPatchFormat: area beyond the file size"},
        // 20 MiB of zeros for an area of 10 bytes: refused without holding them.
        {"decodes-larger", "", "BadPatchFormat: chunk data larger than its areas"},
        {"area-beyond-data", "", "UnexpectedEof"},
        // Without a file size an area may reach as far as a stream position can, no further.
        {"area-beyond-largest-offset", "", "BadPatchFormat: area beyond the file size"},
        {"reference-without-base", "", "BadPatchFormat: try to reference an unexisting trunk"},
        {"gzip-in-toc", "", "BadPatchFormat: unknown compression in trailer"},
        {"blowfish-wrong-key", blowfishKey(), "DecryptFailed: Failed to decrypt - invalid key?"},
        {"encrypted-blowfish", std::string(56, 'k'), "CorruptedChunk: zlib decompress failure"},
        {"needs-key-blowfish", "", "MissingKeyException: Blowfish Chunk requires key"},
        {"needs-key-aes", "", "MissingKeyException: AES Chunk requires key"},
        {"needs-key-riv", "", "MissingKeyException: AES (RIV) Chunk requires key"},
        {"encrypted-aes", aesKey().substr(0, 31), "BadKeyException: Failed to decrypt - invalid key?"},
        {"encrypted-riv", aesKey().substr(0, 16), "OpenSSLException"},
        {"encrypted-riv", std::string(32, 'k'), "DecryptFailed: Failed to decrypt - invalid key?"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(outcome(c.name, c.key), c.expected);
    }
}

TEST_F(Rebase, BaseOffsetsBeyondAnyStreamPositionAreBadPatches) {
    for (const char* name :
         {"reference-at-2^63-1", "reference-at-2^63", "reference-at-2^64-1", "reference-reaching-2^63"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(outcome(name, "", open(file("reference.base"))),
                  "BadPatchFormat: reference beyond the largest offset");
    }
}

TEST_F(Rebase, DecodedDataIsPlacedWithoutBeingHeldWhole) {
    // 80 MiB of zeros from a payload of 12 KB, into an output that keeps nothing: the heap in use while
    // the output is written stays far below the data's size.
    class Discard : public Quarnel::Stream {
    public:
        explicit Discard(size_t baseline) : m_baseline(baseline) {}
        bool supportsWrite() override { return true; }
        bool supportsSeek() override { return true; }
        bool supportsSize() override { return true; }
        bool supportsTruncate() override { return true; }
        using Quarnel::Stream::write;
        size_t write(const void*, size_t length) override {
            m_peak = std::max(m_peak, heapInUse() - std::min(heapInUse(), m_baseline));
            m_position += static_cast<long long>(length);
            m_size = std::max(m_size, m_position);
            return length;
        }
        long long seek(long long offset, Anchor anchor) override {
            return m_position = anchor == BEGIN ? offset : anchor == CURRENT ? m_position + offset : m_size + offset;
        }
        long long size() override { return m_size; }
        void truncate(long long size) override { m_size = size; }
        size_t peak() const { return m_peak; }

    private:
        size_t m_baseline;
        size_t m_peak = 0;
        long long m_position = 0;
        long long m_size = 0;
    };
    auto out = std::make_shared<Discard>(heapInUse());
    VBI::rebase(nullptr, open(file("expands-to-80mib.patch")), out, "");
    EXPECT_EQ(out->size(), 80 << 20);
    EXPECT_LT(out->peak(), size_t(8) << 20);

    // Held whole, as the reader's memory-stream form does, it is refused.
    Nimbal::WirePatchReader reader(open(file("expands-to-80mib.patch")), "");
    const nimbal::FilePatchTrailer trailer = reader.readHeader();
    nimbal::CompressedChunk chunk;
    Quarnel::Stream::ptr data;
    try {
        reader.readChunk(trailer.encryption(), chunk, data);
        ADD_FAILURE() << "held whole";
    } catch (const Nimbal::BadPatchFormat& e) {
        EXPECT_EQ(e.description(), "chunk data too large to hold");
    }
}

TEST_F(Rebase, RunsOnSchedulerThreads) {
    // As the storage adapter runs it: copies overlap in fibers and sector streams decipher in parallel.
    Quarnel::IOManager scheduler(4);
    for (const char* name : {"encrypted-aes", "reference", "compressed-xz"}) {
        SCOPED_TRACE(name);
        std::string result;
        CorvathTest::runOn(scheduler, [&] { result = outcome(name, aesKey()); });
        EXPECT_EQ(result, "ok");
        EXPECT_EQ(compareWithExpected(name), "same");
    }
}

TEST_F(Rebase, OutputEndsAtTheRecordedSize) {
    // A reused output that held a longer file keeps no stale tail.
    TestPeers::writeFile(file("out"), std::string(200000, 'x'));
    rebaseCase("plain", "", nullptr, VBI::neverCancelled, true);
    EXPECT_EQ(compareWithExpected("plain"), "same");

    // Without a recorded size nothing is cut or added: the runs' bytes replace what was there.
    const std::string before(10000, 'x');
    TestPeers::writeFile(file("out"), before);
    rebaseCase("empty-toc", "", nullptr, VBI::neverCancelled, true);
    EXPECT_TRUE(TestPeers::readFile(file("out")) == before);

    TestPeers::writeFile(file("out"), before);
    rebaseCase("no-file-size", "", nullptr, VBI::neverCancelled, true);
    const std::string runs = TestPeers::readFile(file("no-file-size.expected"));
    std::string expected = before;
    for (auto [at, size] : {std::pair<size_t, size_t>{0, 3000}, {6000, 2000}})
        expected.replace(at, size, runs.substr(at, size));
    EXPECT_TRUE(TestPeers::readFile(file("out")) == expected);
}

TEST_F(Rebase, CancelledAfterAWholeChunk) {
    int asked = 0;
    EXPECT_THROW(rebaseCase("reference", "", nullptr, [&] { return ++asked == 1; }),
                 Quarnel::OperationAbortedException);
    EXPECT_EQ(asked, 1);
    // The first chunk's runs are in place: base bytes 120-619 at 0, 620-919 at 1000.
    const std::string base = TestPeers::readFile(file("reference.base"));
    const std::string out = TestPeers::readFile(file("out"));
    ASSERT_EQ(out.size(), 1300u);
    EXPECT_EQ(out.substr(0, 500), base.substr(120, 500));
    EXPECT_EQ(out.substr(1000, 300), base.substr(620, 300));
}

TEST_F(Rebase, NullBaseHasNothingToReference) {
    EXPECT_EQ(outcome("reference", "", Quarnel::NullStream::get()), "UnexpectedEof");
}

TEST(WirePatchReader, ChunkThatDecodesToNothingIsNotTheEnd) {
    TestPeers::TempDir dir("patches");
    ASSERT_EQ(TestPeers::runCommand({"python3", ULVO_SOURCE_DIR "/tests/corvath/nimbal/patch_maker.py",
                                     ULVO_SOURCE_DIR, dir.path(), std::string(112, '0')}),
              0);
    auto patch = std::make_shared<FileStream>(dir.file("empty-chunk-first.patch"), FileStream::READ,
                                              FileStream::OPEN_EXISTING);
    Nimbal::WirePatchReader reader(patch, "");
    nimbal::FilePatchTrailer trailer = reader.readHeader();
    EXPECT_EQ(trailer.encryption(), nimbal::ENCRYPT_NONE);
    nimbal::CompressedChunk chunk;
    Quarnel::Stream::ptr data;
    EXPECT_EQ(reader.readChunk(trailer.encryption(), chunk, data), std::optional<uint64_t>(0));
    EXPECT_EQ(chunk.compression(), nimbal::COMPRESS_LZMA);
    EXPECT_EQ(reader.readChunk(trailer.encryption(), chunk, data), std::optional<uint64_t>(1000));
    EXPECT_EQ(data->size(), 1000);
    EXPECT_EQ(data->seek(0, Quarnel::Stream::CURRENT), 1000);
    Quarnel::Stream::ptr untouched = data;
    EXPECT_EQ(reader.readChunk(trailer.encryption(), chunk, data), std::nullopt);
    EXPECT_EQ(data, untouched);

    // Without an encryption field the table of contents means the shared key.
    Nimbal::WirePatchReader shared(
        std::make_shared<FileStream>(dir.file("encrypted-shared.patch"), FileStream::READ, FileStream::OPEN_EXISTING),
        "");
    EXPECT_EQ(shared.readHeader().encryption(), nimbal::ENCRYPT_ULVO_SHARED);
}
