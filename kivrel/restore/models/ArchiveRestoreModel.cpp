#include "kivrel/restore/models/ArchiveRestoreModel.h"

#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <set>

#include "corvath/archive_extractor.h"
#include "corvath/extraction_root.h"
#include "kivrel/restore/controllers/LocalRestoreExpanders.h"
#include "kivrel/restore/lib/LocalPaths.h"
#include "kivrel/restore/lib/Thread.h"
#include "kivrel/restore/models/PartnerModel.h"
#include "platform/path.h"
#include "quarnel/log.h"
#include "quarnel/streams/file.h"

namespace Ulvo {

static Quarnel::Logger::ptr g_log = Quarnel::Logger::lookup("restore:archiverestoremodel");

static const wchar_t kPrivatePrefix[] = L"__private_encryption__";
static const int kAccountEncryptionType = 17;

namespace {

// Lets a const Thread report its running flag without widening Thread's interface.
struct RunningProbe : Thread {
    // Named through this class, the member pointer is Thread's own: no cast to a type the agent is not.
    static bool of(const Thread* thread) { return (thread->*(&RunningProbe::running))(); }
};

}  // namespace

bool agentRunning(const Thread* agent) {
    return agent && RunningProbe::of(agent);
}

void stripPrivateEncryptionPrefix(std::wstring& path, bool& prefixed) {
    prefixed = path.compare(0, std::size(kPrivatePrefix) - 1, kPrivatePrefix) == 0;
    if (prefixed) path.erase(0, std::size(kPrivatePrefix) - 1);
}

ArchiveRestoreModel::ArchiveRestoreModel(std::weak_ptr<PartnerModel> partner, int32_t restoreId,
                                         std::wstring archivePath, std::wstring restoreName,
                                         std::wstring creationDate, std::wstring machineName,
                                         std::wstring restoreJson)
    : RestoreModel(std::move(partner), restoreId, std::move(restoreName), std::move(creationDate),
                   std::move(machineName), 0, std::wstring(), std::move(restoreJson)),
      m_archivePath(std::move(archivePath)) {
    m_expansionConnection =
        expansionComplete.connect([this](const RestoreModel::ptr& model) { onOwnExpansionComplete(model); });
}

ArchiveRestoreModel::~ArchiveRestoreModel() = default;

void ArchiveRestoreModel::setBaseDownloadedBytes(uint64_t bytes) {
    m_baseBytes = bytes;
    RestoreModel::setBaseDownloadedBytes(bytes);
}

// The bytes of the files counted as done: a local run has no transfer of its own to show.
uint64_t ArchiveRestoreModel::getDownloadedBytes() const {
    return m_baseBytes.load();
}

void ArchiveRestoreModel::setVossicAdapter(std::shared_ptr<VossicAdapter>) {}

int32_t ArchiveRestoreModel::getEncryptionType(bool) {
    return kUnknownEncryptionType;
}

std::shared_ptr<RestoreExpander> ArchiveRestoreModel::makeExpander() {
    return std::make_shared<ArchiveRestoreExpander>(
        std::static_pointer_cast<ArchiveRestoreModel>(shared_from_this()));
}

void ArchiveRestoreModel::onOwnExpansionComplete(const RestoreModel::ptr& model) {
    if (model.get() == this && expansionCompleted) readyToDownload = true;
}

LocalKeySet takeUserKeys(const RestoreModel& model, const std::vector<UserKeyHash>& keys) {
    Corvath::KeyManager::UserKeyList list;
    for (const UserKeyHash& key : keys) list.emplace_back(key.kind, key.material);
    LocalKeySet set;
    Corvath::KeyManager::makeEncryptionKeys(list.empty() ? 0 : kAccountEncryptionType, list, set.keys);
    const auto personal = Corvath::KeyManager::filterKeys(list, 3);
    if (!personal.empty())
        set.material = personal.front().second;
    else
        Corvath::KeyManager::appendGenericKey(set.material);
    std::shared_ptr<PartnerModel> partner = model.getPartner().lock();
    if (std::shared_ptr<UserModel> user = partner ? partner->getUser().lock() : nullptr) user->clearUserKeys();
    return set;
}

void ArchiveRestoreModel::setUserKeys(std::vector<UserKeyHash> keys) {
    LocalKeySet set = takeUserKeys(*this, keys);
    std::lock_guard<std::mutex> lock(m_keySetsLock);
    m_keySets.push_back(std::move(set));
}

std::vector<LocalKeySet> ArchiveRestoreModel::keySetsCopy() const {
    std::lock_guard<std::mutex> lock(m_keySetsLock);
    return m_keySets;
}

bool ArchiveRestoreModel::shouldStop() const {
    return isHalted() || isEnded() || !agentRunning(runAgent);
}

std::shared_ptr<RestoreModel::FileList> ArchiveRestoreModel::fillWorkFiles() {
    workFiles.clear();
    m_madeFolders.clear();
    std::shared_ptr<FileList> queued = getFileLists().first;
    for (const RestoreFile& file : *queued) {
        if (workFiles.count(file.path)) continue;
        auto copy = std::make_shared<RestoreFile>(file);
        copy->lastError = OxbraeErrorCode::SUCCESS;
        workFiles.emplace(file.path, copy);
    }
    return queued;
}

void ArchiveRestoreModel::rebuildQueue(const FileList& queued) {
    std::set<std::wstring> failed;
    const std::shared_ptr<FileList> failedFiles = getFailedFiles();
    for (const RestoreFile& file : *failedFiles) failed.insert(file.path);
    FileList rebuilt;
    std::set<std::wstring> kept;
    bool keyMissing = false;
    for (const RestoreFile& file : queued) {
        auto work = workFiles.find(file.path);
        RestoreFile current = work == workFiles.end() ? file : *work->second;
        if (current.lastError == OxbraeErrorCode::PERSONAL_KEY_MISSING) keyMissing = true;
        kept.insert(current.path);
        if (!failed.count(current.path)) rebuilt.push_back(current);
    }
    // Failed files that the base put back on the queue during the run (its one retry, when the run's last
    // file was counted) stay there: replaced by the run's copy, they would be lost and the restore would
    // never end.
    const std::shared_ptr<FileList> current = getFileLists().first;
    for (const RestoreFile& file : *current)
        if (kept.insert(file.path).second) rebuilt.push_back(file);
    appendToQueue(rebuilt, true);
    if (keyMissing) setState(WRONG_PRIVATE_KEY);
}

std::optional<std::vector<std::string>> ArchiveRestoreModel::componentsOf(const std::string& name) const {
    return Corvath::safeEntryPath(name);
}

std::wstring ArchiveRestoreModel::destinationFor(const std::wstring& name) const {
    const std::wstring destination = getDestination();
    std::string root, text;
    // A local restore always has a destination: without one there is no place that is the user's choice.
    if (destination.empty() || !localNativePath(destination, root) || !Platform::narrowPath(name, text))
        return std::wstring();
    const auto components = componentsOf(text);
    if (!components || components->empty()) return std::wstring();
    std::string path = root;
    for (const std::string& component : *components) {
        if (path.empty() || path.back() != '/') path += '/';
        path += component;
    }
    std::wstring result;
    Platform::widePath(path, result);
    return result;
}

bool ArchiveRestoreModel::makeFoldersFor(const std::wstring& name) {
    std::string root, text;
    if (!localNativePath(getDestination(), root) || !Platform::narrowPath(name, text)) return false;
    const auto components = componentsOf(text);
    if (!components || components->empty()) return false;
    // Archives hold many files per folder: a folder made in this run is not walked again.
    std::string parent;
    for (size_t n = 0; n + 1 < components->size(); ++n) parent += (*components)[n] + '/';
    if (m_madeFolders.count(parent)) return true;
    // Made one by one below the destination without following links, so that a link already standing in
    // the destination never has a folder made at its far end.
    Corvath::ExtractionRoot folders(root);
    for (size_t n = 1; n < components->size() && folders.error() == 0; ++n) {
        if (folders.makeFolder(std::vector<std::string>(components->begin(), components->begin() + n)) != 0) {
            QUARNEL_LOG_ERROR(g_log) << "Failed to restore folder " << text;
            return false;
        }
    }
    if (folders.error() != 0) return false;
    m_madeFolders.insert(parent);
    return true;
}

void ArchiveRestoreModel::failExtraction(RestoreFile& file) {
    hasFailures = true;
    file.failureCount += 1;
    file.lastError = OxbraeErrorCode::ENTRY_EXTRACTION_FAILED;
    fileFailed(file);
}

void ArchiveRestoreModel::placeFile(RestoreFile& file, const std::wstring& temp, const std::wstring& target) {
    std::string from, to;
    Platform::narrowPath(temp, from);
    Platform::narrowPath(target, to);
    // rename replaces whatever name stands at the target; a folder there makes it fail.
    if (::rename(from.c_str(), to.c_str()) != 0) {
        ::unlink(from.c_str());
        failExtraction(file);
        return;
    }
    file.finishTime = static_cast<int64_t>(::time(nullptr));
    fileRestored(file);
}

void ArchiveRestoreModel::keepExisting(RestoreFile& file, const std::wstring& target) {
    std::string text;
    Platform::narrowPath(target, text);
    QUARNEL_LOG_VERBOSE(g_log) << "File already exists on disk " << text;
    countFileBytes(file);
    file.finishTime = static_cast<int64_t>(::time(nullptr));
    fileRestored(file);
}

void ArchiveRestoreModel::runLocalRestore(const Thread* agent) {
    std::lock_guard<std::mutex> lock(runLock);
    runAgent = agent;
    if (!readyToDownload || isHalted()) return;
    if (getDestination().empty()) {
        QUARNEL_LOG_ERROR(g_log) << "No destination for the archive restore";
        setState(DESTINATION_MISSING);
        return;
    }
    archive_extractor* extractor = nullptr;
    std::string errorText;
    // Listed first, so that only the last entry of a name is written, as tar -x leaves it.
    if (!archive_extractor_open(&extractor, m_archivePath, this, nullptr, errorText, true)) {
        QUARNEL_LOG_ERROR(g_log) << "problem opening archive, " << errorText;
        setState(DEFINITION_UNREADABLE);
        return;
    }
    std::shared_ptr<FileList> queued = fillWorkFiles();
    countEntries(extractor);
    m_runKeySets = keySetsCopy();
    m_decodeFailures = 0;
    m_tempToTarget.clear();
    extractor->destination = getDestination();
    extractor->rename_callback = &ArchiveRestoreModel::onEntryDestination;
    extractor->complete_callback = &ArchiveRestoreModel::onEntryExtracted;
    extractor->write_failed_callback = &ArchiveRestoreModel::onEntryWriteFailed;
    m_entryPending = false;
    m_archiveDamaged = false;
    const int extracted = archive_extractor_extract(extractor, this);
    // A stop, a refused entry or a short write leave the run whole; a damaged archive does not, and neither
    // does one whose next entry could not be read.
    const bool unreadable =
        m_archiveDamaged || (extracted != 0 && extractor->status == -1 &&
                             extractor->result != ARCHIVE_EXTRACTOR_STOPPED && !m_entryPending);
    failUnansweredEntry();
    for (const auto& [temp, target] : m_tempToTarget) {
        std::string text;
        if (Platform::narrowPath(temp, text)) ::unlink(text.c_str());
    }
    m_tempToTarget.clear();
    rebuildQueue(*queued);
    archive_extractor_free(&extractor);
    if (unreadable) {
        QUARNEL_LOG_ERROR(g_log) << "problem reading archive " << extracted;
        setState(DEFINITION_UNREADABLE);
    }
}

void ArchiveRestoreModel::countEntries(archive_extractor* extractor) {
    m_entriesLeft.clear();
    const wchar_t* name = nullptr;
    uint64_t size = 0;
    int type = 0;
    while (pv_file_for_iterator(extractor, &name, &size, &type) == 0) {
        if (type != 1) continue;
        std::wstring path = name;
        bool prefixed = false;
        stripPrivateEncryptionPrefix(path, prefixed);
        ++m_entriesLeft[path];
    }
    // Passing the last entry marks the handle as done; the extraction that follows starts afresh.
    extractor->status = 0;
    extractor->result = ARCHIVE_EXTRACTOR_SUCCESS;
}

void ArchiveRestoreModel::failUnansweredEntry() {
    if (!m_entryPending) return;
    m_entryPending = false;
    auto work = workFiles.find(m_pendingPath);
    if (work == workFiles.end()) return;
    std::string text;
    Platform::narrowPath(m_pendingPath, text);
    QUARNEL_LOG_ERROR(g_log) << "archive entry not extracted: " << text;
    failExtraction(*work->second);
}

int ArchiveRestoreModel::onEntryDestination(void* self, const wchar_t* name, uint64_t size,
                                            const wchar_t** target, bool* keepGoing) {
    auto* model = static_cast<ArchiveRestoreModel*>(self);
    model->failUnansweredEntry();
    if (model->shouldStop()) {
        *keepGoing = false;
        return 0;
    }
    if (!name) return 0;
    std::wstring path = name;
    bool prefixed = false;
    stripPrivateEncryptionPrefix(path, prefixed);
    auto work = model->workFiles.find(path);
    if (work == model->workFiles.end()) return 0;
    RestoreFile& file = *work->second;
    // An earlier entry of a name that a later one replaces is never written: one file, its last copy.
    if (--model->m_entriesLeft[path] > 0) return 0;
    if (file.finishTime >= 1 && file.finishCount != 0) return 0;
    file.size = size;

    const std::wstring destination = model->destinationFor(path);
    if (destination.empty()) {
        // A name that would lead outside the destination is never written.
        QUARNEL_LOG_ERROR(g_log) << "refusing archive entry outside the destination";
        model->failExtraction(file);
        return 0;
    }
    std::string nativeDestination;
    Platform::narrowPath(destination, nativeDestination);
    if (!model->overwriteExisting && localFileExists(nativeDestination)) {
        model->keepExisting(file, destination);
        return 0;
    }
    if (!model->makeFoldersFor(path)) {
        // A file whose folder cannot be made is not restored.
        model->failExtraction(file);
        return 0;
    }
    file.localPath = destination;
    Platform::widePath(freePartFile(nativeDestination), model->m_handedTarget);
    model->m_tempToTarget[model->m_handedTarget] = destination;
    model->m_entryPending = true;
    model->m_pendingPath = path;
    *target = model->m_handedTarget.c_str();
    return 1;
}

void ArchiveRestoreModel::onEntryExtracted(void* self, const wchar_t* name, uint64_t, const wchar_t* target,
                                           bool* keepGoing) {
    auto* model = static_cast<ArchiveRestoreModel*>(self);
    model->m_entryPending = false;
    std::wstring path = name;
    bool prefixed = false;
    stripPrivateEncryptionPrefix(path, prefixed);
    auto work = model->workFiles.find(path);
    auto temp = model->m_tempToTarget.find(target);
    if (work == model->workFiles.end() || temp == model->m_tempToTarget.end()) return;
    const std::wstring tempPath = temp->first;
    const std::wstring destination = temp->second;
    model->m_tempToTarget.erase(temp);

    bool decoded = true;
    std::string native;
    Platform::narrowPath(tempPath, native);
    if (prefixed) {
        try {
            auto source = std::make_shared<Quarnel::FileStream>(native, Quarnel::FileStream::READ,
                                                                Quarnel::FileStream::OPEN_EXISTING);
            decoded = decodeLocalFile(model->shared_from_this(), work->second, source, tempPath,
                                      model->m_runKeySets, true);
        } catch (...) {
            model->failExtraction(*work->second);
            ::unlink(native.c_str());
            return;
        }
    }
    if (decoded) {
        model->placeFile(*work->second, tempPath, destination);
        return;
    }
    ::unlink(native.c_str());
    // Per run: one restore's wrong key says nothing about another's.
    if (++model->m_decodeFailures >= kDecodeFailureLimit) {
        *keepGoing = false;
        model->m_decodeFailures = 0;
    }
}

void ArchiveRestoreModel::onEntryWriteFailed(void* self, const wchar_t* name, uint64_t, const wchar_t* target,
                                             int code, bool*) {
    auto* model = static_cast<ArchiveRestoreModel*>(self);
    model->m_entryPending = false;
    if (target) model->m_tempToTarget.erase(target);
    if (code == ARCHIVE_EXTRACTOR_FAILURE) model->m_archiveDamaged = true;
    std::wstring path = name ? name : L"";
    bool prefixed = false;
    stripPrivateEncryptionPrefix(path, prefixed);
    auto work = model->workFiles.find(path);
    if (work == model->workFiles.end()) return;
    // The extractor has removed the incomplete part file: the entry is failed, never placed.
    std::string text;
    Platform::narrowPath(path, text);
    QUARNEL_LOG_TRACE(g_log) << "skipping file: " << text;
    model->failExtraction(*work->second);
}

}  // namespace Ulvo
