/*
 * Tests how external drives are identified. ProbeVolumeInformation reads the label and serial from
 * FAT and ext4 images without mounting them, and blkid's reading is the reference.
 * ApplyDiskIdentity turns device-manager properties into a bus type, a removable flag and a disk
 * part of the unique id; AppendVolumeParts then adds the volume serial and label. Each test starts
 * the id as "_:\\". The last two tests check what GetDeviceUniqueId and GetVolumeDetails leave
 * behind when they fail.
 */
#include "libtarsel/volume_location.h"

#include "support/captured_log.h"
#include "support/peer_process.h"

#include <gtest/gtest.h>

#include <map>

using TestPeers::runShell;
using TestPeers::TempDir;

namespace {

// blkid in probe mode with export output prints KEY=value lines. Each line is split at its first
// '=', and lines without one are skipped. A failing blkid is recorded as a test failure, but
// whatever it printed is still returned.
std::map<std::string, std::string> blkidExport(const std::string& image) {
    std::string output;
    EXPECT_EQ(0, runShell("/", "blkid -p -o export '" + image + "' 2>/dev/null", &output));
    std::map<std::string, std::string> values;
    size_t start = 0;
    while (start < output.size()) {
        const size_t end = output.find('\n', start);
        const std::string line = output.substr(start, end - start);
        const size_t equals = line.find('=');
        if (equals != std::string::npos)
            values[line.substr(0, equals)] = line.substr(equals + 1);
        // With no newline left, the last line runs to the end of the output and start moves past
        // it, ending the loop.
        start = end == std::string::npos ? output.size() : end + 1;
    }
    return values;
}

}  // namespace

// Images made by the file systems' own tools, probed without mounting, against blkid's reading of them.
TEST(ProbeVolumeInformation, ReadsLabelAndSerialAsBlkidDoes) {
    TempDir dir("volume-probe");
    const struct {
        const char* name;
        const char* make;
        uint32_t serial;
    } cases[] = {
        {"fat.img", "truncate -s 8M fat.img && mkfs.vfat -i 1A2B3C4D -n DATA fat.img", 0x1A2B3C4Du},
        {"fat-nolabel.img", "truncate -s 8M fat-nolabel.img && mkfs.vfat -i 00C0FFEE fat-nolabel.img", 0x00C0FFEEu},
        {"ext4.img", "truncate -s 8M ext4.img && mkfs.ext4 -q -F -L backup-disk -U 12345678-9abc-def0-1234-56789abcdef0 ext4.img",
         0x12345678u},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The serial each tool is told to write is the one the probe must report. For ext4 that is
        // the UUID's first eight hex digits, 0x12345678.
        ASSERT_EQ(0, runShell(dir.path(), std::string(c.make) + " >/dev/null 2>&1"));
        const auto expected = blkidExport(dir.file(c.name));
        std::wstring label;
        uint32_t serial = 0;
        ASSERT_TRUE(ProbeVolumeInformation(dir.file(c.name), label, serial));
        const auto found = expected.find("LABEL");
        // A volume without a label has no LABEL line, so fat-nolabel.img expects an empty label.
        const std::string blkidLabel = found == expected.end() ? "" : found->second;
        // The labels here are ASCII, so widening byte by byte matches what the probe decodes.
        EXPECT_EQ(std::wstring(blkidLabel.begin(), blkidLabel.end()), label);
        EXPECT_EQ(c.serial, serial);
        // blkid writes a FAT serial as its two halves.
        if (std::string(c.name).compare(0, 3, "fat") == 0) {
            char text[16];
            // 0x1A2B3C4D is printed as 1A2B-3C4D.
            std::snprintf(text, sizeof text, "%04X-%04X", serial >> 16, serial & 0xFFFF);
            EXPECT_EQ(text, expected.at("UUID"));
        }
    }
    std::wstring label;
    uint32_t serial = 0;
    // An image of zeros carries no file system the probe knows, so it must fail.
    TestPeers::writeFile(dir.file("zeros"), std::string(65536, '\0'));
    EXPECT_FALSE(ProbeVolumeInformation(dir.file("zeros"), label, serial));
}

