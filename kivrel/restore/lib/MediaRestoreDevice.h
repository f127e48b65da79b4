#pragma once
// Finds the drives the service ships for large restores: every mounted local disk or removable medium
// (never a floppy, an optical disc, a network or virtual file system), its volume label, and the encrypted
// tar packages (names ending in ".tar.x", any letter case) lying in its root folder. The mount table and
// the block-device folder are given to the constructor, so that a scan can be run over a fixture.
// Used by one thread.

#include <optional>
#include <string>
#include <vector>

namespace Ulvo {

struct MediaRestoreDrive {
    std::wstring root;                   // the mount point, ending with "/"
    std::wstring label;                  // upper case; empty when the device cannot be read
    std::vector<std::wstring> packages;  // file names in the root, in listing order
    bool removable = false;
};

class MediaRestoreDevice {
public:
    explicit MediaRestoreDevice(std::string mountTable = "/proc/self/mountinfo",
                                std::string blockDevices = "/sys/block");

    // Empties the list and scans again; false (with an empty list) when the mount table cannot be read.
    bool findDrives();
    const std::vector<MediaRestoreDrive>& drives() const { return m_drives; }

private:
    std::string m_mountTable;
    std::string m_blockDevices;
    std::vector<MediaRestoreDrive> m_drives;
};

// The mount table's escapes ("\040" for a space) undone; none for a field with a backslash that does not
// start three octal digits of a byte other than 0.
std::optional<std::string> unescapeMountField(const std::string& field);

}  // namespace Ulvo
