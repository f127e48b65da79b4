/*
 * Holds one process-wide, mutex-guarded picture of the mounted volumes: fixed volumes in two maps
 * between mount path and device, non-fixed mount paths in a set, and the system-reserved mount
 * path. A refresh empties these and rebuilds them from a mountinfo text. It compares sorted
 * snapshots from before and after to find added and removed volumes, and fires the signals only
 * once the lock is released. The queries read the same tables under the lock, while the free path
 * functions resolve paths through the file system.
 */
#include "libtarsel/volume_location.h"
#include "libtarsel/loggers.h"
#include "libtarsel/volume_table.h"

#include "quarnel/log.h"
#include "quarnel/string.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <iterator>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include <strings.h>

namespace {

// One object made on first use, so that threads that reach the tables first at the same time share one.
struct VolumeTables {
    std::mutex lock;
    std::unordered_map<std::wstring, std::wstring> mountPointToDevice;
    std::unordered_map<std::wstring, std::wstring> deviceToMountPoint;
    std::unordered_set<std::wstring> nonFixedDisks;
    std::wstring systemReservedVolume;
    VolumeLocationHelper::ChangeSignal volumesAdded;
    VolumeLocationHelper::ChangeSignal volumesRemoved;
};

VolumeTables& tables() {
    static VolumeTables instance;
    return instance;
}

// Mount paths get one trailing slash so that prefix tests stop at a path boundary: "/mnt/data"
// gives "/mnt/data/", "/" stays "/", and an empty target gives "/".
std::wstring mountKey(const std::string& target) {
    std::wstring key = Quarnel::toUtf16(target);
    if (key.empty() || key.back() != L'/')
        key += L'/';
    return key;
}

std::string labelOf(const MountEntry& mount) {
    // Only block devices are probed. Any failure gives an empty label, which never matches "system
    // reserved".
    if (!mount.isBlockDevice)
        return {};
    std::wstring label;
    uint32_t serial = 0;
    if (!ProbeVolumeInformation(mount.source, label, serial))
        return {};
    return Quarnel::toUtf8(label);
}

// Fixed volumes are keyed by device and non-fixed ones by mount path. Since entries compare by key
// alone, a fixed device that moved to another mount path counts as neither added nor removed.
std::vector<VolumeLocationHelper::VolumeSignalInfo> sortedFixed(
    const std::unordered_map<std::wstring, std::wstring>& deviceToMountPoint) {
    std::vector<VolumeLocationHelper::VolumeSignalInfo> list;
    for (const auto& [device, mountPoint] : deviceToMountPoint)
        list.push_back({device, mountPoint});
    std::sort(list.begin(), list.end());
    return list;
}

std::vector<VolumeLocationHelper::VolumeSignalInfo> sortedOther(const std::unordered_set<std::wstring>& paths) {
    std::vector<VolumeLocationHelper::VolumeSignalInfo> list;
    for (const std::wstring& path : paths)
        list.push_back({path, L""});
    std::sort(list.begin(), list.end());
    return list;
}

void appendDifference(std::vector<VolumeLocationHelper::VolumeSignalInfo>& out,
                      const std::vector<VolumeLocationHelper::VolumeSignalInfo>& from,
                      const std::vector<VolumeLocationHelper::VolumeSignalInfo>& without) {
    // std::set_difference needs both inputs sorted in the same order, which sortedFixed and
    // sortedOther provide.
    std::set_difference(from.begin(), from.end(), without.begin(), without.end(), std::back_inserter(out));
}

void rebuild(VolumeTables& state, const std::vector<MountEntry>& mounts) {
    for (const MountEntry& mount : mounts) {
        // Unknown drive types and types without a root folder are not volumes. Every other type
        // that is not fixed goes to the non-fixed set.
        if (mount.driveType == VolumeDriveUnknown || mount.driveType == VolumeDriveNoRootDir)
            continue;
        const std::wstring path = mountKey(mount.target);
        const std::string label = labelOf(mount);
        const bool systemReserved = strcasecmp(label.c_str(), "system reserved") == 0;
        QUARNEL_LOG_TRACE(Tarsel::g_volumeInfoLog) << "* Volume = " << mount.target << " deviceName = " << mount.device
                                       << " driveType = " << mount.driveType;
        QUARNEL_LOG_TRACE(Tarsel::g_volumeInfoLog) << "* VolumeLabel = " << label;
        if (mount.driveType == VolumeDriveFixed) {
            const std::wstring device = Quarnel::toUtf16(mount.device);
            // emplace keeps the first entry for a key. When one device is mounted at two paths,
            // both paths map to it, but the device maps back only to the first path.
            state.mountPointToDevice.emplace(path, device);
            state.deviceToMountPoint.emplace(device, path);
            QUARNEL_LOG_TRACE(Tarsel::g_volumeInfoLog) << "<mountName = " << Quarnel::toUtf8(path) << ">";
            QUARNEL_LOG_TRACE(Tarsel::g_volumeInfoLog) << "<deviceName = " << mount.device << ">";
            if (systemReserved) {
                // When several fixed volumes carry the label, the last one read wins.
                state.systemReservedVolume = path;
                QUARNEL_LOG_TRACE(Tarsel::g_volumeInfoLog) << "m_szSystemReservedVolume = " << Quarnel::toUtf8(path);
            }
        } else {
            state.nonFixedDisks.insert(path);
            QUARNEL_LOG_TRACE(Tarsel::g_volumeInfoLog) << "<nonFixedDisks(mountName) = " << Quarnel::toUtf8(path) << ">";
        }
    }
}

void refreshFrom(const std::string& mountTable) {
    VolumeTables& state = tables();
    std::vector<VolumeLocationHelper::VolumeSignalInfo> added, removed;
    {
        std::lock_guard<std::mutex> guard(state.lock);
        // Snapshots are taken before the tables are emptied, so a mount that vanished still
        // appears in the old list and ends up in removed.
        const auto oldFixed = sortedFixed(state.deviceToMountPoint);
        const auto oldOther = sortedOther(state.nonFixedDisks);
        state.mountPointToDevice.clear();
        state.deviceToMountPoint.clear();
        state.nonFixedDisks.clear();
        state.systemReservedVolume.clear();
        rebuild(state, readMountTable(mountTable));
        const auto newFixed = sortedFixed(state.deviceToMountPoint);
        const auto newOther = sortedOther(state.nonFixedDisks);
        // added holds the fixed entries first and then the non-fixed ones, each part sorted;
        // removed is built the same way.
        appendDifference(added, newFixed, oldFixed);
        appendDifference(added, newOther, oldOther);
        appendDifference(removed, oldFixed, newFixed);
        appendDifference(removed, oldOther, newOther);
    }
    // Emitted outside the lock: std::mutex is not recursive, so a handler that queries the tables
    // would otherwise deadlock.
    state.volumesAdded(added);
    state.volumesRemoved(removed);
}

}  // namespace

