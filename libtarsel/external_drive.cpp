/*
 * Builds a volume's unique id from what udev and blkid report about the disk behind a mount point.
 * GetVolumeDetails finds the mount entry, maps its block device to the whole disk and calls
 * GetDeviceUniqueId. That call resets the details, reads the disk's udev properties and lets
 * ApplyDiskIdentity append bus-dependent parts to the id. Only for USB and IEEE 1394 disks does
 * AppendVolumeParts then add the volume's label and UUID-derived serial.
 */
#include "libtarsel/volume_location.h"
#include "libtarsel/loggers.h"
#include "libtarsel/volume_table.h"

#include "quarnel/log.h"
#include "quarnel/string.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include <blkid/blkid.h>
#include <fcntl.h>
#include <libudev.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::wstring part(const std::string& text) {
    return L"__" + Quarnel::toUtf16(text) + L"__\\";
}

std::string property(const DiskIdentity& disk, const char* name) {
    const auto found = disk.properties.find(name);
    return found == disk.properties.end() ? std::string() : found->second;
}

// ID_BUS is tested first. A disk whose bus is something else still counts as NVMe when its device
// node starts with "/dev/nvme".
int32_t busType(const DiskIdentity& disk) {
    const std::string bus = property(disk, "ID_BUS");
    if (bus == "usb")
        return BusTypeUsb;
    if (bus == "ieee1394")
        return BusType1394;
    if (bus == "ata")
        return property(disk, "ID_ATA_SATA") == "1" ? BusTypeSata : BusTypeAta;
    if (bus == "nvme" || property(disk, "DEVNAME").compare(0, 9, "/dev/nvme") == 0)
        return BusTypeNvme;
    if (bus == "scsi")
        return BusTypeScsi;
    return BusTypeUnknown;
}

struct UdevDeleter {
    void operator()(udev* u) const { udev_unref(u); }
    void operator()(udev_device* d) const { udev_device_unref(d); }
};

DiskIdentity readDiskIdentity(udev_device* disk) {
    DiskIdentity identity;
    for (udev_list_entry* entry = udev_device_get_properties_list_entry(disk); entry;
         entry = udev_list_entry_get_next(entry))
        identity.properties[udev_list_entry_get_name(entry)] = udev_list_entry_get_value(entry);
    const char* removable = udev_device_get_sysattr_value(disk, "removable");
    identity.removable = removable && std::string(removable) == "1";
    // IEEE 1394 disks are matched to a firewire parent of any device type, and all others to a USB
    // parent of type usb_device.
    const char* subsystem = property(identity, "ID_BUS") == "ieee1394" ? "firewire" : "usb";
    const char* devtype = property(identity, "ID_BUS") == "ieee1394" ? nullptr : "usb_device";
    // The parent that carries the disk's own identity: its serial number where the device reports one,
    // else its place on the bus.
    if (udev_device* parent = udev_device_get_parent_with_subsystem_devtype(disk, subsystem, devtype)) {
        const char* serial = udev_device_get_sysattr_value(parent, "serial");
        if (!serial)
            serial = udev_device_get_sysattr_value(parent, "guid");
        // An empty serial counts as none, so the parent's sysfs name is used instead.
        identity.parentInstanceId = serial && *serial ? serial : udev_device_get_sysname(parent);
    }
    return identity;
}

uint32_t serialFromUuid(const std::string& uuid) {
    std::string hex;
    for (char c : uuid)
        if (c != '-')
            hex += c;
    // Eight digits are a FAT or exFAT serial; sixteen an NTFS one, whose low half is the volume serial;
    // a longer UUID gives its first 32 bits.
    if (hex.size() == 16)
        hex = hex.substr(8);
    else if (hex.size() > 8)
        hex = hex.substr(0, 8);
    // "1234-ABCD" gives 0x1234ABCD, and the sixteen digits "0123456789ABCDEF" keep "89ABCDEF". A
    // leftover non-hex digit gives 0, and so does an empty UUID.
    char* end = nullptr;
    const unsigned long value = std::strtoul(hex.c_str(), &end, 16);
    return hex.empty() || *end ? 0 : static_cast<uint32_t>(value);
}

}  // namespace

void ApplyDiskIdentity(VolumeDetails& details, const DiskIdentity& disk) {
    details.removableMedia = disk.removable;
    details.connectionType = busType(disk);
    switch (details.connectionType) {
    case BusType1394:
    case BusTypeUsb:
        // A USB or IEEE 1394 disk with no parent found gets a marker, which AppendVolumeParts
        // later checks for.
        if (!disk.parentInstanceId) {
            details.uniqueId += L"__NoDevId__\\";
        } else {
            const std::string& id = *disk.parentInstanceId;
            const size_t slash = id.find_last_of("\\/");
            details.uniqueId += part(slash == std::string::npos ? id : id.substr(slash + 1));
        }
        break;
    case BusTypeSata: {
        // A disk that reports no serial number has nothing to tell it apart by.
        const std::string serial = property(disk, "ID_SERIAL_SHORT");
        if (!serial.empty())
            details.uniqueId += part(serial);
        break;
    }
    default:
        break;
    }
}

