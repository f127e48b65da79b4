#include "kivrel/restore/models/MediaRestoreModel.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <filesystem>
#include <set>

#include "corvath/extraction_root.h"
#include "kivrel/restore/controllers/LocalRestoreExpanders.h"
#include "kivrel/restore/lib/LocalPaths.h"
#include "kivrel/restore/models/ArchiveRestoreModel.h"
#include "kivrel/restore/models/LocalRequests.h"
#include "pelvaro/src/encrypted_tar.h"
#include "platform/path.h"
#include "quarnel/log.h"
#include "quarnel/streams/file.h"

namespace Ulvo {

static Quarnel::Logger::ptr g_log = Quarnel::Logger::lookup("restore:media_restore_model");

namespace {

// The definition as kept: the packages without the key text.
std::wstring withoutKey(const std::wstring& definition) {
    std::vector<std::wstring> packages;
    std::string key;
    try {
        if (!readDeviceRestoreRequest(definition, packages, key) && key.empty()) return definition;
    } catch (...) {
        return definition;
    }
    return writeDeviceRestoreRequest(packages, std::string());
}

std::string narrow(const std::wstring& text) {
    std::string result;
    Platform::narrowPath(text, result);
    return result;
}

std::string joined(const std::string& root, const std::vector<std::string>& components) {
    std::string path = root;
    for (const std::string& component : components) {
        if (path.empty() || path.back() != '/') path += '/';
        path += component;
    }
    return path;
}

// Makes every folder of the path below the root, never through a link.
bool makeFolders(Corvath::ExtractionRoot& root, const std::vector<std::string>& components, size_t count) {
    for (size_t n = 1; n <= count; ++n) {
        if (root.makeFolder(std::vector<std::string>(components.begin(), components.begin() + n)) != 0)
            return false;
    }
    return true;
}

// Copies the whole stream into fd; false when the data could not be read or written whole.
bool copyWhole(const Quarnel::Stream::ptr& data, int fd) {
    char buffer[65536];
    for (;;) {
        const size_t n = data->read(buffer, sizeof(buffer));
        if (n == 0) return true;
        size_t done = 0;
        while (done < n) {
            const ssize_t w = ::write(fd, buffer + done, n - done);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) return false;
            done += static_cast<size_t>(w);
        }
    }
}

}  // namespace

bool checkArchiveKey(const std::wstring& package, const std::string& key) {
    AESTar reader;
    if (reader.open(narrow(package), key, 1) != 0) return false;
    int status = 0;
    reader.getNextEntry(status);
    return status == 0;
}