// Disks as the device manager records them, and the volume on them.
TEST(ExternalDriveId, FormsTheIdFromDiskAndVolume) {
    const std::map<std::string, std::string> usb{{"ID_BUS", "usb"}, {"ID_SERIAL_SHORT", "0123ABCD"}};
    const std::map<std::string, std::string> firewire{{"ID_BUS", "ieee1394"}};
    const std::map<std::string, std::string> sata{{"ID_BUS", "ata"}, {"ID_ATA_SATA", "1"}, {"ID_SERIAL_SHORT", "WD-123"}};
    // nvme has no ID_BUS, yet it is expected as BusTypeNvme, so the device name alone yields that
    // bus.
    const std::map<std::string, std::string> nvme{{"DEVNAME", "/dev/nvme0n1"}};
    const struct {
        const char* what;
        DiskIdentity disk;
        uint32_t serial;
        const wchar_t* label;
        int32_t bus;
        const wchar_t* expected;
    } cases[] = {
        {"usb", {usb, true, "1-1.2/0123ABCD"}, 0x1A2B3C4D, L"DATA", BusTypeUsb, L"_:\\__0123ABCD__\\__1A2B3C4D__\\__DATA__\\"},
        {"usb without label", {usb, true, "0123ABCD"}, 0x1A2B3C4D, L"", BusTypeUsb, L"_:\\__0123ABCD__\\__1A2B3C4D__\\__NoVol__"},
        {"usb without serial", {usb, true, "0123ABCD"}, 0, L"DATA", BusTypeUsb, L"_:\\__0123ABCD__\\__NoSN__\\__DATA__\\"},
        {"usb with neither", {usb, true, "0123ABCD"}, 0, L"", BusTypeUsb, L""},
        {"usb without parent", {usb, true, std::nullopt}, 0, L"DATA", BusTypeUsb, L""},
        {"usb without parent, with serial", {usb, false, std::nullopt}, 0xABC, L"X", BusTypeUsb,
         L"_:\\__NoDevId__\\__ABC__\\__X__\\"},
        {"firewire", {firewire, false, "0x00d04b00aabbccdd"}, 0x1, L"F", BusType1394, L"_:\\__0x00d04b00aabbccdd__\\__1__\\__F__\\"},
    };
    // Each id part is wrapped in double underscores and followed by a backslash. The disk part is
    // the third field after its last '/', so 1-1.2/0123ABCD gives 0123ABCD; for firewire the field
    // is kept whole. The serial follows in uppercase hex without leading zeros (0xABC gives ABC,
    // 0x1 gives 1), then the label. Missing parts show as NoDevId, NoSN or NoVol, the last without
    // its closing backslash. A zero serial with an empty label, and the "usb without parent" case,
    // empty the id altogether.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        VolumeDetails details;
        details.uniqueId = L"_:\\";
        ApplyDiskIdentity(details, c.disk);
        EXPECT_EQ(c.bus, details.connectionType);
        EXPECT_EQ(c.disk.removable, details.removableMedia);
        AppendVolumeParts(details, c.serial, c.label);
        EXPECT_EQ(c.expected, details.uniqueId);
    }
    // Fixed disks carry only their own part; the volume parts are for external ones.
    const struct {
        std::map<std::string, std::string> properties;
        int32_t bus;
        const wchar_t* expected;
    } fixed[] = {
        {sata, BusTypeSata, L"_:\\__WD-123__\\"},
        {{{"ID_BUS", "ata"}, {"ID_ATA_SATA", "1"}}, BusTypeSata, L"_:\\"},
        {{{"ID_BUS", "ata"}}, BusTypeAta, L"_:\\"},
        {nvme, BusTypeNvme, L"_:\\"},
        {{}, BusTypeUnknown, L"_:\\"},
    };
    // These disks are not removable and have no third field. Only a SATA disk with a short serial
    // adds a part. Without the SATA flag an ata disk is BusTypeAta, and an empty map is
    // BusTypeUnknown.
    for (const auto& c : fixed) {
        VolumeDetails details;
        details.uniqueId = L"_:\\";
        ApplyDiskIdentity(details, DiskIdentity{c.properties, false, std::nullopt});
        EXPECT_EQ(c.bus, details.connectionType);
        EXPECT_EQ(c.expected, details.uniqueId);
    }
}

// Details left at their defaults make GetDeviceUniqueId fail. It overwrites the earlier id with
// "_:\\" and the bus with unknown instead of keeping them.
TEST(ExternalDriveId, DiskNumberUnknownFindsNoDisk) {
    VolumeDetails details;
    details.uniqueId = L"left over";
    details.connectionType = BusTypeUsb;
    EXPECT_FALSE(GetDeviceUniqueId(details));
    EXPECT_EQ(L"_:\\", details.uniqueId);
    EXPECT_EQ(BusTypeUnknown, details.connectionType);
}

// /proc has no device to open, so GetVolumeDetails fails and leaves deviceNumber at -1 and
// driveType at VolumeDriveNoRootDir. It logs exactly one error record, naming the failed
// CreateFile.
TEST(GetVolumeDetails, AVolumeWithoutDeviceCannotBeOpened) {
    TestSupport::CapturedLog log("libtarsel:volume_info");
    VolumeDetails details;
    EXPECT_FALSE(GetVolumeDetails(L"/proc", details));
    EXPECT_EQ(-1, details.deviceNumber);
    EXPECT_EQ(VolumeDriveNoRootDir, details.driveType);
    ASSERT_EQ(1u, log.records().size());
    EXPECT_EQ(Quarnel::ERROR, log.records()[0].level);
    EXPECT_NE(std::string::npos, log.records()[0].text.find("GetVolumeDetails - unable to CreateFile "));
}
