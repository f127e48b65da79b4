// Local restore requests (read back by Python's json module as well as by the readers) and the checks of
// a restore's target volumes, measured against df on the same folders.
#include "kivrel/restore/models/LocalRequests.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <variant>

#include "ModelFakes.h"
#include "kivrel/restore/lib/FileSystemHelper.h"
#include "quarnel/string.h"
#include "kivrel/restore/lib/ResourcesHelper.h"
#include "support/peer_process.h"
#include "support/resource_module.h"
#include "support/scoped_environment.h"

using namespace Ulvo;
using TestPeers::runCommand;
using TestPeers::TempDir;

namespace {

// The requests as Python's json module reads them, each printed back in its canonical ASCII form on a line.
std::vector<std::string> pythonReads(const std::vector<std::wstring>& requests) {
    TempDir dir;
    std::vector<std::string> argv = {"python3", "-c",
                                     "import json, sys\n"
                                     "for name in sys.argv[1:]:\n"
                                     "    print(json.dumps(json.load(open(name, encoding='utf-8')), sort_keys=True))"};
    for (size_t i = 0; i < requests.size(); ++i) {
        argv.push_back(dir.file("request" + std::to_string(i)));
        TestPeers::writeFile(argv.back(), Quarnel::toUtf8(requests[i]));
    }
    std::string output;
    EXPECT_EQ(runCommand(argv, &output), 0) << output;
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = output.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(output.substr(start, end - start));
    return lines;
}

TEST(LocalRequests, WrittenRequestsAreJsonThatReadsBack) {
    const std::wstring odd = L"C:\\Users\\\x65e5\x672c\\\"quoted\" \x1f\x4e0d.tar";
    const std::string oddJson = "\"C:\\\\Users\\\\\\u65e5\\u672c\\\\\\\"quoted\\\" \\u001f\\u4e0d.tar\"";
    const std::vector<std::wstring> paths = {L"C:\\a", odd, L"/home/x"};
    const std::wstring archive = writeArchiveFileRequest(odd);
    const std::wstring decrypt = writeDecryptFilesRequest(paths);
    const std::wstring device = writeDeviceRestoreRequest({L"E:\\p1.tar.x", L"E:\\p2.tar.x"}, "key \"text\"");
    const std::wstring noArchives = writeDeviceRestoreRequest({}, "k");
    EXPECT_EQ(pythonReads({archive, decrypt, device, noArchives}),
              (std::vector<std::string>{
                  "{\"ArchiveFile\": " + oddJson + "}",
                  "{\"DecryptFiles\": [\"C:\\\\a\", " + oddJson + ", \"/home/x\"]}",
                  "{\"AESTarFile\": [\"E:\\\\p1.tar.x\", \"E:\\\\p2.tar.x\"], \"EncryptionKey\": \"key \\\"text\\\"\"}",
                  "{\"AESTarFile\": [], \"EncryptionKey\": \"k\"}",
              }));
    EXPECT_EQ(readArchiveFileRequest(archive), odd);
    EXPECT_EQ(readDecryptFilesRequest(decrypt), paths);
    // the keys are in ascending order in the text itself
    EXPECT_LT(device.find(L"AESTarFile"), device.find(L"EncryptionKey"));
    std::vector<std::wstring> archives = {L"kept"};
    std::string key;
    EXPECT_TRUE(readDeviceRestoreRequest(device, archives, key));
    EXPECT_EQ(archives, (std::vector<std::wstring>{L"kept", L"E:\\p1.tar.x", L"E:\\p2.tar.x"}));
    EXPECT_EQ(key, "key \"text\"");
    archives.clear();
    EXPECT_TRUE(readDeviceRestoreRequest(noArchives, archives, key));
    EXPECT_TRUE(archives.empty());
}

TEST(LocalRequests, TextsWithoutTheRequestReadAsAbsent) {
    struct Case {
        const wchar_t* text;
        bool deviceRead;
        size_t devicePaths;
    };
    const Case cases[] = {
        {L"C:\\bare\\path.zip", false, 0},
        {L"{\"ArchiveFile\": ", false, 0},
        {L"{}", false, 0},
        {L"{\"AESTarFile\": [\"a\", \"b\"]}", false, 2},  // paths read, then the key is missing
        {L"{\"EncryptionKey\": \"k\"}", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::wstring(c.text)));
        EXPECT_EQ(readArchiveFileRequest(c.text), L"");
        EXPECT_TRUE(readDecryptFilesRequest(c.text).empty());
        std::vector<std::wstring> paths;
        std::string key;
        EXPECT_EQ(readDeviceRestoreRequest(c.text, paths, key), c.deviceRead);
        EXPECT_EQ(paths.size(), c.devicePaths);
    }
    EXPECT_THROW(readArchiveFileRequest(L"{\"ArchiveFile\": 5}"), std::bad_variant_access);
    EXPECT_THROW(readDecryptFilesRequest(L"[\"a\"]"), std::bad_variant_access);
}

