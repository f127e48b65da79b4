#pragma once
// The machine's volumes as one process-wide picture, and path questions answered from it.
//
// Volumes are the mounts of /proc/self/mountinfo. A mount of a non-removable local file system is a fixed
// volume; network file systems, RAM file systems and removable or optical block devices are the non-fixed
// ones; kernel pseudo file systems are no volumes. A volume's real device name is its block device with
// every symbolic link resolved (/dev/disk/by-uuid/x gives /dev/sda1), or "/dev/block/MAJOR:MINOR" for a
// file system without a device node. Mount paths always end in "/".

#include <boost/signals2/signal.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

class VolumeLocationHelper {
public:
    // Ordered and compared by key alone.
    struct VolumeSignalInfo {
        std::wstring key;
        std::wstring value;
        bool operator<(const VolumeSignalInfo& other) const { return key < other.key; }
        bool operator==(const VolumeSignalInfo& other) const { return key == other.key; }
    };
    struct VolumeLocation {
        std::wstring deviceName;
        std::wstring relativePath;
    };
    typedef boost::signals2::signal<void(std::vector<VolumeSignalInfo>)> ChangeSignal;

    // Rebuilds the tables from the running system's mount table, then emits the added and the removed
    // locations (on the calling thread, after the tables' lock is released).
    static void RefreshVolumeLocations();
    // The same from a mount table in mountinfo format.
    static void RefreshVolumeLocations(const std::string& mountTable);

    // The device of the path's volume (empty when the volume is no fixed one) and the path below it; two
    // empty strings when the volume cannot be determined.
    static VolumeLocation GetVolumeLocation(const std::wstring& path);
    static std::set<std::wstring> GetFixedMountPoints();
    // True for a UNC path ("\\server\share"; not "\\?\" or "\\.\") and for a path under a non-fixed mount.
    static bool IsNetworkOrNonFixedPath(const std::wstring& path);
    // The mount path of the fixed volume labelled "system reserved" (any case), or empty.
    static std::wstring GetSystemReservedVolume();

    static ChangeSignal& VolumesAdded();
    static ChangeSignal& VolumesRemoved();
};

// The mount path of the volume that holds the path (symbolic links resolved; the path need not exist) and
// the rest of the resolved path below it, beginning with "/". False, with an error logged, when the path is
// not absolute or no mount holds it.
bool SplitVolumePath(const std::wstring& path, std::wstring& volume, std::wstring& remainder);

// The target of a symbolic link (followed to its end), or the name itself.
std::wstring ResolveDeviceLink(const std::wstring& name);

// The canonical form of an existing path (links and "." and ".." resolved), or empty. This file system has
// no short names, so the short form is the canonical one as well.
std::wstring GetNormalizedLongPath(const std::wstring& path);
std::wstring GetShortPath(const std::wstring& path);

// Replaces each of ?*<>| CR LF by "%" and its two lower-case hexadecimal digits.
void EscapePathChars(std::wstring& text);

// Drive types of one volume, with the values callers of the drive-type query know.
constexpr uint32_t VolumeDriveUnknown = 0;
constexpr uint32_t VolumeDriveNoRootDir = 1;
constexpr uint32_t VolumeDriveRemovable = 2;
constexpr uint32_t VolumeDriveFixed = 3;
constexpr uint32_t VolumeDriveRemote = 4;
constexpr uint32_t VolumeDriveCdrom = 5;
constexpr uint32_t VolumeDriveRamdisk = 6;

// Storage interface types of a disk.
constexpr int32_t BusTypeUnknown = 0;
constexpr int32_t BusTypeScsi = 1;
constexpr int32_t BusTypeAta = 3;
constexpr int32_t BusType1394 = 4;
constexpr int32_t BusTypeUsb = 7;
constexpr int32_t BusTypeSata = 11;
constexpr int32_t BusTypeNvme = 17;

struct VolumeDetails {
    int32_t connectionType = BusTypeUnknown;
    uint64_t devInst = 0;  // the disk's device number; 0 when the disk was not found
    uint32_t driveType = VolumeDriveUnknown;
    int32_t deviceNumber = -1;
    bool removableMedia = false;
    std::wstring uniqueId;
};

// What the device manager knows of one disk: its udev properties, its removable flag and, for a disk on
// USB or IEEE 1394, the instance ID of the device it hangs on (none when that parent was not found).
struct DiskIdentity {
    std::map<std::string, std::string> properties;
    bool removable = false;
    std::optional<std::string> parentInstanceId;
};

// Describes the volume mounted at the mount path. False, with an error logged, only when the volume's
// device cannot be opened. For a USB or IEEE 1394 disk the unique ID, "_:\__disk__\__serial__\__label__\"
// (the form of a drive root, as stored identifiers have it), stays the same wherever the disk is mounted.
bool GetVolumeDetails(const std::wstring& mountPath, VolumeDetails& details);
// Finds the disk of details.deviceNumber and starts the unique ID with its disk part. False when the
// device number is -1.
bool GetDeviceUniqueId(VolumeDetails& details);
// The disk part of a found disk: sets the connection type and removable flag and appends to uniqueId.
void ApplyDiskIdentity(VolumeDetails& details, const DiskIdentity& disk);
// The volume parts of a USB or IEEE 1394 disk's ID; empties it where no stable ID can be formed.
void AppendVolumeParts(VolumeDetails& details, uint32_t serialNumber, const std::wstring& label);

// The label and the 32-bit serial number of the file system on a device or image, read from its
// superblock without mounting it. A file system with a 128-bit UUID gives that UUID's first 32 bits.
bool ProbeVolumeInformation(const std::string& device, std::wstring& label, uint32_t& serialNumber);
