/*
 * Checks the raw backup form of encrypted files: a raw read hands a file's bytes and user
 * attributes to a callback, and a raw write rebuilds a file from the bytes a callback supplies.
 * exportRaw collects every piece into one string; importRaw feeds a string back in pieces whose
 * sizes vary, and can fail on purpose partway through. Each raw session opens a context, does one
 * read or write through it, then closes it. The tests check that contents, user attributes and the
 * encrypted marker survive a round trip, that a failed or cancelled import leaves no file, and
 * that data not in the raw form is refused.
 */
#include "platform/efs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform/error.h"
#include "support/peer_process.h"

namespace {

// Returned by either callback to stop a transfer early; the raw calls hand it back unchanged.
constexpr DWORD CANCELLED = ERROR_CANCELLED;

// Widens each byte to a wide character, which leaves the ASCII temporary paths used here
// unchanged.
std::wstring wide(const std::string& path) { return std::wstring(path.begin(), path.end()); }

std::string attribute(const std::string& path, const char* name) {
    char value[256];
    ssize_t n = getxattr(path.c_str(), name, value, sizeof(value));
    return n < 0 ? std::string("<none>") : std::string(value, n);
}

bool exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

struct Export {
    std::string data;
    size_t calls = 0;
    // The largest size_t means never stop.
    size_t stopAfter = ~size_t(0);
};

DWORD exportCallback(PBYTE data, PVOID context, ULONG length) {
    auto* out = static_cast<Export*>(context);
    // With stopAfter 2, the third call returns CANCELLED without appending anything.
    if (++out->calls > out->stopAfter) return CANCELLED;
    out->data.append(reinterpret_cast<char*>(data), length);
    return ERROR_SUCCESS;
}

// Offers the raw bytes in pieces whose sizes cycle through `sizes`; fails with `failWith` once `failAt`
// bytes have gone.
struct Import {
    std::string data;
    // Piece sizes cycle 1, 7, 65536, 3000, so the import sees tiny, large and odd-sized pieces in
    // turn.
    std::vector<size_t> sizes{1, 7, 65536, 3000};
    size_t pos = 0;
    size_t turn = 0;
    size_t failAt = ~size_t(0);
    DWORD failWith = CANCELLED;
};

DWORD importCallback(PBYTE data, PVOID context, PULONG length) {
    auto* in = static_cast<Import*>(context);
    // Once pos reaches failAt, every later call returns failWith.
    if (in->pos >= in->failAt) return in->failWith;
    // The smallest of the room offered, the bytes left and the current cycle size; the first call
    // gives 1 byte, the second 7, and once the data is used up it gives 0.
    size_t n = std::min({static_cast<size_t>(*length), in->data.size() - in->pos, in->sizes[in->turn++ % in->sizes.size()]});
    // Cut so the bytes handed over stop exactly at failAt, e.g. at byte 70000.
    n = std::min(n, in->failAt - in->pos);
    std::copy_n(in->data.data() + in->pos, n, data);
    in->pos += n;
    *length = static_cast<ULONG>(n);
    return ERROR_SUCCESS;
}

std::string exportRaw(const std::string& path) {
    PVOID context = nullptr;
    EXPECT_EQ(OpenEncryptedFileRawW(wide(path).c_str(), 0, &context), ERROR_SUCCESS);
    Export out;
    EXPECT_EQ(ReadEncryptedFileRaw(exportCallback, &out, context), ERROR_SUCCESS);
    CloseEncryptedFileRaw(context);
    return out.data;
}

// An open failure is returned without writing; otherwise the context is closed whatever the write
// returned.
DWORD importRaw(const std::string& path, Import& in, ULONG flags = CREATE_FOR_IMPORT) {
    PVOID context = nullptr;
    DWORD result = OpenEncryptedFileRawW(wide(path).c_str(), flags, &context);
    if (result != ERROR_SUCCESS) return result;
    result = WriteEncryptedFileRaw(importCallback, &in, context);
    CloseEncryptedFileRaw(context);
    return result;
}

std::string pattern(size_t size) {
    std::string s(size, '\0');
    // (i * 131) alone repeats every 256 bytes; adding i / 977 breaks that cycle, so a shifted or
    // dropped piece changes the content.
    for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 131 + i / 977) & 0xFF);
    return s;
}

