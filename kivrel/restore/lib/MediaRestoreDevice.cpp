#include "kivrel/restore/lib/MediaRestoreDevice.h"

#include <blkid/blkid.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>

#include "platform/path.h"
#include "quarnel/log.h"

namespace Ulvo {

static Quarnel::Logger::ptr g_log = Quarnel::Logger::lookup("restore:mediarestoredevice");

static const char kPackageSuffix[] = ".tar.x";

std::optional<std::string> unescapeMountField(const std::string& field) {
    std::string result;
    for (size_t i = 0; i < field.size(); ++i) {
        if (field[i] != '\\') {
            result += field[i];
            continue;
        }
        // The kernel writes a backslash itself as "\134": every backslash starts three octal digits.
        if (i + 3 >= field.size()) return std::nullopt;
        unsigned value = 0;
        for (size_t j = i + 1; j <= i + 3; ++j) {
            if (field[j] < '0' || field[j] > '7') return std::nullopt;
            value = value * 8 + unsigned(field[j] - '0');
        }
        // A NUL would cut the path short wherever it is handed on.
        if (value == 0 || value > 0xFF) return std::nullopt;
        result += static_cast<char>(value);
        i += 3;
    }
    return result;
}

namespace {

struct Mount {
    std::string point;
    std::string type;
    std::string source;
};

// The mount table's lines: id, parent, device numbers, root, mount point, options, optional fields up to
// "-", then file-system type, source and super-block options.
std::vector<Mount> readMounts(std::istream& in) {
    std::vector<Mount> mounts;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::vector<std::string> parts;
        std::string part;
        while (fields >> part) parts.push_back(part);
        auto dash = std::find(parts.begin(), parts.end(), "-");
        if (parts.size() < 6 || dash == parts.end() || parts.end() - dash < 3) continue;
        std::optional<std::string> point = unescapeMountField(parts[4]);
        std::optional<std::string> source = unescapeMountField(*(dash + 2));
        if (!point || !source) {
            QUARNEL_LOG_WARN(g_log) << "Skipping a mount with a malformed escape: " << parts[4];
            continue;
        }
        mounts.push_back({*point, *(dash + 1), *source});
    }
    return mounts;
}

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// The whole disk a block device belongs to ("sda" for "sda1"), or empty when it is none this folder knows.
std::string diskOf(const std::filesystem::path& blockDevices, const std::string& device) {
    std::error_code error;
    if (std::filesystem::exists(blockDevices / device, error)) return device;
    for (const auto& disk : std::filesystem::directory_iterator(blockDevices, error)) {
        if (std::filesystem::exists(disk.path() / device, error)) return disk.path().filename().string();
    }
    return std::string();
}

std::string labelOf(const std::string& source) {
    blkid_probe probe = blkid_new_probe_from_filename(source.c_str());
    if (!probe) return std::string();
    std::string label;
    const char* value = nullptr;
    if (blkid_do_safeprobe(probe) == 0 && blkid_probe_lookup_value(probe, "LABEL", &value, nullptr) == 0 &&
        value)
        label = value;
    blkid_free_probe(probe);
    std::transform(label.begin(), label.end(), label.begin(),
                   [](unsigned char c) { return std::toupper(c); });
    return label;
}

}  // namespace

MediaRestoreDevice::MediaRestoreDevice(std::string mountTable, std::string blockDevices)
    : m_mountTable(std::move(mountTable)), m_blockDevices(std::move(blockDevices)) {}

bool MediaRestoreDevice::findDrives() {
    m_drives.clear();
    std::ifstream table(m_mountTable);
    if (!table) {
        QUARNEL_LOG_ERROR(g_log) << "Failed to enumerate logical drives";
        return false;
    }
    std::set<std::string> seen;
    for (const Mount& mount : readMounts(table)) {
        // Only file systems on a block device of this machine: network and virtual ones have no "/dev/"
        // source.
        if (mount.source.compare(0, 5, "/dev/") != 0 || !seen.insert(mount.point).second) continue;
        const std::string device = std::filesystem::path(mount.source).filename().string();
        const std::string disk = diskOf(m_blockDevices, device);
        // Floppies are never touched, optical discs hold no packages.
        if (disk.empty() || disk.compare(0, 2, "fd") == 0 || disk.compare(0, 2, "sr") == 0) continue;

        MediaRestoreDrive drive;
        std::ifstream removable(std::filesystem::path(m_blockDevices) / disk / "removable");
        int flag = 0;
        drive.removable = (removable >> flag) && flag == 1;
        std::string root = mount.point;
        if (root.empty() || root.back() != '/') root += '/';
        // A root that is not UTF-8 has no wide name the restore could open its packages by.
        if (!Platform::widePath(root, drive.root)) {
            QUARNEL_LOG_WARN(g_log) << "Skipping a drive whose mount point is not UTF-8: " << root;
            continue;
        }
        Platform::widePath(labelOf(mount.source), drive.label);

        std::error_code error;
        std::filesystem::directory_iterator listing(mount.point, error);
        if (error) continue;  // a medium that cannot be listed is left out
        for (const auto& entry : listing) {
            std::error_code typeError;
            if (!entry.is_regular_file(typeError)) continue;
            const std::string name = entry.path().filename().string();
            const std::string folded = lower(name);
            if (folded.size() > sizeof(kPackageSuffix) - 1 &&
                folded.compare(folded.size() - (sizeof(kPackageSuffix) - 1), std::string::npos,
                               kPackageSuffix) == 0) {
                std::wstring wide;
                if (Platform::widePath(name, wide)) drive.packages.push_back(wide);
            }
        }
        QUARNEL_LOG_INFO(g_log) << "Found Media Restore Drive: " << root << " (" << mount.type << ")";
        m_drives.push_back(std::move(drive));
    }
    return true;
}

}  // namespace Ulvo