TEST(LocalRequests, DefinitionNamesItsVolumes) {
    VolumeSizes volumes = {{L"C:\\", 7}};
    readRestoreVolumes(volumes,
                       L"{\"files\": [{\"path\": \"C:\\\\Data\\\\x\"}, {\"path\": \"/Users/a\"}, {\"type\": \"File\"},"
                       L" {\"path\": \"\\\\\\\\srv\\\\share\\\\f\"}, {\"path\": \"E:/x/y\"}, {\"path\": 5}, {\"path\": \"D:\\\\y\"}]}");
    // the malformed entry ends the reading; what came before stays
    EXPECT_EQ(volumes, (VolumeSizes{{L"C:\\", 7}, {L"/", 0}, {L"E:\\", 0}, {L"\\\\srv\\share\\", 0}}));
    VolumeSizes none;
    readRestoreVolumes(none, writeArchiveFileRequest(L"C:\\a.zip"));
    readRestoreVolumes(none, L"[1, 2]");
    readRestoreVolumes(none, L"not json");
    EXPECT_TRUE(none.empty());
}

TEST(LocalRequests, FileSizesAddUpPerVolume) {
    VolumeSizes volumes = {{L"C:\\", 0}};
    addFileToVolumeSizes(volumes, ModelFakes::file(L"C:\\Data\\x.txt", 5));
    addFileToVolumeSizes(volumes, ModelFakes::file(L"D:\\y", 3));
    // a server path with "/" counts for its drive, not as a volume of its own
    addFileToVolumeSizes(volumes, ModelFakes::file(L"C:/Data/z.txt", 1));
    addFileToVolumeSizes(volumes, ModelFakes::file(L"D:/w.txt", 1));
    EXPECT_FALSE(volumeSizesContainRoot(volumes));
    addFileToVolumeSizes(volumes, ModelFakes::file(L"/Users/a", 2));
    addFileToVolumeSizes(volumes, ModelFakes::file(L"/Users/b", 2));
    EXPECT_EQ(volumes, (VolumeSizes{{L"C:\\", 6}, {L"D:\\", 4}, {L"/", 4}}));
    EXPECT_TRUE(volumeSizesContainRoot(volumes));
}

// Bytes available to the caller on the folder's file system, as df reports them.
uint64_t dfAvailable(const std::string& folder) {
    std::string output;
    EXPECT_EQ(runCommand({"df", "--output=avail", "-B1", folder}, &output), 0) << output;
    return std::stoull(output.substr(output.find('\n') + 1));
}

TEST(LocalRequests, VolumeChecksAgreeWithDf) {
    TempDir dir;
    std::wstring folder = Quarnel::toUtf16(dir.path());
    uint64_t available = dfAvailable(dir.path());
    const uint64_t slack = 256ull << 20;  // others write to the same disk meanwhile

    VolumeSizes tooMuch = {{folder, available + (1ull << 40)}};
    VolumeSizes shortOfSpace = findVolumesWithoutSpace(tooMuch, {});
    ASSERT_EQ(shortOfSpace.size(), 1u);
    EXPECT_NEAR(double(shortOfSpace[folder]), double(available), double(slack));
    EXPECT_TRUE(findMissingVolumes(tooMuch, {}).empty());

    VolumeSizes fits = {{folder, available / 2}};
    EXPECT_TRUE(findVolumesWithoutSpace(fits, {}).empty());
    // a fixed drive is never missing; one whose free space was not read is short of any bytes
    VolumeSizes drives = {{L"/nonexistent-volume/", 0}};
    VolumeSizes onDrive = {{L"/nonexistent-volume/", 1}, {L"/also-nonexistent/", 9}, {L"/zero/", 0}};
    EXPECT_EQ(findMissingVolumes(onDrive, drives), (VolumeSizes{{L"/also-nonexistent/", 9}, {L"/zero/", 0}}));
    EXPECT_EQ(findVolumesWithoutSpace(onDrive, drives), (VolumeSizes{{L"/nonexistent-volume/", 0}}));
}