// Encrypted files carry their marker as a user extended attribute; a file system without them (tmpfs on
// older kernels) cannot hold one.
class EncryptedFileRaw : public ::testing::Test {
protected:
    void SetUp() override {
        TestPeers::TempDir probe("efs-probe");
        TestPeers::writeFile(probe.file("f"), "");
        // The test is skipped only when the attribute is refused with ENOTSUP; any other outcome
        // lets it run.
        if (setxattr(probe.file("f").c_str(), "user.probe", "1", 1, 0) != 0 && errno == ENOTSUP)
            GTEST_SKIP() << "the temporary folder's file system keeps no user attributes";
    }
};

}  // namespace

TEST_F(EncryptedFileRaw, ExportThenImportGivesAnIdenticalFileWithItsMarker) {
    TestPeers::TempDir dir("efs");
    // Includes an empty file and one larger than the 65536-byte piece size.
    for (size_t size : {size_t(0), size_t(1), size_t(65536), size_t(200001)}) {
        SCOPED_TRACE(size);
        std::string source = dir.file("source"), copy = dir.file("copy");
        std::string contents = pattern(size);
        TestPeers::writeFile(source, contents);
        // A second user attribute shows that attributes other than the marker are carried across
        // too.
        ASSERT_EQ(setxattr(source.c_str(), "user.origin", "backup", 6, 0), 0);
        ASSERT_EQ(setxattr(source.c_str(), Platform::ENCRYPTED_FILE_MARKER, "1", 1, 0), 0);

        Import in;
        in.data = exportRaw(source);
        ASSERT_EQ(importRaw(copy, in), ERROR_SUCCESS);
        EXPECT_EQ(TestPeers::readFile(copy), contents);
        EXPECT_EQ(attribute(copy, Platform::ENCRYPTED_FILE_MARKER), "1");
        EXPECT_EQ(attribute(copy, "user.origin"), "backup");
        // A raw read of the copy hands out the same raw form again.
        EXPECT_EQ(exportRaw(copy), in.data);
        struct stat st;
        ASSERT_EQ(stat(copy.c_str(), &st), 0);
        // The rebuilt file has mode 0600.
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
}

TEST_F(EncryptedFileRaw, ImportOfAPlainFileMarksItEncrypted) {
    TestPeers::TempDir dir("efs");
    TestPeers::writeFile(dir.file("plain"), "text");
    Import in;
    in.data = exportRaw(dir.file("plain"));
    ASSERT_EQ(importRaw(dir.file("copy"), in), ERROR_SUCCESS);
    EXPECT_EQ(attribute(dir.file("copy"), Platform::ENCRYPTED_FILE_MARKER), "1");
    EXPECT_EQ(TestPeers::readFile(dir.file("copy")), "text");
}

TEST_F(EncryptedFileRaw, ImportReplacesAnExistingFile) {
    TestPeers::TempDir dir("efs");
    TestPeers::writeFile(dir.file("a"), "new contents");
    // The old contents are longer, so leftover bytes after the new ones would show.
    TestPeers::writeFile(dir.file("b"), "old contents that are longer");
    Import in;
    in.data = exportRaw(dir.file("a"));
    ASSERT_EQ(importRaw(dir.file("b"), in), ERROR_SUCCESS);
    EXPECT_EQ(TestPeers::readFile(dir.file("b")), "new contents");
}

TEST_F(EncryptedFileRaw, CancelledOrFailedImportLeavesNothingBehind) {
    TestPeers::TempDir dir("efs");
    TestPeers::writeFile(dir.file("source"), pattern(150000));
    std::string raw = exportRaw(dir.file("source"));
    // Both a cancel and a failure such as ERROR_DISK_FULL must be returned unchanged, and clean-up
    // must follow either.
    for (DWORD code : {CANCELLED, DWORD(ERROR_DISK_FULL)}) {
        Import in;
        in.data = raw;
        // Fails 70000 bytes in, partway through the 150000-byte file.
        in.failAt = 70000;
        in.failWith = code;
        EXPECT_EQ(importRaw(dir.file("copy"), in), code);
        EXPECT_FALSE(exists(dir.file("copy")));
        // Only the source is left: no temporary file either.
        std::string listing;
        TestPeers::runCommand({"ls", "-A", dir.path()}, &listing);
        EXPECT_EQ(listing, "source\n");
    }
}

TEST_F(EncryptedFileRaw, CancelledExportReturnsTheCallbackResult) {
    TestPeers::TempDir dir("efs");
    TestPeers::writeFile(dir.file("source"), pattern(300000));
    PVOID context = nullptr;
    ASSERT_EQ(OpenEncryptedFileRawW(wide(dir.file("source")).c_str(), 0, &context), ERROR_SUCCESS);
    Export out;
    out.stopAfter = 2;
    EXPECT_EQ(ReadEncryptedFileRaw(exportCallback, &out, context), CANCELLED);
    // The same context can export again from the start.
    Export again;
    EXPECT_EQ(ReadEncryptedFileRaw(exportCallback, &again, context), ERROR_SUCCESS);
    CloseEncryptedFileRaw(context);
    EXPECT_EQ(again.data, exportRaw(dir.file("source")));
    // The file's bytes form the tail of the raw form, after whatever comes before them.
    EXPECT_EQ(again.data.substr(again.data.size() - 300000), pattern(300000));
}

TEST_F(EncryptedFileRaw, RawDataThatIsNotARawFormIsRefused) {
    TestPeers::TempDir dir("efs");
    TestPeers::writeFile(dir.file("source"), "abc");
    std::string raw = exportRaw(dir.file("source"));
    struct Case {
        const char* name;
        std::string data;
    };
    // A raw form declaring an attribute outside the user namespace must be refused.
    std::string badName = std::string("EFSRAW01") + std::string("\0\0\0\0\1\0\0\0", 8) + std::string("\x0c\0", 2) +
                          "trusted.evil" + std::string("\0\0\0\0", 4);
    std::string hugeCount = std::string("EFSRAW01") + std::string("\0\0\0\0\xff\xff\xff\x7f", 8);
    for (const Case& c : {Case{"empty", ""}, Case{"wrong magic", "EFSRAW02" + raw.substr(8)},
                          Case{"cut header", raw.substr(0, 10)}, Case{"system attribute", badName},
                          Case{"huge attribute count", hugeCount}}) {
        SCOPED_TRACE(c.name);
        Import in;
        in.data = c.data;
        // Every malformed case fails with ERROR_INVALID_DATA and leaves no file.
        EXPECT_EQ(importRaw(dir.file("copy"), in), ERROR_INVALID_DATA);
        EXPECT_FALSE(exists(dir.file("copy")));
    }
}

TEST_F(EncryptedFileRaw, FoldersAndOpenErrors) {
    TestPeers::TempDir dir("efs");
    ASSERT_EQ(mkdir(dir.file("folder").c_str(), 0700), 0);
    ASSERT_EQ(setxattr(dir.file("folder").c_str(), "user.tag", "x", 1, 0), 0);
    Import in;
    in.data = exportRaw(dir.file("folder"));
    // A folder is imported only with CREATE_FOR_DIR added to the flags.
    ASSERT_EQ(importRaw(dir.file("folder2"), in, CREATE_FOR_IMPORT | CREATE_FOR_DIR), ERROR_SUCCESS);
    EXPECT_EQ(attribute(dir.file("folder2"), Platform::ENCRYPTED_FILE_MARKER), "1");
    EXPECT_EQ(attribute(dir.file("folder2"), "user.tag"), "x");

    // Preset to non-null to show that a failed open resets the context to null.
    PVOID context = reinterpret_cast<PVOID>(1);
    EXPECT_EQ(OpenEncryptedFileRawW(wide(dir.file("missing")).c_str(), 0, &context), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(context, nullptr);
    EXPECT_EQ(OpenEncryptedFileRawW(wide(dir.file("no/such/file")).c_str(), CREATE_FOR_IMPORT, &context),
              ERROR_PATH_NOT_FOUND);
    // Importing onto a path that is an existing folder is refused with ERROR_ACCESS_DENIED.
    EXPECT_EQ(OpenEncryptedFileRawW(wide(dir.file("folder")).c_str(), CREATE_FOR_IMPORT, &context),
              ERROR_ACCESS_DENIED);
    EXPECT_EQ(OpenEncryptedFileRawW(nullptr, 0, &context), ERROR_INVALID_PARAMETER);
}
