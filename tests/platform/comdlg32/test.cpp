// The file-open dialog and the folder browser in their Windows form, answered by an injected chooser.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

#include "platform/comdlg32/comdlg32.h"
#include "platform/file.h"
#include "tests/support/peer_process.h"

namespace {

using TestPeers::TempDir;

// Each test gets a temporary folder holding a.key, b.txt, noext and sub/c.key; answer installs a
// chooser that records the request and returns the given paths, and open builds the dialog
// structure over a fresh buffer.
class FileDialogs : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* name : {"a.key", "b.txt", "noext"})
            TestPeers::writeFile(dir.file(name), "x");
        mkdir(dir.file("sub").c_str(), 0700);
        TestPeers::writeFile(dir.file("sub/c.key"), "x");
    }
    // Removing the chooser keeps one test's answer from reaching the next; the no-answer test
    // depends on this.
    void TearDown() override { Platform::setFileChooser({}); }

    void answer(std::optional<std::vector<std::string>> paths) {
        // The lambda captures this and a copy of paths, so each dialog call records its request
        // into the fixture; nullopt stands for a user who cancels.
        Platform::setFileChooser([this, paths](const Platform::FileDialogRequest& r) {
            request = r;
            return paths;
        });
    }
    // Widens byte by byte, so the result matches only for ASCII text.
    static std::wstring wide(const std::string& s) {
        std::wstring w(s.begin(), s.end());
        return w;
    }

    OPENFILENAMEW open(DWORD flags, DWORD size = 2048) {
        buffer.assign(size, L'\0');
        OPENFILENAMEW o{};
        // lpstrFile points into buffer, which must outlive o; nMaxFile is the buffer length in
        // characters.
        o.lStructSize = OPENFILENAME_SIZE_VERSION_400W;
        o.lpstrFilter = L"キー ファイル (*.key)\0*.key;*.pem\0All Files (*.*)\0*.*\0";
        // nFilterIndex is one-based; the request carries it zero-based, so index 2 arrives as 1,
        // as the first test checks.
        o.nFilterIndex = 2;
        o.lpstrFile = buffer.data();
        o.nMaxFile = size;
        o.Flags = flags;
        return o;
    }

    TempDir dir;
    std::vector<wchar_t> buffer;
    Platform::FileDialogRequest request;
};

TEST_F(FileDialogs, AnswersLandInTheBufferInTheirWindowsForm) {
    constexpr DWORD single = OFN_FILEMUSTEXIST | OFN_PATHMUSTEXIST, multiple = 0x81A00;
    struct Case {
        DWORD flags;
        std::vector<std::string> paths;
        std::wstring expected;  // up to and with the final zero
        WORD offset;
    };
    const std::string d = dir.path();
    // The name starts after the folder and one separator: a folder of 10 characters gives offset
    // 11.
    const WORD nameAt = WORD(d.size() + 1);
    // One file under single flags is the full path and one zero; under the multiple flags a single
    // file gets a second zero, and several files give the folder, then each name, each ended by a
    // zero, then one more zero.
    const Case cases[] = {
        {single, {d + "/a.key"}, wide(d + "/a.key") + L'\0', nameAt},
        {multiple, {d + "/b.txt"}, wide(d + "/b.txt") + L'\0' + L'\0', nameAt},
        {multiple, {d + "/a.key", d + "/b.txt", d + "/noext"},
         wide(d) + L'\0' + L"a.key" + L'\0' + L"b.txt" + L'\0' + L"noext" + L'\0' + L'\0', nameAt},
    };
    for (const Case& c : cases) {
        answer(c.paths);
        OPENFILENAMEW o = open(c.flags);
        ASSERT_TRUE(GetOpenFileNameW(&o));
        EXPECT_EQ(std::wstring(buffer.data(), c.expected.size()), c.expected);
        EXPECT_EQ(o.nFileOffset, c.offset);
        EXPECT_EQ(request.multiple, c.flags == multiple);
    }
    ASSERT_EQ(request.filters.size(), 2u);
    EXPECT_EQ(request.filters[0].second, L"*.key;*.pem");
    EXPECT_EQ(request.filterIndex, 1u);
}

