/*
 * Compares the volume lookup with findmnt, stat and realpath on this machine. It then feeds the
 * lookup hand-written mountinfo tables to check the added and removed signals, network and
 * non-fixed paths, and mounts stacked on one path. SplitVolumePath splits a path into a mount
 * point ending in a slash and the rest. RefreshVolumeLocations rebuilds the shared picture that
 * GetVolumeLocation, GetFixedMountPoints and IsNetworkOrNonFixedPath read, and emits both signals
 * on every rebuild. A last test runs rebuilds and queries from several threads at once.
 */
#include "libtarsel/volume_location.h"

#include "support/captured_log.h"
#include "support/peer_process.h"

#include <gtest/gtest.h>

#include <thread>

using TestPeers::runShell;
using TestPeers::TempDir;

namespace {

// stderr is dropped, and a failing command gives an empty string, which callers assert against.
// Trailing newlines and spaces are trimmed so the output compares as one line.
std::string toolLine(const std::string& script) {
    std::string output;
    if (runShell("/", script + " 2>/dev/null", &output) != 0)
        return {};
    while (!output.empty() && (output.back() == '\n' || output.back() == ' '))
        output.pop_back();
    return output;
}

// Widens byte by byte, so it matches only for ASCII paths.
std::wstring wide(const std::string& text) {
    return std::wstring(text.begin(), text.end());
}

// The volumes from SplitVolumePath end in a slash, and the root already does.
std::string withSlash(const std::string& path) {
    return path == "/" ? path : path + "/";
}

}  // namespace

// Mount points of real paths of this machine, against the system's own tools.
TEST(SplitVolumePath, AgreesWithTheSystemsMountPointTools) {
    TempDir dir("volume-location");
    for (const std::string& path : {std::string("/"), std::string("/proc/sys/kernel"), std::string("/dev"), dir.path(),
                                    std::string("/etc/hostname"), std::string(ULVO_BINARY_DIR)}) {
        SCOPED_TRACE(path);
        // head -n1 keeps the first line when findmnt prints more than one target.
        const std::string findmnt = toolLine("findmnt -n -o TARGET -T '" + path + "' | head -n1");
        const std::string statMount = toolLine("stat -c %m '" + path + "'");
        ASSERT_FALSE(findmnt.empty());
        std::wstring volume, remainder;
        ASSERT_TRUE(SplitVolumePath(wide(path), volume, remainder));
        EXPECT_EQ(wide(withSlash(findmnt)), volume);
        // stat reads a bind-mounted file's own file system; the two agree on directories.
        if (path != "/etc/hostname") {
            EXPECT_EQ(wide(withSlash(statMount)), volume);
        }
        // The remainder is the path after the mount point. It is the whole path when the mount is
        // /, and / when the path is the mount point itself, so /dev mounted at /dev gives /.
        const std::string below = path.size() > findmnt.size() && findmnt != "/" ? path.substr(findmnt.size()) :
                                  findmnt == "/"                                 ? path
                                                                                 : "/";
        EXPECT_EQ(wide(below), remainder);
    }
}

TEST(SplitVolumePath, ResolvesLinksAndKeepsMissingTails) {
    TempDir dir("volume-location");
    ASSERT_EQ(0, runShell(dir.path(), "mkdir real && ln -s real link"));
    const std::string mount = toolLine("findmnt -n -o TARGET -T '" + dir.path() + "' | head -n1");
    std::wstring volume, remainder;
    ASSERT_TRUE(SplitVolumePath(wide(dir.path() + "/link/not/yet"), volume, remainder));
    EXPECT_EQ(wide(withSlash(mount)), volume);
    // realpath resolves any link in the temp folder's own path, as SplitVolumePath does for link.
    // The tail not/yet does not exist and is kept as written.
    const std::string resolved = toolLine("realpath '" + dir.path() + "'") + "/real/not/yet";
    EXPECT_EQ(wide(mount == "/" ? resolved : resolved.substr(mount.size())), remainder);

    TestSupport::CapturedLog log("libtarsel");
    EXPECT_FALSE(SplitVolumePath(L"relative/path", volume, remainder));
    // A relative path fails and logs the path it could not place.
    EXPECT_TRUE(log.contains("Failed to determine volume for relative/path: "));
}

