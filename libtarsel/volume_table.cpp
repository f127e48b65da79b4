/*
 * Reads a mount table in mountinfo format through libmount and turns each mount into a MountEntry.
 * Each entry gets a drive type from the mount's network and pseudo flags, its file-system type
 * and, for block devices, the sysfs flags of the disk. Each call loads its own table, so the
 * functions share no state. resolvePhysicalPath gives the real form of a path, and mountPointOf
 * walks that form upward to the nearest mount target.
 */
#include "libtarsel/volume_table.h"
#include "libtarsel/volume_location.h"

#include "quarnel/string.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <memory>

#include <libmount/libmount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

// The calling process's own view of its mounts.
const char* const systemMountTable = "/proc/self/mountinfo";

namespace {

// Deleters let unique_ptr release the libmount objects on every return path.
struct TableDeleter {
    void operator()(libmnt_table* table) const { mnt_unref_table(table); }
};
struct IterDeleter {
    void operator()(libmnt_iter* iter) const { mnt_free_iter(iter); }
};
typedef std::unique_ptr<libmnt_table, TableDeleter> TablePtr;

// Null when libmount cannot read or parse the file.
TablePtr loadTable(const std::string& mountTable) {
    return TablePtr(mnt_new_table_from_file(mountTable.c_str()));
}

// True only when the file opens and its first token parses as a non-zero integer, so a missing
// file counts as false.
bool readFlag(const std::string& file) {
    std::ifstream in(file);
    int value = 0;
    return (in >> value) && value != 0;
}

// Removable and optical disks by the kernel's flag of the disk (a partition asks its disk).
uint32_t blockDriveType(dev_t device) {
    const std::string node = "/sys/dev/block/" + std::to_string(major(device)) + ":" + std::to_string(minor(device));
    const bool removable = readFlag(node + "/removable") || readFlag(node + "/../removable");
    if (!removable)
        return VolumeDriveFixed;
    // realpath follows the /sys/dev/block link to the kernel's device directory, where optical
    // drives appear under names like ".../block/sr0".
    char target[PATH_MAX];
    if (realpath(node.c_str(), target) && std::string(target).find("/block/sr") != std::string::npos)
        return VolumeDriveCdrom;
    return VolumeDriveRemovable;
}

MountEntry entryOf(libmnt_fs* fs) {
    MountEntry entry;
    const char* target = mnt_fs_get_target(fs);
    const char* source = mnt_fs_get_srcpath(fs);
    const char* type = mnt_fs_get_fstype(fs);
    const std::string fsType = type ? type : "";
    entry.target = target ? target : "";
    entry.source = source ? source : "";
    // Used when the source is not a block device node: for example, devno 0:45 gives the name
    // "/dev/block/0:45".
    const dev_t devno = mnt_fs_get_devno(fs);
    struct stat st;
    // st is filled only when the source lies under /dev/, so st_rdev is read below only when
    // isBlockDevice is true.
    entry.isBlockDevice = entry.source.compare(0, 5, "/dev/") == 0 && stat(entry.source.c_str(), &st) == 0 &&
                          S_ISBLK(st.st_mode);
    // ResolveDeviceLink works on UTF-16 strings, hence the conversions both ways.
    if (entry.isBlockDevice)
        entry.device = Quarnel::toUtf8(ResolveDeviceLink(Quarnel::toUtf16(entry.source)));
    else
        entry.device = "/dev/block/" + std::to_string(major(devno)) + ":" + std::to_string(minor(devno));

    // The order decides ties: a network mount is remote and tmpfs or ramfs is a RAM disk before
    // the block-device check is made.
    if (mnt_fs_is_netfs(fs))
        entry.driveType = VolumeDriveRemote;
    else if (fsType == "tmpfs" || fsType == "ramfs")
        entry.driveType = VolumeDriveRamdisk;
    else if (entry.isBlockDevice)
        entry.driveType = blockDriveType(st.st_rdev);
    // A container's root and other stacked or user-space file systems store files as a disk does.
    else if (fsType == "overlay" || fsType.compare(0, 5, "fuse.") == 0 || !mnt_fs_is_pseudofs(fs))
        entry.driveType = VolumeDriveFixed;
    else
        entry.driveType = VolumeDriveNoRootDir;
    return entry;
}

}  // namespace

// Empty when the table cannot be loaded.
std::vector<MountEntry> readMountTable(const std::string& mountTable) {
    std::vector<MountEntry> mounts;
    TablePtr table = loadTable(mountTable);
    if (!table)
        return mounts;
    // A backward iterator yields the mounts made last first; if it cannot be made, the loop never
    // runs and the list is empty.
    std::unique_ptr<libmnt_iter, IterDeleter> iter(mnt_new_iter(MNT_ITER_BACKWARD));
    libmnt_fs* fs = nullptr;
    // mnt_table_next_fs returns 0 for each entry and non-zero at the end or on error.
    while (iter && mnt_table_next_fs(table.get(), iter.get(), &fs) == 0)
        mounts.push_back(entryOf(fs));
    return mounts;
}

bool resolvePhysicalPath(const std::string& path, std::string& resolved, int& error) {
    if (path.empty() || path[0] != '/') {
        error = EINVAL;
        return false;
    }
    // Resolve the longest part that exists; what lies below it is kept as written.
    std::string head = path;
    std::string tail;
    char buffer[PATH_MAX];
    // Each failed try moves one component from head to tail. With "/mnt/x/new/file", where /mnt/x
    // links to /data and new is missing, head becomes "/mnt/x" with tail "/new/file", and the
    // result is "/data/new/file".
    while (!realpath(head.c_str(), buffer)) {
        // Only a missing component is stepped over; errors such as EACCES or ELOOP end the
        // resolution.
        if (errno != ENOENT && errno != ENOTDIR) {
            error = errno;
            return false;
        }
        const size_t slash = head.find_last_of('/');
        tail = head.substr(slash) + tail;
        // A slash at index 0 leaves head as the root, which realpath always resolves.
        head = slash == 0 ? "/" : head.substr(0, slash);
    }
    resolved = buffer;
    if (!tail.empty())
        resolved = (resolved == "/" ? "" : resolved) + tail;
    return true;
}

std::string mountPointOf(const std::string& mountTable, const std::string& resolvedPath) {
    TablePtr table = loadTable(mountTable);
    if (!table)
        return {};
    // With "/data/new/file", the loop tries "/data/new/file", then "/data/new", then "/data", and
    // so on up to "/"; the first one that is a mount target wins.
    std::string candidate = resolvedPath;
    for (;;) {
        if (mnt_table_find_target(table.get(), candidate.c_str(), MNT_ITER_BACKWARD))
            return candidate;
        // Reached only when no candidate, not even the root, is a target in the table.
        if (candidate == "/")
            return {};
        const size_t slash = candidate.find_last_of('/');
        candidate = slash == 0 ? "/" : candidate.substr(0, slash);
    }
}