bool setFileTimes(const std::wstring& path, int64_t, int64_t lastWrite) {
    if (lastWrite < 1) return false;
    struct timespec times[2];
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = static_cast<time_t>(lastWrite);
    times[1].tv_nsec = 0;
    const std::string native = narrow(path);
    if (::utimensat(AT_FDCWD, native.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
        QUARNEL_LOG_ERROR(g_log) << "Unable to update timestamps for " << native << ": " << errno;
        return false;
    }
    return true;
}

MediaRestoreModel::MediaRestoreModel(std::weak_ptr<PartnerModel> partner, int32_t restoreId)
    : RestoreModel(std::move(partner), restoreId, std::wstring(), std::wstring(), std::wstring(), 0,
                   std::wstring(), std::wstring()) {
    m_expansionConnection =
        expansionComplete.connect([this](const RestoreModel::ptr& model) { onOwnExpansionComplete(model); });
}

MediaRestoreModel::MediaRestoreModel(std::weak_ptr<PartnerModel> partner, int32_t restoreId,
                                     std::vector<std::wstring> archiveFiles, std::string archiveKey,
                                     std::wstring restoreName, std::wstring creationDate,
                                     std::wstring machineName, std::wstring restoreJson)
    : RestoreModel(std::move(partner), restoreId, std::move(restoreName), std::move(creationDate),
                   std::move(machineName), 0, std::wstring(), withoutKey(restoreJson)),
      m_archiveFiles(std::move(archiveFiles)),
      m_archiveKey(std::move(archiveKey)) {
    m_expansionConnection =
        expansionComplete.connect([this](const RestoreModel::ptr& model) { onOwnExpansionComplete(model); });
}

void MediaRestoreModel::onOwnExpansionComplete(const RestoreModel::ptr& model) {
    if (model.get() == this && expansionCompleted) readyToDownload = true;
}

void MediaRestoreModel::setBaseDownloadedBytes(uint64_t) {
    const uint64_t bytes = getDeviceBytes();
    m_baseBytes = bytes;
    RestoreModel::setBaseDownloadedBytes(bytes);
}

uint64_t MediaRestoreModel::getDownloadedBytes() const {
    return m_baseBytes.load();
}

void MediaRestoreModel::requeueFailedFiles() {
    auto [queue, failed] = getFileLists();
    std::set<std::wstring> failedPaths;
    for (const RestoreFile& file : *failed) failedPaths.insert(file.path);
    FileList kept;
    for (const RestoreFile& file : *queue)
        if (!failedPaths.count(file.path)) kept.push_back(file);
    appendToQueue(kept, true);
    RestoreModel::requeueFailedFiles();
}

void MediaRestoreModel::setProgress(int32_t processed, uint64_t bytes) {
    {
        std::lock_guard<std::mutex> lock(m_deviceLock);
        m_deviceBytes = bytes;
    }
    RestoreModel::setProgress(processed, bytes);
}

void MediaRestoreModel::filesRestored(std::vector<RestoreFile> files) {
    // The bytes read so far are the progress of every batch, not only of an empty one: otherwise the last
    // batch would leave the count short and the restore would never be seen as done.
    setBaseDownloadedBytes(0);
    RestoreModel::filesRestored(std::move(files));
}

void MediaRestoreModel::setVossicAdapter(std::shared_ptr<VossicAdapter>) {}

int32_t MediaRestoreModel::getEncryptionType(bool) {
    return kUnknownEncryptionType;
}

std::shared_ptr<RestoreExpander> MediaRestoreModel::makeExpander() {
    return std::make_shared<MediaRestoreExpander>(
        std::static_pointer_cast<MediaRestoreModel>(shared_from_this()));
}

bool MediaRestoreModel::allFilesDone() const {
    return getProcessedCount() == getTotalFileCount() && getTotalSize() == m_baseBytes.load();
}

void MediaRestoreModel::setUserKeys(std::vector<UserKeyHash> keys) {
    LocalKeySet set = takeUserKeys(*this, keys);
    std::lock_guard<std::mutex> lock(m_keySetsLock);
    m_keySets.push_back(std::move(set));
}

std::vector<std::wstring> MediaRestoreModel::getArchiveFiles() const {
    std::lock_guard<std::mutex> lock(m_deviceLock);
    return m_archiveFiles;
}

std::string MediaRestoreModel::getEncryptionKey() const {
    std::lock_guard<std::mutex> lock(m_deviceLock);
    return m_archiveKey;
}

bool MediaRestoreModel::setEncryptionKey(const std::string& key) {
    for (const std::wstring& package : getArchiveFiles())
        if (!checkArchiveKey(package, key)) return false;
    {
        std::lock_guard<std::mutex> lock(m_deviceLock);
        m_archiveKey = key;
    }
    if (getState() == WRONG_PRIVATE_KEY) {
        resume();
        // An expansion that stopped for want of the key starts anew.
        if (!expansionCompleted) restartExpansion(true);
    }
    return true;
}

uint64_t MediaRestoreModel::getDeviceBytes() const {
    std::lock_guard<std::mutex> lock(m_deviceLock);
    return m_deviceBytes;
}

void MediaRestoreModel::addDeviceBytes(uint64_t bytes) {
    std::lock_guard<std::mutex> lock(m_deviceLock);
    m_deviceBytes += bytes;
}

bool MediaRestoreModel::shouldStop(const Thread* agent) const {
    return !readyToDownload || !agentRunning(agent) || isHalted() || isEnded();
}

void MediaRestoreModel::restoreFromDevice(const Thread* agent) {
    std::lock_guard<std::mutex> lock(m_runLock);
    if (getDestination().empty()) {
        QUARNEL_LOG_ERROR(g_log) << "No destination for the device restore";
        setState(DESTINATION_MISSING);
        return;
    }
    const std::string key = getEncryptionKey();
    if (key.empty()) {
        // The key is never stored: a resumed restore waits for it to be entered again.
        setState(WRONG_PRIVATE_KEY);
        return;
    }
    int32_t skip = getProcessedCount() - getFailedCount();
    setProgress(0, 0);
    setFailedFileCount(0);
    for (const std::wstring& package : getArchiveFiles()) {
        if (shouldStop(agent)) break;
        restoreArchive(agent, package, key, skip);
    }
}

void MediaRestoreModel::restoreArchive(const Thread* agent, const std::wstring& package,
                                       const std::string& key, int32_t& skip) {
    AESTar reader;
    if (reader.open(narrow(package), key, 1) != 0) {
        QUARNEL_LOG_ERROR(g_log) << "problem opening package " << narrow(package);
        setState(DEFINITION_UNREADABLE);
        return;
    }
    reader.progress.callback = [this](uint64_t bytes) { addDeviceBytes(bytes); };

    std::set<std::wstring> retry;
    {
        auto [queue, failed] = getFileLists();
        for (const RestoreFile& file : *queue)
            if (file.lastError != OxbraeErrorCode::SUCCESS) retry.insert(file.path);
        for (const RestoreFile& file : *failed) retry.insert(file.path);
    }
    std::string destination;
    if (!localNativePath(getDestination(), destination)) {
        setState(DESTINATION_MISSING);
        return;
    }
    Corvath::ExtractionRoot root(destination);
    if (root.error()) {
        setState(DESTINATION_MISSING);
        return;
    }
    const std::vector<LocalKeySet> keySets = [this] {
        std::lock_guard<std::mutex> keysLock(m_keySetsLock);
        return m_keySets;
    }();

    std::error_code sizeError;
    const uint64_t packageSize = std::filesystem::file_size(narrow(package), sizeError);
    const uint64_t bytesBefore = getDeviceBytes();
    std::vector<RestoreFile> batch;
    uint64_t lastFlush = 0;
    int keyFailures = 0;
    bool unreadable = false;
    for (;;) {
        if (isHalted() || isEnded() || !agentRunning(agent)) {
            keyFailures = 0;
            break;
        }
        if (batch.size() > kBatchFiles || getDeviceBytes() - lastFlush > kBatchBytes) {
            lastFlush = getDeviceBytes();
            filesRestored(std::move(batch));
            batch.clear();
        }
        int status = 0;
        const Quarnel::TarEntry* entry = nullptr;
        try {
            entry = reader.getNextEntry(status);
        } catch (...) {
            status = EncryptedTar::READ_FAILED;
        }
        if (status != 0) {
            unreadable = true;
            keyFailures = 0;
            break;
        }
        if (!entry) {
            // Read to its end: the padding after the last entry, which the reader leaves, counts as read.
            const uint64_t read = getDeviceBytes() - bytesBefore;
            if (!sizeError && packageSize > read) addDeviceBytes(packageSize - read);
            break;
        }

        std::wstring name;
        Platform::widePath(entry->path, name);
        name.erase(std::remove(name.begin(), name.end(), L':'), name.end());
        bool prefixed = false;
        stripPrivateEncryptionPrefix(name, prefixed);
        const auto components = Corvath::safeEntryPath(narrow(name));

        if (entry->type == Quarnel::TarEntry::DIRECTORY) {
            if (components && !components->empty() && makeFolders(root, *components, components->size())) {
                std::wstring folder;
                Platform::widePath(joined(destination, *components), folder);
                setFileTimes(folder, entry->ctime, entry->mtime);
            }
            continue;
        }
        RestoreFile file;
        file.path = name;
        file.size = entry->size < 0 ? 0 : static_cast<uint64_t>(entry->size);
        file.format = 0;
        if (!retry.count(name) && skip != 0) {
            --skip;
            file.finishTime = static_cast<int64_t>(::time(nullptr));
            batch.push_back(file);
            continue;
        }
        requeueFile(file);
        auto fail = [&] {
            hasFailures = true;
            file.failureCount += 1;
            file.lastError = OxbraeErrorCode::ENTRY_EXTRACTION_FAILED;
            fileFailed(file);
        };
        if (!components || components->empty()) {
            // A name that would lead outside the destination is never written.
            QUARNEL_LOG_ERROR(g_log) << "refusing package entry " << entry->path;
            fail();
            continue;
        }
        const std::string target = joined(destination, *components);
        if (!overwriteExisting && localFileExists(target)) {
            QUARNEL_LOG_VERBOSE(g_log) << "File already exists on disk " << target;
            file.finishTime = static_cast<int64_t>(::time(nullptr));
            batch.push_back(file);
            continue;
        }
        if (entry->type == Quarnel::TarEntry::SYMLINK) {
            file.finishTime = static_cast<int64_t>(::time(nullptr));
            batch.push_back(file);
            continue;
        }
        if (entry->type == Quarnel::TarEntry::HARDLINK) {
            // One more name of a file the package held before: linked to that file below the destination,
            // never to anything outside it. Counted without linking, the name would be lost.
            std::wstring linked;
            Platform::widePath(entry->linkPath, linked);
            linked.erase(std::remove(linked.begin(), linked.end(), L':'), linked.end());
            bool linkedPrefixed = false;
            stripPrivateEncryptionPrefix(linked, linkedPrefixed);
            const auto existing = Corvath::safeEntryPath(narrow(linked));
            if (!existing || existing->empty() || !makeFolders(root, *components, components->size() - 1) ||
                root.makeHardLink(*components, *existing) != 0) {
                QUARNEL_LOG_ERROR(g_log) << "Cannot link " << target << " to " << entry->linkPath;
                fail();
                continue;
            }
            file.finishTime = static_cast<int64_t>(::time(nullptr));
            batch.push_back(file);
            continue;
        }
        if (!makeFolders(root, *components, components->size() - 1)) {
            QUARNEL_LOG_ERROR(g_log) << "Cannot create folder " << target;
            fail();
            continue;
        }
        const std::string temp = freePartFile(target);
        std::vector<std::string> tempComponents = *components;
        tempComponents.back() = temp.substr(temp.rfind('/') + 1);
        std::wstring wideTemp;
        Platform::widePath(temp, wideTemp);

        bool written = false;
        const int fd = root.createFile(tempComponents);
        if (fd >= 0) {
            try {
                Quarnel::Stream::ptr data = entry->stream();
                written = !data || copyWhole(data, fd);
            } catch (...) {
                written = false;
            }
            if (::close(fd) != 0) written = false;
        }
        if (!written) {
            // A part file that did not take the whole entry is never moved into place.
            QUARNEL_LOG_ERROR(g_log) << "problem create file: " << temp;
            ::unlink(temp.c_str());
            fail();
            continue;
        }
        bool decoded = true;
        if (prefixed) {
            auto record = std::make_shared<RestoreFile>(file);
            try {
                auto source = std::make_shared<Quarnel::FileStream>(temp, Quarnel::FileStream::READ,
                                                                    Quarnel::FileStream::OPEN_EXISTING);
                decoded = decodeLocalFile(shared_from_this(), record, source, wideTemp, keySets, true);
            } catch (...) {
                decoded = false;
                fail();
            }
            file = *record;
        }
        if (!decoded) {
            ::unlink(temp.c_str());
            if (file.lastError == OxbraeErrorCode::PERSONAL_KEY_MISSING &&
                ++keyFailures >= kDecodeFailureLimit)
                break;
            continue;
        }
        if (::rename(temp.c_str(), target.c_str()) != 0) {
            ::unlink(temp.c_str());
            fail();
            continue;
        }
        std::wstring wideTarget;
        Platform::widePath(target, wideTarget);
        setFileTimes(wideTarget, entry->ctime, entry->mtime);
        file.finishTime = static_cast<int64_t>(::time(nullptr));
        batch.push_back(file);
    }
    filesRestored(std::move(batch));
    reader.progress.callback = nullptr;
    if (unreadable) {
        QUARNEL_LOG_ERROR(g_log) << "problem reading package " << narrow(package);
        setState(DEFINITION_UNREADABLE);
    } else if (keyFailures > 0) {
        setState(WRONG_PRIVATE_KEY);
    }
}

}  // namespace Ulvo
