// Resource modules built by windres and read back: strings in UTF-16 with buffers counted as Windows
// counts them, typed and named resources, languages, and damaged images that must fail cleanly.
#include "platform/resource.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/module.h"
#include "support/peer_process.h"
#include "support/resource_module.h"

namespace {

// U+1F600 is one wchar_t here and a surrogate pair (two units) in the module.
const char* const kScript = R"(
LANGUAGE 0x11, 0x01
STRINGTABLE
BEGIN
    1 "one"
    15 "end of the first block"
    16 "日本語"
    40 "a😀b"
    41 "😀😀"
END
BLOB X509 "blob.bin"
LANGUAGE 0x09, 0x01
7 RCDATA { "english" }
LANGUAGE 0x11, 0x01
7 RCDATA { "japanese" }
)";

// Fixture shared by the resource tests: the module is built once per suite from kScript and a
// 5000-byte blob, then each test maps it afresh as a data file and frees it afterwards.
class ResourceModuleTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new TestPeers::TempDir("resource-test");
        // The blob holds 5000 bytes so the size checks below can compare against that exact count.
        std::string blob(5000, '\0');
        // Because 31 is odd, i * 31 + 7 runs through all 256 byte values every 256 bytes (i = 0
        // gives 7, i = 9 gives 286, stored as 30), so the blob contains zeros and any byte a
        // reader might stop on.
        for (size_t i = 0; i < blob.size(); ++i)
            blob[i] = static_cast<char>(i * 31 + 7);
        TestPeers::writeFile(dir_->file("blob.bin"), blob);
        // An empty path is treated as a failed build, and SetUp asserts on it so every test fails
        // clearly instead of loading nothing.
        path_ = new std::string(TestPeers::buildResourceModule(dir_->path(), kScript));
    }
    static void TearDownTestSuite() {
        // Freed in the reverse order of creation.
        delete path_;
        delete dir_;
    }

    void SetUp() override {
        // An ASSERT in SetUp skips the test body, so no test runs against a module that does not
        // exist.
        ASSERT_FALSE(path_->empty());
        // As a data file only the resources are mapped, so nothing in the image is run.
        module_ = LoadLibraryExW(wide(*path_).c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
        ASSERT_NE(module_, nullptr) << GetLastError();
    }
    void TearDown() override {
        // module_ stays null when SetUp's assertions failed, and then there is nothing to free.
        if (module_) {
            EXPECT_TRUE(FreeLibrary(module_));
        }
    }

    // Widens each char by value, which keeps only ASCII paths intact.
    static std::wstring wide(const std::string& ascii) { return std::wstring(ascii.begin(), ascii.end()); }

    static TestPeers::TempDir* dir_;
    static std::string* path_;
    HMODULE module_ = nullptr;
};

TestPeers::TempDir* ResourceModuleTest::dir_ = nullptr;
std::string* ResourceModuleTest::path_ = nullptr;

// bufferMax counts the terminator, so 3 for "one" leaves room for "on" and the NUL, and 1 leaves
// only the NUL. For id 40 with 4, "a" plus the pair is 3 units plus the NUL; with 3 the pair would
// need a fourth slot, so it is dropped whole, never split. The count returned is in wchar_t, so
// one emoji counts once.
TEST_F(ResourceModuleTest, StringsCutByUtf16Units) {
    const struct {
        UINT id;
        int bufferMax;
        std::wstring expected;
    } cases[] = {
        {1, 100, L"one"},
        {1, 4, L"one"},
        {1, 3, L"on"},
        {1, 1, L""},
        {15, 100, L"end of the first block"},
        {16, 100, L"日本語"},
        {40, 100, L"a\U0001F600b"},
        {40, 4, L"a\U0001F600"},  // a, the pair: 3 units
        {40, 3, L"a"},            // the pair does not fit whole
        {41, 5, L"\U0001F600\U0001F600"},
        {41, 4, L"\U0001F600"},
    };
    for (const auto& c : cases) {
        // One slot beyond bufferMax, prefilled with '#', is a sentinel that shows any write past
        // the stated size.
        std::vector<wchar_t> buffer(c.bufferMax + 1, L'#');
        const int n = LoadStringW(module_, c.id, buffer.data(), c.bufferMax);
        // Building the string stops at the first NUL, so this also checks that a terminator was
        // written.
        EXPECT_EQ(std::wstring(buffer.data()), c.expected) << c.id << " in " << c.bufferMax;
        EXPECT_EQ(n, static_cast<int>(c.expected.size())) << c.id << " in " << c.bufferMax;
        EXPECT_EQ(buffer[c.bufferMax], L'#') << "written past the buffer: " << c.id;
    }
}

