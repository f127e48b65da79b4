// Shipped-drive discovery over a mount table and a block-device folder made by the test.
#include <gtest/gtest.h>

#include "kivrel/restore/lib/MediaRestoreDevice.h"

#include <optional>
#include <set>
#include <sstream>

#include "platform/path.h"
#include "quarnel/string.h"
#include "support/peer_process.h"

using namespace Ulvo;
using TestPeers::runShell;
using TestPeers::writeFile;

TEST(MediaRestoreDevice, FindsPackagesInTheRootsOfLocalDisksOnly) {
    TestPeers::TempDir dir{"drives"};
    const std::string d = dir.path();
    // Disks: a fixed disk (sda, partition sda1), a USB stick (sdb), a floppy (fd0), an optical drive (sr0).
    ASSERT_EQ(runShell(d,
                       "mkdir -p sys/sda/sda1 sys/sdb sys/fd0 sys/sr0 fixed 'usb stick' floppy cdrom net tmp "
                       "fixed/sub && echo 0 > sys/sda/removable && echo 1 > sys/sdb/removable && "
                       "echo 1 > sys/fd0/removable && echo 1 > sys/sr0/removable && "
                       ": > fixed/RESTORE1.TAR.X && : > fixed/.tar.x && : > fixed/notes.txt && "
                       ": > fixed/sub/deep.tar.x && mkdir fixed/folder.tar.x && "
                       ": > 'usb stick/b.tar.x' && : > floppy/f.tar.x && : > cdrom/c.tar.x && "
                       ": > net/n.tar.x && : > tmp/t.tar.x"),
              0);
    auto line = [&](int id, const std::string& point, const std::string& type, const std::string& source) {
        return std::to_string(id) + " 1 8:1 / " + point + " rw,relatime shared:1 - " + type + " " + source +
               " rw\n";
    };
    writeFile(
        d + "/mountinfo",
        line(20, d + "/fixed", "ext4", "/dev/sda1") + line(21, d + "/usb\\040stick", "vfat", "/dev/sdb") +
            line(22, d + "/floppy", "vfat", "/dev/fd0") + line(23, d + "/cdrom", "iso9660", "/dev/sr0") +
            line(24, d + "/net", "nfs4", "server:/export") + line(25, d + "/tmp", "tmpfs", "tmpfs") +
            line(26, d + "/gone", "ext4", "/dev/sda1"));

    MediaRestoreDevice device(d + "/mountinfo", d + "/sys");
    ASSERT_TRUE(device.findDrives());
    const auto& drives = device.drives();
    ASSERT_EQ(drives.size(), 2u);
    EXPECT_EQ(drives[0].root, Quarnel::toUtf16(d + "/fixed/"));
    EXPECT_FALSE(drives[0].removable);
    ASSERT_EQ(drives[0].packages.size(), 1u);
    EXPECT_EQ(drives[0].packages[0], L"RESTORE1.TAR.X");
    EXPECT_EQ(drives[1].root, Quarnel::toUtf16(d + "/usb stick/"));
    EXPECT_TRUE(drives[1].removable);
    EXPECT_EQ(drives[1].packages, std::vector<std::wstring>{L"b.tar.x"});

    // A disk without packages still counts; an unreadable mount table is a failure with an empty list.
    ASSERT_EQ(runShell(d, "rm fixed/RESTORE1.TAR.X"), 0);
    ASSERT_TRUE(device.findDrives());
    ASSERT_EQ(device.drives().size(), 2u);
    EXPECT_TRUE(device.drives()[0].packages.empty());
    MediaRestoreDevice broken(d + "/no-such-table", d + "/sys");
    EXPECT_FALSE(broken.findDrives());
    EXPECT_TRUE(broken.drives().empty());
}

