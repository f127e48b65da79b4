// Shipped-drive discovery over a mount table and a block-device folder made by the test.
#include <gtest/gtest.h>

#include "kivrel/restore/lib/MediaRestoreDevice.h"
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

TEST(MediaRestoreDevice, ReadsTheMachinesOwnMountTable) {
    MediaRestoreDevice device;
    EXPECT_TRUE(device.findDrives());
    for (const MediaRestoreDrive& drive : device.drives()) EXPECT_EQ(drive.root.back(), L'/');
}