TEST_F(ResourceModuleTest, MissingStringsAreEmpty) {
    // Ids 0, 2 and 14 are gaps in the first 16-string block, 17, 39 and 42 are neighbours of
    // defined strings, 5000 is far past any block and 0x10000 lies outside the 16-bit id range.
    for (UINT id : {0u, 2u, 14u, 17u, 39u, 42u, 5000u, 0x10000u}) {
        // Prefilled with "junk" so the check below proves that a miss still writes an empty
        // string.
        wchar_t buffer[8] = L"junk";
        // Cleared first so that a stale error code cannot pass the check.
        SetLastError(0);
        EXPECT_EQ(LoadStringW(module_, id, buffer, 8), 0) << id;
        EXPECT_EQ(buffer[0], 0) << id;
        EXPECT_EQ(GetLastError(), ERROR_RESOURCE_NAME_NOT_FOUND) << id;
    }
    // A zero-length buffer is expected to be refused with ERROR_INVALID_PARAMETER rather than give
    // a result.
    wchar_t buffer[4];
    EXPECT_EQ(LoadStringW(module_, 1, buffer, 0), 0);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(ResourceModuleTest, NamedTypeAndResourceWithTheirBytes) {
    // Names are matched without regard to case.
    for (const wchar_t* name : {L"BLOB", L"blob", L"Blob"}) {
        // The type is looked up as "x509" against the script's "X509", so type names are matched
        // without case too; the Japanese language matches the LANGUAGE line in force where BLOB is
        // declared.
        HRSRC found = FindResourceExW(module_, L"x509", name, MAKELANGID(LANG_JAPANESE, SUBLANG_DEFAULT));
        ASSERT_NE(found, nullptr) << GetLastError();
        ASSERT_EQ(SizeofResource(module_, found), 5000u);
        const auto* data = static_cast<const unsigned char*>(LockResource(LoadResource(module_, found)));
        ASSERT_NE(data, nullptr);
        // Comparing with the file on disk checks all 5000 bytes, including the embedded zeros.
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(data), 5000),
                  TestPeers::readFile(dir_->file("blob.bin")));
    }
    // An existing type with an unknown name reports the name as missing, while an unknown type
    // reports the type, even with a numeric id (7) that exists under RCDATA.
    EXPECT_EQ(FindResourceExW(module_, L"X509", L"NOPE", 0), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_RESOURCE_NAME_NOT_FOUND);
    EXPECT_EQ(FindResourceExW(module_, L"PNG", L"BLOB", 0), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_RESOURCE_TYPE_NOT_FOUND);
    EXPECT_EQ(FindResourceExW(module_, RT_BITMAP, MAKEINTRESOURCEW(7), 0), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_RESOURCE_TYPE_NOT_FOUND);
}

TEST_F(ResourceModuleTest, LanguageChoice) {
    // Returns "(none)" when the lookup fails, so a missing resource shows up as a mismatched
    // string rather than a null pointer being read.
    auto text = [&](WORD language) {
        HRSRC found = FindResourceExW(module_, RT_RCDATA, MAKEINTRESOURCEW(7), language);
        if (!found)
            return std::string("(none)");
        return std::string(static_cast<const char*>(LoadResource(module_, found)), SizeofResource(module_, found));
    };
    EXPECT_EQ(text(MAKELANGID(0x09, 0x01)), "english");
    EXPECT_EQ(text(MAKELANGID(LANG_JAPANESE, SUBLANG_DEFAULT)), "japanese");
    // Not there: the resource's first language.
    EXPECT_EQ(text(MAKELANGID(0x07, 0x01)), "english");
    // LANG_NEUTRAL falls back the same way as an absent language, to English, which is the
    // language declared first for id 7.
    EXPECT_EQ(text(LANG_NEUTRAL), "english");
}