// Malformed or foreign text in the mount table: a mount point that is not UTF-8 or whose escapes are bad is
// left out, and the scan goes on with the rest.
TEST(MediaRestoreDevice, MountPointsThatCannotBeNamedAreSkipped) {
    TestPeers::TempDir dir{"drives"};
    const std::string d = dir.path();
    ASSERT_EQ(runShell(d, "mkdir -p sys/sda/sda1 ok \"$(printf 'caf\\351')\" && echo 0 > sys/sda/removable && "
                          ": > ok/a.tar.x && : > \"$(printf 'caf\\351')\"/l.tar.x"),
              0);
    auto line = [&](int id, const std::string& point, const std::string& source) {
        return std::to_string(id) + " 1 8:1 / " + point + " rw shared:1 - ext4 " + source + " rw\n";
    };
    writeFile(d + "/mountinfo", line(20, d + "/caf\xe9", "/dev/sda1") + line(21, d + "/ok\\000x", "/dev/sda1") +
                                    line(22, d + "/ok\\999", "/dev/sda1") + line(23, d + "/ok\\", "/dev/sda1") +
                                    line(24, d + "/o\\153", "/dev/sda\\9") + line(25, d + "/o\\153", "/dev/sda1"));

    MediaRestoreDevice device(d + "/mountinfo", d + "/sys");
    ASSERT_TRUE(device.findDrives());
    ASSERT_EQ(device.drives().size(), 1u);
    EXPECT_EQ(device.drives()[0].root, Quarnel::toUtf16(d + "/ok/"));
    EXPECT_EQ(device.drives()[0].packages, std::vector<std::wstring>{L"a.tar.x"});
}

TEST(MediaRestoreDevice, MountFieldEscapes) {
    const struct {
        const char* field;
        std::optional<std::string> text;
    } cases[] = {
        {"/media/usb\\040stick", "/media/usb stick"}, {"a\\134b\\011", "a\\b\t"}, {"\\377", "\xff"},
        {"plain", "plain"}, {"\\000", std::nullopt}, {"\\999", std::nullopt}, {"\\400", std::nullopt},
        {"\\08", std::nullopt}, {"x\\", std::nullopt}, {"x\\04", std::nullopt}, {"\\-12", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(unescapeMountField(c.field), c.text) << c.field;
}

// The machine's own mount table with a fixture disk mounted beside its real mounts: the fixture is found with
// its package, and every other drive found is a real mount of a device of this machine.
TEST(MediaRestoreDevice, ReadsTheMachinesOwnMountTable) {
    TestPeers::TempDir dir{"drives"};
    const std::string d = dir.path();
    ASSERT_EQ(runShell(d, "mkdir -p sys/ulvofix/ulvofix1 medium && echo 1 > sys/ulvofix/removable && "
                          ": > medium/p.tar.x && for b in /sys/block/*; do [ -e \"$b\" ] && ln -s \"$b\" sys/; done; true"),
              0);
    writeFile(d + "/mountinfo", TestPeers::readFile("/proc/self/mountinfo") + "999999 1 250:1 / " + d +
                                    "/medium rw shared:1 - ext4 /dev/ulvofix1 rw\n");

    // What the kernel's other table says is mounted from a device.
    std::set<std::string> deviceMounts;
    std::istringstream mounts(TestPeers::readFile("/proc/self/mounts"));
    std::string source, point, rest;
    while (mounts >> source >> point && std::getline(mounts, rest)) {
        std::string decoded;
        for (size_t i = 0; i < point.size(); ++i) {
            if (point[i] == '\\' && i + 3 < point.size()) {
                decoded += char(std::stoi(point.substr(i + 1, 3), nullptr, 8));
                i += 3;
            } else {
                decoded += point[i];
            }
        }
        if (source.rfind("/dev/", 0) == 0) deviceMounts.insert(decoded == "/" ? decoded : decoded + "/");
    }

    MediaRestoreDevice device(d + "/mountinfo", d + "/sys");
    ASSERT_TRUE(device.findDrives());
    int fixtures = 0;
    for (const MediaRestoreDrive& drive : device.drives()) {
        std::string root;
        ASSERT_TRUE(Platform::narrowPath(drive.root, root));
        if (root == d + "/medium/") {
            ++fixtures;
            EXPECT_TRUE(drive.removable);
            EXPECT_EQ(drive.packages, std::vector<std::wstring>{L"p.tar.x"});
        } else {
            EXPECT_EQ(deviceMounts.count(root), 1u) << root;
        }
    }
    EXPECT_EQ(fixtures, 1);
}
