/*
 * Tests EFSStream, which exports an encrypted file in its raw form when reading (second argument
 * true) and imports such a raw form into a new file when writing (false). Here a file counts as
 * encrypted when it carries the Platform::ENCRYPTED_FILE_MARKER extended attribute. The fixture
 * writes a source file, sets the marker and another user attribute, and exports it once into raw.
 * The tests then rebuild files from raw, and cover cancelled imports, import and export failures,
 * and seeking within an export.
 */
#include "quarnel/streams/efs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <cerrno>
#include <functional>
#include <string>

#include "platform/error.h"
#include "quarnel/exception.h"
#include "support/peer_process.h"
#include "tests/quarnel/streams/stream_helpers.h"

using namespace Quarnel;
using namespace CodecTest;

namespace {

// Widens each byte on its own, so this is only correct for ASCII paths such as those of the
// temporary folder.
std::wstring wide(const std::string& path) { return std::wstring(path.begin(), path.end()); }

bool exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

std::string marker(const std::string& path) {
    char value[16];
    ssize_t n = getxattr(path.c_str(), Platform::ENCRYPTED_FILE_MARKER, value, sizeof(value));
    return n < 0 ? "<none>" : std::string(value, n);
}

std::string listing(const TestPeers::TempDir& dir) {
    std::string out;
    // -A also lists hidden entries, so a leftover temporary file would show up.
    TestPeers::runCommand({"ls", "-A", dir.path()}, &out);
    return out;
}

struct EFSStreamTest : ::testing::Test {
    void SetUp() override {
        TestPeers::writeFile(source, contents);
        // Only ENOTSUP skips the test; any other failure shows up in the assertion that follows.
        if (setxattr(source.c_str(), "user.probe", "1", 1, 0) != 0 && errno == ENOTSUP)
            GTEST_SKIP() << "the temporary folder's file system keeps no user attributes";
        ASSERT_EQ(removexattr(source.c_str(), "user.probe"), 0);
        ASSERT_EQ(setxattr(source.c_str(), Platform::ENCRYPTED_FILE_MARKER, "1", 1, 0), 0);
        // A second user attribute travels with the marker, so the raw form carries more than the
        // marker.
        ASSERT_EQ(setxattr(source.c_str(), "user.note", "kept", 4, 0), 0);
        EFSStream reader(wide(source).c_str(), true);
        raw = readAll(reader, 100000);
    }

    TestPeers::TempDir dir{"efs-stream"};
    const std::string source = dir.file("source");
    const std::string target = dir.file("target");
    // 3 * 65536 + 1234 = 197842 bytes, which is more than three 64 KiB chunks.
    const std::string contents = sampleData(3 * 65536 + 1234);
    std::string raw;
};

}  // namespace

TEST_F(EFSStreamTest, RawDataWrittenInChunksOfAnySizeMakesAnIdenticalFile) {
    ASSERT_GT(raw.size(), contents.size());
    // The raw form begins with other data and ends with the file's bytes.
    EXPECT_TRUE(raw.substr(raw.size() - contents.size()) == contents);
    for (const std::vector<size_t>& sizes :
         {std::vector<size_t>{1, 7, 65536 + 3, 100000}, std::vector<size_t>{raw.size()}, std::vector<size_t>{4096}}) {
        EFSStream writer(wide(target).c_str(), false);
        EXPECT_FALSE(writer.supportsRead());
        Buffer empty;
        EXPECT_EQ(writer.write(empty, 0), 0u);
        writeAll(writer, raw, sizes);
        // The import creates nothing at the target until close.
        EXPECT_FALSE(exists(target));  // completed only by close
        writer.close();
        writer.close();  // the second does nothing
        EXPECT_TRUE(TestPeers::readFile(target) == contents);
        // The marker is set again on the imported file.
        EXPECT_EQ(marker(target), "1");
        EFSStream again(wide(target).c_str(), true);
        EXPECT_TRUE(readAll(again, 5000) == raw);
        ASSERT_EQ(unlink(target.c_str()), 0);
    }
}

TEST_F(EFSStreamTest, AnImportThatIsNeverClosedIsCancelled) {
    {
        EFSStream writer(wide(target).c_str(), false);
        // The writer is destroyed without close, which must cancel the import.
        writeAll(writer, raw.substr(0, 100000), {30000});
    }
    EXPECT_FALSE(exists(target));
    EXPECT_EQ(listing(dir), "source\n");  // no temporary file left either
}