TEST(VolumeLocationHelper, LocatesPathsOnTheVolumesOfThisMachine) {
    // Rebuilds from the system's own table before any lookup.
    VolumeLocationHelper::RefreshVolumeLocations();
    // A pseudo file system is no volume: the path splits, but no device holds it.
    const std::string procMount = toolLine("findmnt -n -o TARGET -T /proc/sys/kernel | head -n1");
    // Checks the premise of the test: the proc path sits on a mount under /proc.
    ASSERT_EQ(0u, procMount.rfind("/proc", 0));
    const auto proc = VolumeLocationHelper::GetVolumeLocation(L"/proc/sys/kernel");
    EXPECT_EQ(L"", proc.deviceName);
    EXPECT_EQ(wide(std::string("/proc/sys/kernel").substr(procMount.size())), proc.relativePath);

    // A path that SplitVolumePath refuses leaves both fields empty.
    const auto missing = VolumeLocationHelper::GetVolumeLocation(L"not absolute");
    EXPECT_EQ(L"", missing.deviceName);
    EXPECT_EQ(L"", missing.relativePath);

    const std::string rootSource = toolLine("findmnt -n -o FSTYPE /");
    const auto top = VolumeLocationHelper::GetVolumeLocation(L"/");
    EXPECT_EQ(L"/", top.relativePath);
    // A root on tmpfs or ramfs has no device, so the device name is checked only in other cases.
    if (rootSource != "tmpfs" && rootSource != "ramfs") {
        EXPECT_FALSE(top.deviceName.empty());
    }
    EXPECT_EQ(1u, VolumeLocationHelper::GetFixedMountPoints().count(L"/"));
}

// A table of mounts as the kernel writes it, so that each rebuild sees exactly what the test gives.
class VolumeTableTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The signals are shared by all tests, and each slot captures this, so TearDown
        // disconnects them before the fixture goes away. A slot overwrites its list on every
        // emission.
        m_connections.push_back(VolumeLocationHelper::VolumesAdded().connect(
            [this](std::vector<VolumeLocationHelper::VolumeSignalInfo> list) { m_added = list; }));
        m_connections.push_back(VolumeLocationHelper::VolumesRemoved().connect(
            [this](std::vector<VolumeLocationHelper::VolumeSignalInfo> list) { m_removed = list; }));
    }
    void TearDown() override {
        for (auto& connection : m_connections)
            connection.disconnect();
    }
    // Writes the table to a file and rebuilds from it, replacing whatever the picture held before.
    void refresh(const std::string& table) {
        TestPeers::writeFile(m_dir.file("mountinfo"), table);
        VolumeLocationHelper::RefreshVolumeLocations(m_dir.file("mountinfo"));
    }
    // Turns each report into key=value so whole lists compare in one expectation.
    static std::vector<std::wstring> keys(const std::vector<VolumeLocationHelper::VolumeSignalInfo>& list) {
        std::vector<std::wstring> all;
        for (const auto& info : list)
            all.push_back(info.key + L"=" + info.value);
        return all;
    }

    TempDir m_dir{"volume-table"};
    std::vector<boost::signals2::connection> m_connections;
    std::vector<VolumeLocationHelper::VolumeSignalInfo> m_added, m_removed;
};

// The lines follow the kernel's mountinfo layout: mount ID, parent ID, major:minor, root, mount
// point and options, then after the dash the file system type and the source.
const char* const baseTable =
    "21 1 254:1 / / rw,relatime - ext4 /dev/ulvo-none-a rw\n"
    "22 21 0:5 / /proc rw - proc proc rw\n"
    "23 21 254:2 / /srv/data rw,relatime - xfs /dev/ulvo-none-b rw\n"
    "24 21 0:40 / /mnt/share rw - nfs4 server:/export rw\n"
    "25 21 0:41 / /run/scratch rw - tmpfs tmpfs rw\n";