// The callers read a multiple selection as the folder and its names; joined as on Windows, with "\", a
// name of this machine with ':' in it names no file, joined by selectedFilePath every one is found.
TEST_F(FileDialogs, EveryFileOfAMultipleSelectionIsFoundAgain) {
    const std::vector<std::string> names = {"a.key", "report 10:30.key", "キー.key"};
    std::vector<std::string> paths;
    for (const std::string& name : names) {
        TestPeers::writeFile(dir.file(name), "x");
        paths.push_back(dir.file(name));
    }
    answer(paths);
    OPENFILENAMEW o = open(0x81A00);
    ASSERT_TRUE(GetOpenFileNameW(&o));
    std::wstring folder = buffer.data();
    // The names start right after the folder and its zero.
    EXPECT_EQ(o.nFileOffset, folder.size() + 1);
    size_t found = 0, foundJoinedWithBackslash = 0;
    // Names run until an empty one, which the final zero marks.
    for (const wchar_t* name = buffer.data() + o.nFileOffset; *name; name += wcslen(name) + 1) {
        found += GetFileAttributesW(Platform::selectedFilePath(folder, name).c_str()) != INVALID_FILE_ATTRIBUTES;
        foundJoinedWithBackslash += GetFileAttributesW((folder + L"\\" + name).c_str()) != INVALID_FILE_ATTRIBUTES;
    }
    EXPECT_EQ(found, names.size());
    EXPECT_EQ(foundJoinedWithBackslash, 2u) << "only the plain names survive the Windows join";
    // The join uses '/' after a folder in slash form and '\' after a drive folder.
    EXPECT_EQ(Platform::selectedFilePath(L"/", L"a"), L"/a");
    EXPECT_EQ(Platform::selectedFilePath(L"C:\\Keys", L"a"), L"C:\\Keys\\a");
}

TEST_F(FileDialogs, CancelAndBadAnswersFail) {
    struct Case {
        std::optional<std::vector<std::string>> paths;
        DWORD flags;
        DWORD size;
        DWORD error;
    };
    const std::string d = dir.path();
    // Cancel gives error 0; a missing file or folder under the must-exist flags, or a multiple
    // selection spread over two folders, is refused; the last buffer is one short, since the path
    // is d.size() + 6 characters plus a zero.
    const Case cases[] = {
        {std::nullopt, OFN_EXPLORER, 2048, 0},
        {std::vector<std::string>{d + "/missing.key"}, OFN_FILEMUSTEXIST, 2048, FNERR_INVALIDFILENAME},
        {std::vector<std::string>{d + "/nofolder/x.key"}, OFN_PATHMUSTEXIST, 2048, FNERR_INVALIDFILENAME},
        {std::vector<std::string>{d + "/a.key", d + "/sub/c.key"}, 0x81A00, 2048, FNERR_INVALIDFILENAME},
        {std::vector<std::string>{d + "/a.key"}, 0, DWORD(d.size() + 6), FNERR_BUFFERTOOSMALL},
    };
    for (const Case& c : cases) {
        answer(c.paths);
        OPENFILENAMEW o = open(c.flags, c.size);
        EXPECT_FALSE(GetOpenFileNameW(&o));
        EXPECT_EQ(CommDlgExtendedError(), c.error);
        if (c.error == FNERR_BUFFERTOOSMALL) {
            EXPECT_EQ(size_t(buffer[0]), d.size() + 7);  // the size needed
        }
    }
    OPENFILENAMEW o = open(0);
    // A structure size the dialog does not accept is refused with CDERR_STRUCTSIZE.
    o.lStructSize = 40;
    EXPECT_FALSE(GetOpenFileNameW(&o));
    EXPECT_EQ(CommDlgExtendedError(), CDERR_STRUCTSIZE);
}

TEST_F(FileDialogs, WithoutADisplayOrAnAnswerTheUserCancels) {
    // No chooser is installed, so both dialogs end as a cancel.
    OPENFILENAMEW o = open(OFN_EXPLORER);
    EXPECT_FALSE(GetOpenFileNameW(&o));
    EXPECT_EQ(CommDlgExtendedError(), 0u);
    BROWSEINFOW b{};
    EXPECT_EQ(SHBrowseForFolderW(&b), nullptr);
}

TEST_F(FileDialogs, FolderBrowserGivesAnItemWithItsPathAndName) {
    wchar_t name[MAX_PATH] = L"";
    BROWSEINFOW b{};
    b.pszDisplayName = name;
    b.lpszTitle = L"リストア先フォルダを選択してください";
    b.ulFlags = BIF_RETURNONLYFSDIRS | BIF_NEWDIALOGSTYLE | BIF_UAHINT;
    // The folder's last component becomes the display name, and the request is marked as asking
    // for folders.
    answer(std::vector<std::string>{dir.file("sub")});
    PIDLIST_ABSOLUTE item = SHBrowseForFolderW(&b);
    ASSERT_NE(item, nullptr);
    EXPECT_TRUE(request.folders);
    EXPECT_EQ(request.title, b.lpszTitle);
    EXPECT_STREQ(name, L"sub");
    wchar_t path[MAX_PATH];
    ASSERT_TRUE(SHGetPathFromIDListW(item, path));
    EXPECT_EQ(path, wide(dir.file("sub")));
    // The item is freed with the shell's allocator.
    IMalloc* allocator = nullptr;
    ASSERT_EQ(SHGetMalloc(&allocator), S_OK);
    allocator->Free(item);
    allocator->Release();
    // A file is not a folder.
    answer(std::vector<std::string>{dir.file("a.key")});
    // An answer naming a file gives no item.
    EXPECT_EQ(SHBrowseForFolderW(&b), nullptr);
}

}  // namespace
