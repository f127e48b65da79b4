#include "kivrel/restore/models/DecryptFileRestoreModel.h"

#include <unistd.h>

#include <boost/format.hpp>
#include <cstdlib>
#include <filesystem>
#include <map>

#include "corvath/extraction_root.h"
#include "kivrel/restore/controllers/LocalRestoreExpanders.h"
#include "kivrel/restore/lib/FileSystemHelper.h"
#include "platform/path.h"
#include "quarnel/log.h"
#include "quarnel/streams/file.h"

namespace Ulvo {

static Quarnel::Logger::ptr g_log = Quarnel::Logger::lookup("restore:decryptfilerestoremodel");

namespace {

std::filesystem::path fsPath(const std::wstring& path) {
    std::string native;
    if (!Platform::nativePath(path.c_str(), native)) return {};
    return std::filesystem::path(native);
}

bool isFolder(const std::wstring& path) {
    std::error_code error;
    return std::filesystem::is_directory(fsPath(path), error);
}

std::wstring fileNameOf(const std::wstring& path) {
    const auto slash = path.find_last_of(L"/\\");
    return slash == std::wstring::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::wstring chosenFileQueuedName(const std::wstring& fileName, int occurrence) {
    if (occurrence == 0) return fileName;
    const auto dot = fileName.rfind(L'.');
    const std::wstring suffix = L" (" + std::to_wstring(occurrence) + L")";
    if (dot == std::wstring::npos || dot == 0) return fileName + suffix;
    return fileName.substr(0, dot) + suffix + fileName.substr(dot);
}

DecryptFileRestoreModel::DecryptFileRestoreModel(std::weak_ptr<PartnerModel> partner, int32_t restoreId,
                                                 std::vector<std::wstring> chosenPaths,
                                                 std::wstring restoreName, std::wstring creationDate,
                                                 std::wstring machineName, std::wstring restoreJson)
    : ArchiveRestoreModel(std::move(partner), restoreId, std::wstring(), std::move(restoreName),
                          std::move(creationDate), std::move(machineName), std::move(restoreJson)),
      m_chosenPaths(std::move(chosenPaths)) {}

std::shared_ptr<RestoreExpander> DecryptFileRestoreModel::makeExpander() {
    return std::make_shared<DecryptFileRestoreExpander>(
        std::static_pointer_cast<ArchiveRestoreModel>(shared_from_this()));
}

std::wstring DecryptFileRestoreModel::sourceFor(const std::wstring& queuedPath) const {
    std::map<std::wstring, int> seen;
    for (const std::wstring& chosen : m_chosenPaths) {
        if (isFolder(chosen)) continue;
        const std::wstring name = fileNameOf(FileSystemHelper::normalizePath(chosen));
        if (chosenFileQueuedName(name, seen[name]++) == queuedPath) return chosen;
    }
    for (const std::wstring& chosen : m_chosenPaths) {
        if (!isFolder(chosen)) continue;
        const std::wstring folder = fileNameOf(FileSystemHelper::normalizePath(chosen));
        // Only below the chosen folder itself, never a sibling of it.
        if (queuedPath.compare(0, folder.size() + 1, folder + L"\\") != 0) continue;
        std::string rest;
        if (!Platform::narrowPath(queuedPath.substr(folder.size() + 1), rest)) continue;
        const auto components = Corvath::safeEntryPath(rest);
        if (!components || components->empty()) continue;
        std::filesystem::path source = fsPath(chosen);
        for (const std::string& component : *components) source /= component;
        std::error_code error;
        if (std::filesystem::is_regular_file(source, error)) {
            std::wstring wide;
            Platform::widePath(source.string(), wide);
            return wide;
        }
    }
    return std::wstring();
}

void DecryptFileRestoreModel::runLocalRestore(const Thread* agent) {
    std::lock_guard<std::mutex> lock(runLock);
    runAgent = agent;
    if (!readyToDownload) return;
    if (getDestination().empty()) {
        QUARNEL_LOG_ERROR(g_log) << "No destination for the decryption";
        setState(DESTINATION_MISSING);
        return;
    }
    std::shared_ptr<FileList> queued = fillWorkFiles();
    const std::vector<LocalKeySet> keySets = keySetsCopy();
    int failures = 0;
    for (auto& [path, file] : workFiles) {
        if (shouldStop() || failures >= kDecodeFailureLimit) break;
        if (file->finishTime >= 1 && file->finishCount != 0) continue;
        const std::wstring source = sourceFor(path);
        if (source.empty()) continue;
        const std::wstring target = destinationFor(path);
        if (target.empty()) {
            failExtraction(*file);
            continue;
        }
        if (!overwriteExisting && FileSystemHelper::isFile(target)) {
            keepExisting(*file, target);
            continue;
        }
        if (!makeFoldersFor(path)) {
            failExtraction(*file);
            continue;
        }
        file->localPath = target;
        const std::wstring temp = (boost::wformat(L"%s.%04x.part") % target % (std::rand() & 0x7fff)).str();
        std::string nativeTemp;
        Platform::narrowPath(temp, nativeTemp);
        bool decoded = false;
        try {
            std::filesystem::copy_file(fsPath(source), nativeTemp,
                                       std::filesystem::copy_options::overwrite_existing);
            auto stream = std::make_shared<Quarnel::FileStream>(nativeTemp, Quarnel::FileStream::READ,
                                                                Quarnel::FileStream::OPEN_EXISTING);
            decoded = decodeLocalFile(shared_from_this(), file, stream, temp, keySets, true);
        } catch (...) {
            std::string text;
            Platform::narrowPath(source, text);
            QUARNEL_LOG_ERROR(g_log) << "problem copying " << text;
        }
        if (decoded) {
            placeFile(*file, temp, target);
            continue;
        }
        ::unlink(nativeTemp.c_str());
        ++failures;
    }
    rebuildQueue(*queued);
    workFiles.clear();
}

}  // namespace Ulvo
