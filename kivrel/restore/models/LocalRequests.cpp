#include "kivrel/restore/models/LocalRequests.h"

#include <ctime>
#include <optional>
#include <sstream>

#include "kivrel/restore/lib/FileSystemHelper.h"
#include "kivrel/restore/lib/ResourcesHelper.h"
#include "kivrel/restore/models/RestoreModel.h"
#include "platform/resource.h"
#include "platform/volume.h"
#include "quarnel/exception.h"
#include "quarnel/json.h"
#include "quarnel/string.h"

namespace Ulvo {

namespace JSON = Quarnel::JSON;

std::wstring currentTimeText() {
    time_t now = std::time(nullptr);
    std::tm local = {};
    localtime_r(&now, &local);
    char buffer[50];
    size_t length = std::strftime(buffer, sizeof buffer, "%a %b %d %H:%M:%S %Y", &local);
    return Quarnel::toUtf16(std::string(buffer, length));
}

static std::wstring loadName(UINT id) {
    HMODULE module = ResourcesHelper::getModule();
    if (module == nullptr) return std::wstring();
    wchar_t buffer[512];
    int length = LoadStringW(module, id, buffer, 512);
    return std::wstring(buffer, length > 0 ? size_t(length) : 0);
}

std::wstring archiveRestoreName() { return loadName(201); }
std::wstring decryptFilesRestoreName() { return loadName(202); }
std::wstring decryptFilesRestoreTitle() { return loadName(203); }
std::wstring deviceRestoreName() { return loadName(206); }
std::wstring deviceRestoreTitle() { return loadName(207); }

static std::wstring written(const JSON::Object& object) {
    std::ostringstream text;
    text << JSON::Value(object);
    return Quarnel::toUtf16(text.str());
}

static JSON::Array utf8Array(const std::vector<std::wstring>& paths) {
    JSON::Array array;
    for (const std::wstring& path : paths) array.emplace_back(Quarnel::toUtf8(path));
    return array;
}

std::wstring writeArchiveFileRequest(const std::wstring& archivePath) {
    JSON::Object object;
    object["ArchiveFile"] = Quarnel::toUtf8(archivePath);
    return written(object);
}

std::wstring writeDecryptFilesRequest(const std::vector<std::wstring>& paths) {
    JSON::Object object;
    object["DecryptFiles"] = utf8Array(paths);
    return written(object);
}

std::wstring writeDeviceRestoreRequest(const std::vector<std::wstring>& archivePaths, const std::string& keyText) {
    JSON::Object object;
    object["EncryptionKey"] = keyText;
    object["AESTarFile"] = utf8Array(archivePaths);
    return written(object);
}

// The request's top-level object, none for text that is not one whole JSON value.
static std::optional<JSON::Value> parsed(const std::wstring& request) {
    JSON::Value root;
    try {
        JSON::Parser parser(root);
        parser.run(Quarnel::toUtf8(request));
        if (parser.error() || !parser.final()) return std::nullopt;
    } catch (const Quarnel::InvalidUnicodeException&) {
        return std::nullopt;
    }
    return root;
}

static const JSON::Value* member(const JSON::Value& root, const char* key) {
    const JSON::Object& object = std::get<JSON::Object>(root);
    auto it = object.find(key);
    return it == object.end() ? nullptr : &it->second;
}

static void appendPaths(const JSON::Value& array, std::vector<std::wstring>& paths) {
    for (const JSON::Value& element : std::get<JSON::Array>(array))
        paths.push_back(Quarnel::toUtf16(std::get<std::string>(element)));
}

std::wstring readArchiveFileRequest(const std::wstring& request) {
    std::optional<JSON::Value> root = parsed(request);
    if (!root) return std::wstring();
    const JSON::Value* path = member(*root, "ArchiveFile");
    return path ? Quarnel::toUtf16(std::get<std::string>(*path)) : std::wstring();
}

std::vector<std::wstring> readDecryptFilesRequest(const std::wstring& request) {
    std::vector<std::wstring> paths;
    std::optional<JSON::Value> root = parsed(request);
    if (!root) return paths;
    if (const JSON::Value* files = member(*root, "DecryptFiles")) appendPaths(*files, paths);
    return paths;
}

bool readDeviceRestoreRequest(const std::wstring& request, std::vector<std::wstring>& archivePaths,
                              std::string& keyText) {
    std::optional<JSON::Value> root = parsed(request);
    if (!root) return false;
    const JSON::Value* archives = member(*root, "AESTarFile");
    if (!archives) return false;
    appendPaths(*archives, archivePaths);
    const JSON::Value* key = member(*root, "EncryptionKey");
    if (!key) return false;
    keyText = std::get<std::string>(*key);
    return true;
}

// Server paths name folders with "/" ("C:/Users/a.txt"): read as "\" they have the volume of the Windows
// path, where taken as they stand every file would count as a volume of its own. A path that begins with
// "/" is a POSIX one and keeps its separators.
static std::wstring windowsForm(const std::wstring& path) {
    if (path.empty() || path[0] == L'/') return path;
    std::wstring result = path;
    for (wchar_t& c : result) {
        if (c == L'/') c = L'\\';
    }
    return result;
}

void readRestoreVolumes(VolumeSizes& volumes, const std::wstring& definition) {
    try {
        std::optional<JSON::Value> root = parsed(definition);
        if (!root) return;
        const JSON::Value* files = member(*root, "files");
        if (!files) return;
        for (const JSON::Value& entry : std::get<JSON::Array>(*files)) {
            const JSON::Value* path = member(entry, "path");
            if (!path) continue;
            std::wstring volume =
                FileSystemHelper::getRootPath(windowsForm(Quarnel::toUtf16(std::get<std::string>(*path))));
            if (!volume.empty()) volumes.emplace(volume, 0);
        }
    } catch (const std::bad_variant_access&) {
    } catch (const Quarnel::Exception&) {
    }
}

void addFileToVolumeSizes(VolumeSizes& volumes, const RestoreFile& file) {
    std::wstring path = windowsForm(file.path);
    for (auto& [volume, bytes] : volumes) {
        if (path.compare(0, volume.size(), volume) == 0) {
            bytes += file.size;
            return;
        }
    }
    volumes[FileSystemHelper::getRootPath(path)] += file.size;
}

bool volumeSizesContainRoot(const VolumeSizes& volumes) {
    return volumes.count(L"/") != 0;
}

// The bytes free for the caller on the volume, none when that cannot be read.
static std::optional<uint64_t> availableBytes(const std::wstring& volume) {
    ULARGE_INTEGER available;
    available.QuadPart = 0;
    if (!GetDiskFreeSpaceExW(volume.c_str(), &available, nullptr, nullptr)) return std::nullopt;
    return available.QuadPart;
}

VolumeSizes findMissingVolumes(const VolumeSizes& volumes, const VolumeSizes& fixedDrives) {
    VolumeSizes missing;
    for (const auto& [volume, needed] : volumes) {
        if (fixedDrives.count(volume)) continue;
        if (!availableBytes(volume)) missing.emplace(volume, needed);
    }
    return missing;
}

VolumeSizes findVolumesWithoutSpace(const VolumeSizes& volumes, const VolumeSizes& fixedDrives) {
    VolumeSizes short_;
    for (const auto& [volume, needed] : volumes) {
        auto drive = fixedDrives.find(volume);
        if (drive != fixedDrives.end()) {
            if (drive->second < needed) short_.emplace(drive->first, drive->second);
            continue;
        }
        std::optional<uint64_t> available = availableBytes(volume);
        if (available && *available < needed) short_.emplace(volume, *available);
    }
    return short_;
}

DestinationIssues findDestinationIssues(const VolumeSizes& volumes, const VolumeSizes& fixedDrives,
                                        const std::shared_ptr<RestoreModel>& model) {
    DestinationIssues issues;
    std::wstring destination = model->getDestination();
    if (!destination.empty())
        issues.needed = {{FileSystemHelper::getVolumePath(destination), model->getTotalSize()}};
    else
        issues.needed = volumes;
    if (model->vssIncluded.load() && model->vssNeeded.load()) {
        // The system-state files go into the staging folder, not to these pseudo volumes.
        for (const wchar_t* staged : {L"VSS\\", L"simple.map", L"conf.dat"}) issues.needed.erase(staged);
    }
    issues.missing = findMissingVolumes(issues.needed, fixedDrives);
    issues.shortOfSpace = findVolumesWithoutSpace(issues.needed, fixedDrives);
    return issues;
}

int32_t checkDestinationSpace(VolumeSizes volumes, VolumeSizes fixedDrives, const std::shared_ptr<RestoreModel>& model) {
    DestinationIssues issues = findDestinationIssues(volumes, fixedDrives, model);
    return (issues.missing.empty() ? 0 : VOLUME_MISSING) |
           (issues.shortOfSpace.empty() ? 0 : VOLUME_SHORT_OF_SPACE);
}

}  // namespace Ulvo
