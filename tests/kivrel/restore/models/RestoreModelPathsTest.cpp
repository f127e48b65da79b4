// Where a restore's files land: the common root of the queued server paths and the local path of each
// file, which must stay under the destination whatever path the server names.
#include <gtest/gtest.h>

#include "ModelFakes.h"

using namespace Ulvo;
using ModelFakes::file;
using ModelFakes::Restore;

namespace {

TEST(RestoreModelPaths, CommonRootShrinksToTheSharedFolder) {
    struct Step {
        const wchar_t* path;
        const wchar_t* root;
    };
    const Step steps[] = {
        {L"/a/b/c.txt", L"/a/b/"}, {L"/A/B/d.txt", L"/a/b/"}, {L"/a/x.txt", L"/a/"},
        {L"D:/y.txt", L""},        {L"/a/b/z.txt", L""},  // no common root: it stays empty
    };
    Restore r;
    for (const Step& step : steps) {
        r.model->queueFile(file(step.path));
        EXPECT_EQ(r.model->getCommonRootPath(), step.root) << step.path;
    }
}

TEST(RestoreModelPaths, ServerPathsBecomeLocalPaths) {
    struct Case {
        const wchar_t* destination;
        const wchar_t* root;
        const wchar_t* path;
        bool noPrefix;
        const wchar_t* local;
    };
    const Case cases[] = {
        {L"D:\\Restore", L"C_\\Data\\", L"C:/Data/x/y.txt", false, L"\\\\?\\D:\\Restore\\x\\y.txt"},
        {L"D:\\Restore", L"C_\\Data\\", L"C:/Data/x/y.txt", true, L"D:\\Restore\\x\\y.txt"},
        {L"D:\\Restore\\", L"C:/Data/", L"C:/Data/x.txt", true, L"D:\\Restore\\x.txt"},
        {L"", L"C_\\Data\\", L"C:/Data/a?b.txt", true, L"C_\\Data\\a_b.txt"},
        {L"", L"", L"C:/Data/x\x01y", false, L"\\\\?\\C_\\Data\\x_y"},
        {L"", L"", L"\\\\server\\share\\x", false, L"\\\\?\\UNC\\server\\share\\x"},
        // a path without "/" keeps its characters
        {L"", L"", L"VSS\\a?b", true, L"VSS\\a?b"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "path " << testing::PrintToString(std::wstring(c.path)));
        Restore r;
        r.model->setDestination(c.destination);
        r.model->setCommonRootPath(c.root);
        RestoreFile f = file(c.path);
        EXPECT_EQ(r.model->localPathFor(f, c.noPrefix), c.local);
        EXPECT_EQ(f.localPath, c.local);
    }
    Restore r;
    RestoreFile empty;
    EXPECT_EQ(r.model->localPathFor(empty, false), L"");
}

// A server names whatever it likes; every local path stays below the destination, with no component
// that climbs out of it and no second drive.
TEST(RestoreModelPaths, HostileServerPathsStayUnderTheDestination) {
    const wchar_t* hostile[] = {
        L"C:/Data/../../../../etc/passwd",
        L"C:/Data/./../x",
        L"C:/Data/..",
        L"C:/Data/...",
        L"../../etc/passwd",
        L"..\\..\\windows\\system32\\x.dll",
        L"C:\\Data\\..\\..\\x",
        L"C:/Data//D:/Windows/x",
        L"C:/Data/\\\\server\\share\\x",
        L"/etc/passwd",
        L"\\\\?\\C:\\Windows\\x",
        L"C:/Data/x/..\\..\\..\\y",
        L"D:..\\..\\x",
    };
    const wchar_t* roots[] = {L"C:/Data/", L"", L"C_\\"};
    const std::wstring destination = L"E:\\Restore";
    for (const wchar_t* root : roots) {
        for (const wchar_t* path : hostile) {
            SCOPED_TRACE(testing::Message() << testing::PrintToString(std::wstring(path)) << " under root "
                                            << testing::PrintToString(std::wstring(root)));
            Restore r;
            r.model->setDestination(destination);
            r.model->setCommonRootPath(root);
            RestoreFile f = file(path);
            std::wstring local = r.model->localPathFor(f, true);
            ASSERT_EQ(local.compare(0, destination.size() + 1, destination + L"\\"), 0) << "outside: " << testing::PrintToString(local);
            std::wstring rest = local.substr(destination.size() + 1);
            EXPECT_EQ(rest.find(L':'), std::wstring::npos);
            EXPECT_EQ(rest.find(L'/'), std::wstring::npos);
            EXPECT_EQ(rest.find(L"\\\\"), std::wstring::npos);
            size_t start = 0;
            while (start <= rest.size()) {
                size_t end = rest.find(L'\\', start);
                if (end == std::wstring::npos) end = rest.size();
                std::wstring component = rest.substr(start, end - start);
                EXPECT_FALSE(component.empty());
                EXPECT_NE(component, L".");
                EXPECT_NE(component, L"..");
                start = end + 1;
            }
        }
    }
}

TEST(RestoreModelPaths, OriginalPlacesNeverClimbAboveTheirRoot) {
    Restore r;
    RestoreFile f = file(L"C:/Data/../../x");
    EXPECT_EQ(r.model->localPathFor(f, true), L"C_\\Data\\__\\__\\x");
}

TEST(RestoreModelPaths, SystemStateFilesGoToTheStagingFolder) {
    Restore r;
    r.model->vssIncluded = true;
    r.model->vssNeeded = true;
    r.model->setVssStagingDirectory(L"S:\\stage");
    r.model->setVssSets({VssSet{1, L"[VSS] set", {"C:/Windows/system32/config/SAM"}}});
    r.model->setDestination(L"E:\\Restore");
    struct Case {
        const wchar_t* path;
        const wchar_t* local;
    };
    const Case cases[] = {
        {L"conf.dat", L"S:\\stage\\conf.dat"},
        {L"VSS\\writer\\a", L"S:\\stage\\VSS\\writer\\a"},
        {L"VSS\\..\\..\\escape", L"S:\\stage\\VSS\\__\\__\\escape"},
        {L"C:/Windows/system32/config/SAM", L"S:\\stage\\C_\\Windows\\system32\\config\\SAM"},
        {L"C:/Users/a.txt", L"\\\\?\\E:\\Restore\\C_\\Users\\a.txt"},
    };
    for (const Case& c : cases) {
        RestoreFile f = file(c.path);
        EXPECT_EQ(r.model->localPathFor(f, false), c.local);
    }
}

}  // namespace