// A resource handle is only good with the module that produced it, and a module handle is dead
// once freed.
TEST_F(ResourceModuleTest, HandlesOfAnotherModuleOrAfterFreeingFail) {
    HRSRC found = FindResourceExW(module_, L"X509", L"BLOB", 0);
    ASSERT_NE(found, nullptr);
    // A second mapping of the same file yields a module handle of its own.
    HMODULE second = LoadLibraryExW(wide(*path_).c_str(), nullptr, LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(LoadResource(second, found), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_TRUE(FreeLibrary(second));
    wchar_t buffer[8];
    // After the free, every call on the stale handle fails with ERROR_INVALID_HANDLE, and a second
    // FreeLibrary fails as well.
    EXPECT_EQ(LoadStringW(second, 1, buffer, 8), 0);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(FindResourceExW(second, L"X509", L"BLOB", 0), nullptr);
    EXPECT_FALSE(FreeLibrary(second));
    // The first module is untouched.
    EXPECT_EQ(SizeofResource(module_, found), 5000u);
}

// Each case pairs a path and load flags with the error expected; no case may return a module.
TEST(ResourceModuleLoad, Failures) {
    TestPeers::TempDir dir;
    TestPeers::writeFile(dir.file("text.mui"), "this is no PE image at all, only some text");
    // Only the two-byte DOS signature followed by zeros, so the file gets past the first check and
    // must be rejected further in.
    TestPeers::writeFile(dir.file("mz.mui"), std::string("MZ") + std::string(100, '\0'));
    const struct {
        std::wstring path;
        DWORD flags;
        DWORD error;
    } cases[] = {
        {L"/nonexistent/folder/Kivrel.dll.mui", LOAD_LIBRARY_AS_DATAFILE, ERROR_FILE_NOT_FOUND},
        {std::wstring(dir.path().begin(), dir.path().end()) + L"/none.mui", LOAD_LIBRARY_AS_DATAFILE,
         ERROR_FILE_NOT_FOUND},
        {std::wstring(dir.path().begin(), dir.path().end()), LOAD_LIBRARY_AS_DATAFILE, ERROR_BAD_EXE_FORMAT},
        {std::wstring(dir.path().begin(), dir.path().end()) + L"/text.mui", LOAD_LIBRARY_AS_DATAFILE,
         ERROR_BAD_EXE_FORMAT},
        {std::wstring(dir.path().begin(), dir.path().end()) + L"/mz.mui", LOAD_LIBRARY_AS_DATAFILE,
         ERROR_BAD_EXE_FORMAT},
        // Without a data-file flag only the platform's own modules load.
        {L"kivrel.dll.mui", 0, ERROR_MOD_NOT_FOUND},
    };
    for (const auto& c : cases) {
        // Reset so that each case's error comes from its own load.
        SetLastError(0);
        EXPECT_EQ(LoadLibraryExW(c.path.c_str(), nullptr, c.flags), nullptr);
        EXPECT_EQ(GetLastError(), c.error);
    }
    // The platform's own module still loads with no flags, which shows the last case fails because
    // of its name, not because flags of 0 are refused.
    EXPECT_NE(LoadLibraryExW(L"kernel32.dll", nullptr, 0), nullptr);
}

// Every cut of a real module and every single-byte damage of its headers and resource directory either
// fails to load or fails its look-ups; none reads outside the image (AddressSanitizer watches).
TEST(ResourceModuleLoad, DamagedImagesFailCleanly) {
    TestPeers::TempDir dir;
    // A small module keeps the cut and byte loops short.
    const std::string path = TestPeers::buildResourceModule(
        dir.path(), "LANGUAGE 0x11, 0x01\nSTRINGTABLE\nBEGIN\n 1 \"one\"\n 17 \"seventeen\"\nEND\n"
                    "NAMED X509 { \"data\" }\n");
    ASSERT_FALSE(path.empty());
    const std::string image = TestPeers::readFile(path);
    const std::string damaged = dir.file("damaged.mui");
    const std::wstring wideDamaged(damaged.begin(), damaged.end());
    // Writes the bytes over one file and loads it; a load failure is an accepted outcome. A loaded
    // image gets strings 1 and 17 (in two blocks) and the missing 2 looked up, and every byte of
    // NAMED read.
    auto probe = [&](const std::string& bytes) {
        TestPeers::writeFile(damaged, bytes);
        HMODULE module = LoadLibraryExW(wideDamaged.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
        if (!module)
            return;
        wchar_t buffer[32];
        for (UINT id : {1u, 17u, 2u})
            LoadStringW(module, id, buffer, 32);
        if (HRSRC found = FindResourceExW(module, L"X509", L"NAMED", 0)) {
            const char* data = static_cast<const char*>(LoadResource(module, found));
            const DWORD size = SizeofResource(module, found);
            // volatile keeps the reading loop from being optimized away, so each byte is really
            // read.
            volatile char sum = 0;
            for (DWORD i = 0; i < size; ++i)
                sum = static_cast<char>(sum + data[i]);
        }
        // Every image that loads must also free cleanly.
        EXPECT_TRUE(FreeLibrary(module));
    };
    // Cuts go in steps of 13 from an empty file up to just short of the whole image; a 1000-byte
    // image gives 77 cuts, 0 through 988.
    for (size_t cut = 0; cut < image.size(); cut += 13)
        probe(image.substr(0, cut));
    // Headers, and the resource section, which the linker places last.
    std::vector<size_t> places;
    // The first 0x200 bytes hold the headers.
    for (size_t i = 0; i < 0x200 && i < image.size(); ++i)
        places.push_back(i);
    // The ternary avoids unsigned underflow for images under 0x200 bytes; under 0x400 the two
    // ranges overlap, and those places are simply probed twice.
    for (size_t i = image.size() > 0x200 ? image.size() - 0x200 : 0; i < image.size(); ++i)
        places.push_back(i);
    for (size_t at : places)
        for (unsigned char value : {0x00, 0xFF}) {
            std::string bytes = image;
            bytes[at] = static_cast<char>(value);
            probe(bytes);
        }
}

}  // namespace