bool GetDeviceUniqueId(VolumeDetails& details) {
    // Every output field is reset before any check, so a false return still leaves the defaults:
    // bus unknown, no device instance and id "_:\".
    details.connectionType = BusTypeUnknown;
    details.devInst = 0;
    details.uniqueId = L"_:\\";
    details.removableMedia = false;
    if (details.deviceNumber == -1)
        return false;
    std::unique_ptr<udev, UdevDeleter> context(udev_new());
    if (!context)
        return false;
    std::unique_ptr<udev_device, UdevDeleter> disk(
        udev_device_new_from_devnum(context.get(), 'b', static_cast<dev_t>(static_cast<uint32_t>(details.deviceNumber))));
    // A device udev does not know is not an error: the defaults stay and the call succeeds.
    if (!disk)
        return true;
    details.devInst = udev_device_get_devnum(disk.get());
    ApplyDiskIdentity(details, readDiskIdentity(disk.get()));
    return true;
}

void AppendVolumeParts(VolumeDetails& details, uint32_t serialNumber, const std::wstring& label) {
    if (serialNumber != 0) {
        char hex[16];
        std::snprintf(hex, sizeof hex, "%X", serialNumber);
        details.uniqueId += part(hex);
        // With serial 0x1234ABCD and label "BACKUP" the id gains "__1234ABCD__\__BACKUP__\". With
        // no label it ends in "__NoVol__".
        details.uniqueId += label.empty() ? L"__NoVol__" : part(Quarnel::toUtf8(label));
    } else if (details.uniqueId.find(L"__NoDevId__") == std::wstring::npos && !label.empty()) {
        details.uniqueId += L"__NoSN__\\" + part(Quarnel::toUtf8(label));
    } else {
        details.uniqueId.clear();
    }
}

bool ProbeVolumeInformation(const std::string& device, std::wstring& label, uint32_t& serialNumber) {
    blkid_probe probe = blkid_new_probe_from_filename(device.c_str());
    if (!probe)
        return false;
    blkid_probe_enable_superblocks(probe, 1);
    blkid_probe_set_superblocks_flags(probe, BLKID_SUBLKS_LABEL | BLKID_SUBLKS_UUID | BLKID_SUBLKS_TYPE);
    // Only a result of 0 counts. Any other result, including no file system found, leaves label
    // and serial untouched.
    const bool found = blkid_do_safeprobe(probe) == 0;
    if (found) {
        const char* value = nullptr;
        label = blkid_probe_lookup_value(probe, "LABEL", &value, nullptr) == 0 ? Quarnel::toUtf16(value) : L"";
        serialNumber = blkid_probe_lookup_value(probe, "UUID", &value, nullptr) == 0 ? serialFromUuid(value) : 0;
    }
    blkid_free_probe(probe);
    return found;
}

bool GetVolumeDetails(const std::wstring& mountPath, VolumeDetails& details) {
    const std::string path = Quarnel::toUtf8(mountPath);
    MountEntry volume;
    for (const MountEntry& mount : readMountTable(systemMountTable)) {
        // A path with a trailing slash, such as "/media/disk/", still matches the entry
        // "/media/disk", and the first match wins.
        if (mount.target == path || mount.target + "/" == path) {
            volume = mount;
            break;
        }
    }
    details.driveType = volume.target.empty() ? VolumeDriveNoRootDir : volume.driveType;
    details.deviceNumber = -1;
    const int fd = volume.isBlockDevice ? open(volume.source.c_str(), O_PATH | O_CLOEXEC) : -1;
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) {
        // A missing mount entry, a source that is no block device and a failed fstat are all
        // reported as ENODEV. Only a failed open reports its own errno.
        const int error = fd < 0 && volume.isBlockDevice ? errno : ENODEV;
        if (fd >= 0)
            close(fd);
        QUARNEL_LOG_ERROR(Tarsel::g_volumeInfoLog) << "GetVolumeDetails - unable to CreateFile "
                                       << (volume.source.empty() ? path : volume.source) << ", error = " << error;
        return false;
    }
    close(fd);
    dev_t wholeDisk = 0;
    // A partition's number is replaced by that of its whole disk, whose udev entry carries the bus
    // and serial. If blkid cannot map it, the number is kept as it is.
    if (blkid_devno_to_wholedisk(st.st_rdev, nullptr, 0, &wholeDisk) != 0)
        wholeDisk = st.st_rdev;
    details.deviceNumber = static_cast<int32_t>(wholeDisk);
    if (GetDeviceUniqueId(details) && (details.connectionType == BusType1394 || details.connectionType == BusTypeUsb) &&
        !details.uniqueId.empty()) {
        std::wstring label;
        uint32_t serial = 0;
        // The probe reads the mounted partition, not the whole disk. When it fails, the drive
        // keeps no id, yet the call still succeeds.
        if (!ProbeVolumeInformation(volume.source, label, serial))
            details.uniqueId.clear();
        else
            AppendVolumeParts(details, serial, label);
        QUARNEL_LOG_DEBUG(Tarsel::g_externalDriveLog)
            << "External Drive Mapping: Drive=" << path << "  UniqueId=" << Quarnel::toUtf8(details.uniqueId);
    }
    return true;
}
