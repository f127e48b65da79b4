#pragma once
// The definitions of local restores (an archive, files to decrypt, a shipped drive) as the small JSON
// texts the program writes for itself, and the checks that a restore's target volumes exist and have room.
// Free functions without state; any thread may call them.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kivrel/restore/controllers/RestoreFile.h"

namespace Ulvo {

class RestoreModel;

// Volume root ("C:\", "\\server\share\", "/") to a byte count.
typedef std::map<std::wstring, uint64_t> VolumeSizes;

// Bits of the destination check.
enum DestinationProblem : int32_t { VOLUME_MISSING = 1, VOLUME_SHORT_OF_SPACE = 2 };

// The current local time as "%a %b %d %H:%M:%S %Y".
std::wstring currentTimeText();

// Names of the local restores from the language module; empty when it lacks the text.
std::wstring archiveRestoreName();
std::wstring decryptFilesRestoreName();
std::wstring decryptFilesRestoreTitle();
std::wstring deviceRestoreName();
std::wstring deviceRestoreTitle();

std::wstring writeArchiveFileRequest(const std::wstring& archivePath);
std::wstring writeDecryptFilesRequest(const std::vector<std::wstring>& paths);
// The key text goes into the request as the bytes it is.
std::wstring writeDeviceRestoreRequest(const std::vector<std::wstring>& archivePaths, const std::string& keyText);

// Text that is not JSON reads as a request without the key (empty path, empty list, false). A value of
// another kind than the writer's throws std::bad_variant_access.
std::wstring readArchiveFileRequest(const std::wstring& request);
std::vector<std::wstring> readDecryptFilesRequest(const std::wstring& request);
// Appends the archive paths, then reads the key; true when both were there.
bool readDeviceRestoreRequest(const std::wstring& request, std::vector<std::wstring>& archivePaths,
                              std::string& keyText);

// Adds, at 0 bytes, the volume of every "path" of the definition's "files"; quietly stops at anything
// malformed.
void readRestoreVolumes(VolumeSizes& volumes, const std::wstring& definition);
// Adds the file's size to the first volume its path begins with, or to a new entry for its root.
void addFileToVolumeSizes(VolumeSizes& volumes, const RestoreFile& file);
bool volumeSizesContainRoot(const VolumeSizes& volumes);
// Volumes that are no fixed drive and whose free space cannot be read, with the bytes needed.
VolumeSizes findMissingVolumes(const VolumeSizes& volumes, const VolumeSizes& fixedDrives);
// Volumes with less room for the caller than needed, with the bytes free.
VolumeSizes findVolumesWithoutSpace(const VolumeSizes& volumes, const VolumeSizes& fixedDrives);
// What the destination check finds: the bytes needed per target volume, the volumes missing (with the
// bytes needed) and those short of space (with the bytes free). With a destination only its volume is
// checked, against the restore's total size; the system-state pseudo volumes are left out while that part
// is wanted, as its files go to the staging folder.
struct DestinationIssues {
    VolumeSizes needed;
    VolumeSizes missing;
    VolumeSizes shortOfSpace;
};
DestinationIssues findDestinationIssues(const VolumeSizes& volumes, const VolumeSizes& fixedDrives,
                                        const std::shared_ptr<RestoreModel>& model);
// 0 when every target volume exists and has room; else the DestinationProblem bits of the issues above.
int32_t checkDestinationSpace(VolumeSizes volumes, VolumeSizes fixedDrives, const std::shared_ptr<RestoreModel>& model);

}  // namespace Ulvo