TEST_F(VolumeTableTest, ReportsWhatEachRebuildAddsAndRemoves) {
    // The empty table comes first, so the next rebuild reports every volume of baseTable as new,
    // whatever earlier tests left.
    refresh("");
    refresh(baseTable);
    // Block devices are keyed by /dev/block/major:minor, with their mount point as the value. The
    // NFS and tmpfs mounts are keyed by mount point with an empty value, and proc is not reported.
    EXPECT_EQ((std::vector<std::wstring>{L"/dev/block/254:1=/", L"/dev/block/254:2=/srv/data/", L"/mnt/share/=",
                                         L"/run/scratch/="}),
              keys(m_added));
    EXPECT_TRUE(m_removed.empty());

    refresh(baseTable);
    // Both lists come back empty rather than stale, so both signals fire on every rebuild, even
    // when nothing changed.
    EXPECT_TRUE(m_added.empty());
    EXPECT_TRUE(m_removed.empty());

    // The data volume moves (neither list), the NFS share goes, a CIFS share comes.
    refresh("21 1 254:1 / / rw - ext4 /dev/ulvo-none-a rw\n"
            "23 21 254:2 / /srv/other rw - xfs /dev/ulvo-none-b rw\n"
            "25 21 0:41 / /run/scratch rw - tmpfs tmpfs rw\n"
            "26 21 0:42 / /media/remote rw - cifs //nas/x rw\n");
    // The xfs volume keeps its key 254:2, so moving its mount point puts it in neither list.
    EXPECT_EQ((std::vector<std::wstring>{L"/media/remote/="}), keys(m_added));
    EXPECT_EQ((std::vector<std::wstring>{L"/mnt/share/="}), keys(m_removed));
    // Only block-device mounts count as fixed.
    EXPECT_EQ((std::set<std::wstring>{L"/", L"/srv/other/"}), VolumeLocationHelper::GetFixedMountPoints());
}

TEST_F(VolumeTableTest, TellsNetworkAndNonFixedPaths) {
    refresh(baseTable);
    const struct {
        const wchar_t* path;
        bool expected;
    } cases[] = {
        {L"\\\\server\\share\\x", true}, {L"\\\\?\\C:\\x", false}, {L"\\\\.\\C:", false},
        {L"/mnt/share/a/b", true},       {L"/run/scratch/", true},  {L"/srv/data/x", false},
        {L"/mnt/shared", false},         {L"/proc/1", false},
    };
    // /mnt/shared is not under /mnt/share, so matching stops at whole path parts. UNC paths count
    // as network paths, while long drive paths and device paths do not.
    for (const auto& c : cases)
        EXPECT_EQ(c.expected, VolumeLocationHelper::IsNetworkOrNonFixedPath(c.path)) << c.path;
}

TEST_F(VolumeTableTest, LaterMountOnTheSamePathHidesTheEarlierOne) {
    refresh("21 1 254:1 / / rw - ext4 /dev/ulvo-none-a rw\n"
            "23 21 254:2 / /srv rw - xfs /dev/ulvo-none-b rw\n"
            "24 21 254:3 / /srv rw - xfs /dev/ulvo-none-c rw\n");
    // The picture names the device a file under /srv really lands on.
    EXPECT_EQ((std::set<std::wstring>{L"/", L"/srv/"}), VolumeLocationHelper::GetFixedMountPoints());
    const auto added = keys(m_added);
    // Only presence is checked, because the added list depends on what the previous rebuild held.
    EXPECT_NE(added.end(), std::find(added.begin(), added.end(), L"/dev/block/254:3=/srv/"));
}

// Rebuilds and queries from several threads, the first of them at once; ThreadSanitizer builds check that
// every access is ordered.
TEST(VolumeLocationHelperThreads, RebuildsAndQueriesRaceSafely) {
    std::vector<std::thread> threads;
    // Thread 0 rebuilds on each round while the other three only query, so reads overlap rebuilds.
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([i] {
            for (int round = 0; round < 20; ++round) {
                if (i == 0)
                    VolumeLocationHelper::RefreshVolumeLocations();
                VolumeLocationHelper::GetFixedMountPoints();
                VolumeLocationHelper::IsNetworkOrNonFixedPath(L"/tmp/x");
                VolumeLocationHelper::GetSystemReservedVolume();
            }
        });
    for (auto& thread : threads)
        thread.join();
    // After the last rebuild the root is still among the fixed mount points.
    EXPECT_EQ(1u, VolumeLocationHelper::GetFixedMountPoints().count(L"/"));
}