TEST_F(EFSStreamTest, ImportFailuresReachTheWriter) {
    EFSStream writer(wide(target).c_str(), false);
    // Text that is no raw form is accepted by write. Its rejection is reported by close.
    writeAll(writer, "this is no raw form");
    try {
        writer.close();
        ADD_FAILURE() << "no exception";
    } catch (const NativeException& e) {
        EXPECT_EQ(*boost::get_error_info<errinfo_lasterror>(e), ERROR_INVALID_DATA);
        EXPECT_STREQ(*boost::get_error_info<boost::errinfo_api_function>(e), "WriteEncryptedFileRaw");
    }
    EXPECT_FALSE(exists(target));
    // The failed import stays failed.
    EXPECT_THROW(writer.write("more", 4), NativeException);
    EXPECT_THROW(EFSStream(wide(dir.file("missing")).c_str(), true), FileNotFoundException);
    // A missing parent folder fails when the stream is opened.
    EXPECT_THROW(EFSStream(wide(dir.file("no/such/folder/file")).c_str(), false), NativeException);
}

TEST_F(EFSStreamTest, ExportReadsToTheEndAndSeeks) {
    EFSStream reader(wide(source).c_str(), true);
    EXPECT_TRUE(reader.supportsSeek());
    EXPECT_TRUE(readAll(reader, 65536) == raw);
    Buffer buffer;
    // At the end of the export, a read returns 0 bytes and does not throw.
    EXPECT_EQ(reader.read(buffer, 10), 0u);

    // Backward: the export starts again and skips to the target.
    EXPECT_EQ(reader.seek(100), 100);
    EXPECT_TRUE(readAll(reader, 333) == raw.substr(100));
    EXPECT_EQ(reader.seek(70000), 70000);
    EXPECT_EQ(reader.read(buffer, 10), 10u);
    EXPECT_EQ(buffer.toString(), raw.substr(70000, 10));
    // 70000 + 10 bytes read - 5 = 70005.
    EXPECT_EQ(reader.seek(-5, Stream::CURRENT), 70005);
    EXPECT_EQ(reader.seek(100000, Stream::CURRENT), 170005);
    EXPECT_TRUE(readAll(reader, 65536) == raw.substr(170005));
    // Beyond the end it stops at the end.
    EXPECT_EQ(reader.seek(1), 1);
    // A target beyond the size is clamped to the size, here 197842 plus the raw header.
    EXPECT_EQ(reader.seek(static_cast<long long>(raw.size()) + 500), static_cast<long long>(raw.size()));
    // The export has no known end to seek from, and negative positions are refused.
    EXPECT_THROW(reader.seek(0, Stream::END), std::invalid_argument);
    EXPECT_THROW(reader.seek(-1), std::invalid_argument);
    reader.close();
}

TEST(EFSStream, AFailedExportFailsEveryLaterReadAgain) {
    // The process's own memory reads fail at offset 0 (nothing is mapped there): the export hands out its
    // header, then the system call fails.
    EFSStream reader(L"/proc/self/mem", true);
    Buffer buffer;
    ASSERT_GT(reader.read(buffer, 65536), 0u);
    // Returns the error code carried by the exception, or 0 when the transfer does not throw.
    auto failure = [&](const char* step, const std::function<void()>& transfer) {
        SCOPED_TRACE(step);
        try {
            transfer();
            ADD_FAILURE() << "no exception";
        } catch (const NativeException& e) {
            EXPECT_STREQ(*boost::get_error_info<boost::errinfo_api_function>(e), "ReadEncryptedFileRaw");
            return *boost::get_error_info<errinfo_lasterror>(e);
        }
        return DWORD(0);
    };
    const DWORD error = failure("the read that meets it", [&] { reader.read(buffer, 65536); });
    EXPECT_NE(error, DWORD(0));
    for (int attempt = 0; attempt < 2; ++attempt)
        EXPECT_EQ(failure("a later read", [&] { reader.read(buffer, 65536); }), error);
    // A forward seek reads through the export, so it meets the same stored failure.
    EXPECT_EQ(failure("a forward seek", [&] { reader.seek(100000); }), error);
    // A backward seek starts the export over, which fails the same way.
    EXPECT_EQ(reader.seek(0), 0);
    Buffer again;
    EXPECT_GT(reader.read(again, 65536), 0u);
    EXPECT_EQ(failure("the restarted export", [&] { reader.read(again, 65536); }), error);
    reader.close();
}