TEST(LocalRequests, DestinationCheckTestsTheDestinationVolumeOnly) {
    uint64_t rootAvailable = dfAvailable("/");
    struct Case {
        const char* name;
        const wchar_t* destination;
        uint64_t total;
        VolumeSizes volumes;
        bool vssWanted;
        int32_t result;
    };
    const VolumeSizes elsewhere = {{L"/nonexistent-volume/", 5}};
    const VolumeSizes staged = {{L"VSS\\", 1}, {L"conf.dat", 1}, {L"simple.map", 1}};
    const Case cases[] = {
        {"fits", L"/tmp/restore", 1, elsewhere, false, 0},
        {"too big", L"/tmp/restore", rootAvailable + (1ull << 40), elsewhere, false, VOLUME_SHORT_OF_SPACE},
        {"original places", L"", 1, elsewhere, false, VOLUME_MISSING},
        {"system-state pseudo volumes", L"", 1, staged, true, 0},
        {"system-state files not wanted", L"", 1, staged, false, VOLUME_MISSING},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ModelFakes::Restore r(false);
        r.model->setDestination(c.destination);
        r.model->setTotals(1, c.total);
        r.model->vssIncluded = c.vssWanted;
        r.model->vssNeeded = c.vssWanted;
        EXPECT_EQ(checkDestinationSpace(c.volumes, {}, r.model), c.result);
    }
}

// A destination on a file system of its own is measured there, not on "/".
TEST(LocalRequests, DestinationCheckMeasuresTheDestinationsOwnFileSystem) {
    struct stat root, shm;
    if (::stat("/", &root) != 0 || ::stat("/dev/shm", &shm) != 0 || root.st_dev == shm.st_dev)
        GTEST_SKIP() << "/dev/shm is not a file system of its own here";
    EXPECT_EQ(FileSystemHelper::getVolumePath(L"/dev/shm/not/yet/made"), L"/dev/shm/");
    EXPECT_EQ(FileSystemHelper::getVolumePath(L"\\\\?\\/dev/shm"), L"/dev/shm/");
    EXPECT_EQ(FileSystemHelper::getVolumePath(L"C:\\x"), L"C:\\");
    uint64_t shmAvailable = dfAvailable("/dev/shm"), rootAvailable = dfAvailable("/");
    if (shmAvailable + (2ull << 30) >= rootAvailable) GTEST_SKIP() << "/ has no more room than /dev/shm";
    ModelFakes::Restore r(false);
    r.model->setDestination(L"/dev/shm/restore");
    r.model->setTotals(1, shmAvailable + (1ull << 30));
    EXPECT_EQ(checkDestinationSpace({}, {}, r.model), VOLUME_SHORT_OF_SPACE);
}

TEST(LocalRequests, CurrentTimeTextHasTheFixedLayout) {
    std::string text = Quarnel::toUtf8(currentTimeText());
    std::tm parsed = {};
    EXPECT_NE(strptime(text.c_str(), "%a %b %d %H:%M:%S %Y", &parsed), nullptr) << text;
    EXPECT_GE(parsed.tm_year, 126);
}

}  // namespace

namespace {

TEST(LocalRequests, LocalRestoreNamesComeFromTheLanguageModule) {
    TestSupport::ScopedEnvironment environment;
    environment.set("LANG", "C");
    TempDir dir;
    ASSERT_EQ(TestPeers::runShell(dir.path(), "mkdir -p ja"), 0);
    ASSERT_FALSE(TestPeers::buildResourceModule(
                     dir.file("ja"),
                     "STRINGTABLE\nBEGIN\n 201 \"\xe5\x9c\xa7\xe7\xb8\xae\"\n 202 \"decrypt\"\n 206 \"device\"\n"
                     " 207 \"drive\"\nEND\n")
                     .empty());
    ResourcesHelper::createInstance(L"ja", Quarnel::toUtf16(dir.path()));
    EXPECT_EQ(archiveRestoreName(), L"\x5727\x7e2e");
    EXPECT_EQ(decryptFilesRestoreName(), L"decrypt");
    EXPECT_EQ(decryptFilesRestoreTitle(), L"");  // missing from the module
    EXPECT_EQ(deviceRestoreName(), L"device");
    EXPECT_EQ(deviceRestoreTitle(), L"drive");
    ResourcesHelper::destroyInstance();
    EXPECT_EQ(archiveRestoreName(), L"");
}

}  // namespace
