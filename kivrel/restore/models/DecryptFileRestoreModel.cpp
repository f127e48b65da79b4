/*
 * Carries out the decrypt-files restore on the restore agent's thread. chosenItems gives each
 * chosen file or folder a distinct queued name, and sourceOf maps each queued path back to a file
 * on disk through those names. runLocalRestore copies that file to a part file beside its target,
 * decodes it there with a copy of the key sets, and moves it into place through the base class's
 * helpers. A run holds runLock. It fills workFiles from the queue at the start and rebuilds the
 * queue from them at the end, so files not done are queued again.
 */
#include "kivrel/restore/models/DecryptFileRestoreModel.h"

#include <unistd.h>

#include <filesystem>
#include <set>

#include "kivrel/restore/controllers/LocalRestoreExpanders.h"
#include "kivrel/restore/lib/LocalPaths.h"
#include "platform/path.h"
#include "quarnel/log.h"
#include "quarnel/streams/file.h"

namespace Ulvo {

static Quarnel::Logger::ptr g_log = Quarnel::Logger::lookup("restore:decryptfilerestoremodel");

namespace {

// The native path of a chosen file (the queued path names it) or of the file below a chosen folder that the
// queued path names; empty when there is none.
std::string sourceOf(const std::vector<ChosenItem>& chosen, const std::wstring& queuedPath) {
    for (const ChosenItem& item : chosen) {
        // A chosen item that did not exist when listed has no name and cannot match.
        if (!item.exists) continue;
        if (!item.folder) {
            if (queuedPath == item.name) return item.native;
            continue;
        }
        // Only below the chosen folder itself, never a sibling of it.
        if (queuedPath.compare(0, item.name.size() + 1, item.name + L"/") != 0) continue;
        std::string rest;
        if (!Platform::narrowPath(queuedPath.substr(item.name.size() + 1), rest)) continue;
        const auto components = localRelativePath(rest);
        // A rest that localRelativePath rejects, or one with no components, gives no source.
        if (!components || components->empty()) continue;
        std::filesystem::path source(item.native);
        for (const std::string& component : *components) source /= component;
        std::error_code error;
        // Only a regular file counts, and the first item that yields one wins.
        if (std::filesystem::is_regular_file(source, error)) return source.string();
    }
    return std::string();
}

}  // namespace

// The name as it is first taken, then with " (n)": after a folder's name, before a file's extension.
static std::wstring distinctName(const std::wstring& name, bool folder, std::set<std::wstring>& taken) {
    // Occurrence 0 is the name itself. A second folder "Docs" becomes "Docs (1)", and a second
    // file "report.pdf" becomes "report (1).pdf".
    for (int occurrence = 0;; ++occurrence) {
        std::wstring candidate = folder && occurrence ? name + L" (" + std::to_wstring(occurrence) + L")"
                                                      : chosenFileQueuedName(name, occurrence);
        if (taken.insert(candidate).second) return candidate;
    }
}

std::wstring chosenFileQueuedName(const std::wstring& fileName, int occurrence) {
    if (occurrence == 0) return fileName;
    const auto dot = fileName.rfind(L'.');
    const std::wstring suffix = L" (" + std::to_wstring(occurrence) + L")";
    // A name without a dot, or whose only dot leads (".bashrc"), gets the suffix at its end:
    // ".bashrc (1)". rfind makes "a.tar.gz" become "a.tar (1).gz".
    if (dot == std::wstring::npos || dot == 0) return fileName + suffix;
    return fileName.substr(0, dot) + suffix + fileName.substr(dot);
}

std::vector<ChosenItem> chosenItems(const std::vector<std::wstring>& chosenPaths) {
    std::vector<ChosenItem> items;
    // One set for files and folders: a file and a folder of one name cannot both stand in the destination.
    std::set<std::wstring> taken;
    for (const std::wstring& chosen : chosenPaths) {
        ChosenItem item;
        item.path = chosen;
        std::string native;
        if (localNativePath(chosen, native)) {
            std::filesystem::path path(native);
            // A path ending in a separator has no filename; its parent path names the same folder
            // without the separator.
            if (!path.has_filename()) path = path.parent_path();
            item.native = path.string();
            std::error_code error;
            item.exists = std::filesystem::exists(path, error);
            // The error_code overloads report a failure as false instead of throwing.
            item.folder = item.exists && std::filesystem::is_directory(path, error);
            std::wstring name;
            // Only existing items take a name from the set, so a missing path never pushes another
            // item to " (n)".
            if (item.exists && Platform::widePath(path.filename().string(), name))
                item.name = distinctName(name, item.folder, taken);
        }
        items.push_back(std::move(item));
    }
    return items;
}

// There is no archive: the base class gets an empty archive path.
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

std::optional<std::vector<std::string>> DecryptFileRestoreModel::componentsOf(const std::string& name) const {
    return localRelativePath(name);
}

void DecryptFileRestoreModel::runLocalRestore(const Thread* agent) {
    // Held for the whole run, so runs of one model never overlap.
    std::lock_guard<std::mutex> lock(runLock);
    // Set before any early return, so shouldStop looks at this run's agent.
    runAgent = agent;
    if (!readyToDownload) return;
    if (getDestination().empty()) {
        QUARNEL_LOG_ERROR(g_log) << "No destination for the decryption";
        setState(DESTINATION_MISSING);
        return;
    }
    std::shared_ptr<FileList> queued = fillWorkFiles();
    // A copy is taken, so keys added from the user-interface thread during the run do not change
    // it.
    const std::vector<LocalKeySet> keySets = keySetsCopy();
    // Recomputed each run from what is on disk now.
    const std::vector<ChosenItem> chosen = chosenItems(m_chosenPaths);
    int failures = 0;
    for (auto& [path, file] : workFiles) {
        // Files not reached after a stop or after five failures stay in workFiles, and
        // rebuildQueue puts them back.
        if (shouldStop() || failures >= kDecodeFailureLimit) break;
        if (file->finishTime >= 1 && file->finishCount != 0) continue;
        const std::string source = sourceOf(chosen, path);
        // With no file on disk for it, the entry is left as it is and goes back on the queue.
        if (source.empty()) continue;
        const std::wstring target = destinationFor(path);
        // A queued path that would lead outside the destination fails its file.
        if (target.empty()) {
            failExtraction(*file);
            continue;
        }
        std::string nativeTarget;
        Platform::narrowPath(target, nativeTarget);
        if (!overwriteExisting && localFileExists(nativeTarget)) {
            keepExisting(*file, target);
            continue;
        }
        if (!makeFoldersFor(path)) {
            failExtraction(*file);
            continue;
        }
        file->localPath = target;
        const std::string nativeTemp = freePartFile(nativeTarget);
        std::wstring temp;
        Platform::widePath(nativeTemp, temp);
        bool decoded = false;
        try {
            // The source is only copied; decoding gets just the part file's stream and name.
            std::filesystem::copy_file(source, nativeTemp);
            auto stream = std::make_shared<Quarnel::FileStream>(nativeTemp, Quarnel::FileStream::READ,
                                                                Quarnel::FileStream::OPEN_EXISTING);
            decoded = decodeLocalFile(shared_from_this(), file, stream, temp, keySets, true);
        } catch (...) {
            QUARNEL_LOG_ERROR(g_log) << "problem copying " << source;
        }
        if (decoded) {
            placeFile(*file, temp, target);
            continue;
        }
        ::unlink(nativeTemp.c_str());
        ++failures;
    }
    rebuildQueue(*queued);
    // Emptied after the requeue, so no working copies carry over into the next run.
    workFiles.clear();
}

}  // namespace Ulvo