void VolumeLocationHelper::RefreshVolumeLocations() {
    refreshFrom(systemMountTable);
}

void VolumeLocationHelper::RefreshVolumeLocations(const std::string& mountTable) {
    refreshFrom(mountTable);
}

VolumeLocationHelper::VolumeLocation VolumeLocationHelper::GetVolumeLocation(const std::wstring& path) {
    VolumeLocation location;
    std::wstring volume;
    // The volume comes from the running system's mount table, and the device from the tables as
    // last rebuilt. A volume that is not a fixed one leaves deviceName empty but relativePath set.
    if (!SplitVolumePath(path, volume, location.relativePath))
        return {};
    VolumeTables& state = tables();
    std::lock_guard<std::mutex> guard(state.lock);
    const auto found = state.mountPointToDevice.find(volume);
    if (found != state.mountPointToDevice.end())
        location.deviceName = found->second;
    return location;
}

std::set<std::wstring> VolumeLocationHelper::GetFixedMountPoints() {
    VolumeTables& state = tables();
    std::lock_guard<std::mutex> guard(state.lock);
    std::set<std::wstring> mountPoints;
    for (const auto& entry : state.mountPointToDevice)
        mountPoints.insert(entry.first);
    return mountPoints;
}

bool VolumeLocationHelper::IsNetworkOrNonFixedPath(const std::wstring& path) {
    // Two leading backslashes mean a UNC path, unless the third character is a question mark or a
    // dot; those device forms fall through to the mount check.
    if (path.compare(0, 2, L"\\\\") == 0 && (path.size() == 2 || (path[2] != L'?' && path[2] != L'.')))
        return true;
    VolumeTables& state = tables();
    std::lock_guard<std::mutex> guard(state.lock);
    return std::any_of(state.nonFixedDisks.begin(), state.nonFixedDisks.end(),
                       [&](const std::wstring& mountPath) { return path.compare(0, mountPath.size(), mountPath) == 0; });
}

std::wstring VolumeLocationHelper::GetSystemReservedVolume() {
    // Under the lock: a rebuild on another thread replaces the string.
    VolumeTables& state = tables();
    std::lock_guard<std::mutex> guard(state.lock);
    return state.systemReservedVolume;
}

VolumeLocationHelper::ChangeSignal& VolumeLocationHelper::VolumesAdded() {
    return tables().volumesAdded;
}

VolumeLocationHelper::ChangeSignal& VolumeLocationHelper::VolumesRemoved() {
    return tables().volumesRemoved;
}

bool SplitVolumePath(const std::wstring& path, std::wstring& volume, std::wstring& remainder) {
    const std::string narrow = Quarnel::toUtf8(path);
    std::string resolved;
    int error = 0;
    if (!resolvePhysicalPath(narrow, resolved, error)) {
        QUARNEL_LOG_ERROR(Tarsel::g_libraryLog) << "Failed to determine volume for " << narrow << ": " << error;
        return false;
    }
    const std::string mountPoint = mountPointOf(systemMountTable, resolved);
    if (mountPoint.empty()) {
        QUARNEL_LOG_ERROR(Tarsel::g_libraryLog) << "Failed to determine volume for " << narrow << ": " << ENOENT;
        return false;
    }
    volume = mountKey(mountPoint);
    // n keeps the mount path's slash in the remainder. For volume "/mnt/data/" (10 characters) and
    // resolved "/mnt/data/x/y", n is 9 and the remainder is "/x/y"; for "/", n is 0 and the whole
    // path remains. std::min keeps substr in range, and a resolved path equal to the mount point
    // without its slash leaves an empty remainder, which is turned into "/" below.
    const size_t n = volume.size() - 1;
    remainder = Quarnel::toUtf16(resolved.substr(std::min(n, resolved.size())));
    if (remainder.empty())
        remainder = L"/";
    return true;
}

std::wstring ResolveDeviceLink(const std::wstring& name) {
    char target[PATH_MAX];
    // realpath needs the whole chain to exist. On failure the name is returned unchanged, whereas
    // GetShortPath returns empty.
    if (!realpath(Quarnel::toUtf8(name).c_str(), target))
        return name;
    return Quarnel::toUtf16(target);
}

std::wstring GetShortPath(const std::wstring& path) {
    char canonical[PATH_MAX];
    if (!realpath(Quarnel::toUtf8(path).c_str(), canonical))
        return {};
    return Quarnel::toUtf16(canonical);
}

std::wstring GetNormalizedLongPath(const std::wstring& path) {
    return GetShortPath(path);
}

void EscapePathChars(std::wstring& text) {
    static const std::wstring special = L"?*<>|\r\n";
    std::wstring escaped;
    escaped.reserve(text.size());
    for (wchar_t c : text) {
        if (special.find(c) == std::wstring::npos) {
            escaped += c;
            continue;
        }
        static const wchar_t digits[] = L"0123456789abcdef";
        escaped += L'%';
        // Two hexadecimal digits of the low byte suffice because every escaped character is below
        // 0x80: "a?b" becomes "a%3fb", and a line feed becomes "%0a".
        escaped += digits[(c >> 4) & 0xF];
        escaped += digits[c & 0xF];
    }
    text.swap(escaped);
}
