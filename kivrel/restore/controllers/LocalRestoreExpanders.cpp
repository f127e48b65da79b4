#include "kivrel/restore/controllers/LocalRestoreExpanders.h"

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "corvath/archive_extractor.h"
#include "kivrel/restore/models/ArchiveRestoreModel.h"
#include "kivrel/restore/models/DecryptFileRestoreModel.h"
#include "kivrel/restore/models/MediaRestoreModel.h"
#include "pelvaro/src/encrypted_tar.h"
#include "platform/path.h"
#include "quarnel/log.h"

namespace Ulvo {

static Quarnel::Logger::ptr g_mediaLog = Quarnel::Logger::lookup("restore:media_restore_expander");
static Quarnel::Logger::ptr g_archiveLog = Quarnel::Logger::lookup("restore:archive_restore_expander");
static Quarnel::Logger::ptr g_decryptLog = Quarnel::Logger::lookup("restore:decrypt_file_restore_expander");

LocalRestoreExpander::~LocalRestoreExpander() {
    stopThread();
}

void LocalRestoreExpander::stopThread() {
    m_active = false;
    std::lock_guard<std::mutex> lock(m_threadLock);
    if (!m_thread.joinable()) return;
    if (m_thread.get_id() == std::this_thread::get_id())
        m_thread.detach();
    else
        m_thread.join();
}

void LocalRestoreExpander::start() {
    std::lock_guard<std::mutex> lock(m_threadLock);
    if (m_active) return;
    // Set before the thread starts, which reads it from its first step on.
    m_active = true;
    if (m_thread.joinable()) m_thread.join();
    try {
        m_thread = std::thread([this] { run(); });
    } catch (...) {
        m_active = false;
    }
}

void LocalRestoreExpander::cancel() {
    m_active = false;
}

void LocalRestoreExpander::join() {
    std::lock_guard<std::mutex> lock(m_threadLock);
    if (m_thread.joinable() && m_thread.get_id() != std::this_thread::get_id()) m_thread.join();
}

namespace {

std::string narrow(const std::wstring& text) {
    std::string result;
    Platform::narrowPath(text, result);
    return result;
}

bool stopRequested(void* expander) {
    return !static_cast<LocalRestoreExpander*>(expander)->isActive();
}

}  // namespace

void ArchiveRestoreExpander::run() {
    static Quarnel::Logger::ptr& log = g_archiveLog;
    QUARNEL_LOG_VERBOSE(log) << "Starting archive expand";
    if (auto model = m_model.lock()) {
        archive_extractor* extractor = nullptr;
        std::string errorText;
        if (!archive_extractor_open(&extractor, model->getArchivePath(), this, &stopRequested, errorText,
                                    true)) {
            QUARNEL_LOG_ERROR(log) << "problem opening archive, " << errorText;
            if (isActive()) model->setState(DEFINITION_UNREADABLE);
            return;
        }
        int32_t count = 0;
        uint64_t total = 0;
        // The size of each queued name's last entry: a name held twice (an archive appended to) is one
        // file, restored from its last entry.
        std::map<std::wstring, uint64_t> sizes;
        while (isActive()) {
            const wchar_t* name = nullptr;
            uint64_t size = 0;
            int type = 0;
            const int next = pv_file_for_iterator(extractor, &name, &size, &type);
            if (next == -2) {
                QUARNEL_LOG_INFO(log) << "completed expanding";
                model->setTotals(count, total);
                model->setExpansionComplete();
                break;
            }
            if (next != 0) {
                QUARNEL_LOG_ERROR(log) << "Pelvaro fail to uncompress"
                                       << "archive file : " << extractor->status;
                model->setState(DEFINITION_UNREADABLE);
                QUARNEL_LOG_ERROR(log) << "Error expanding files";
                break;
            }
            if (type == 6) {
                QUARNEL_LOG_VERBOSE(log) << "expander skipping dir object: " << narrow(name);
                continue;
            }
            if (type != 1) {
                QUARNEL_LOG_INFO(log)
                    << "archive contained unknown type " << type << " for object " << narrow(name);
                continue;
            }
            QUARNEL_LOG_TRACE(log) << "read index of file in archive, (" << narrow(name) << ") size: ("
                                   << size << ")";
            RestoreFile file;
            file.path = name;
            bool prefixed = false;
            stripPrivateEncryptionPrefix(file.path, prefixed);
            auto known = sizes.find(file.path);
            if (known != sizes.end()) {
                total = total - known->second + size;
                known->second = size;
                continue;
            }
            sizes.emplace(file.path, size);
            file.size = size;
            file.format = 0;
            ++count;
            total += size;
            model->requeueFile(file);
        }
        archive_extractor_free(&extractor);
    }
    QUARNEL_LOG_VERBOSE(log) << "End archive expand";
}

namespace {

// Collects the files below path, queued below prefix: the chosen folder's name and the folders' names
// below it, each followed by "/".
void walk(const LocalRestoreExpander& expander, const std::filesystem::path& path, const std::wstring& prefix,
          std::vector<RestoreFile>& files) {
    if (!expander.isActive()) return;
    try {
        // Links are not followed: a link in a chosen folder could lead anywhere, even into a loop.
        const auto status = std::filesystem::symlink_status(path);
        if (std::filesystem::is_directory(status)) {
            for (const auto& entry : std::filesystem::directory_iterator(path)) {
                if (!expander.isActive()) return;
                std::wstring name;
                if (Platform::widePath(entry.path().filename().string(), name))
                    walk(expander, entry.path(), prefix + name + L"/", files);
            }
        } else if (std::filesystem::is_regular_file(status)) {
            RestoreFile file;
            file.path = prefix.substr(0, prefix.size() - 1);
            file.size = std::filesystem::file_size(path);
            file.format = 0;
            files.push_back(file);
        }
    } catch (...) {
        // What cannot be read is skipped; the walk goes on with the next path.
    }
}

}  // namespace

void DecryptFileRestoreExpander::run() {
    QUARNEL_LOG_VERBOSE(g_decryptLog) << "Starting local decrypt file expand";
    auto locked = m_model.lock();
    auto model = std::dynamic_pointer_cast<DecryptFileRestoreModel>(locked);
    if (model) {
        bool missing = false;
        std::vector<RestoreFile> files;
        for (const ChosenItem& chosen : chosenItems(model->getChosenPaths())) {
            if (!isActive()) break;
            if (!chosen.exists || chosen.name.empty()) {
                QUARNEL_LOG_ERROR(g_decryptLog)
                    << "Expanding file " << narrow(chosen.path) << " does not exist.";
                missing = true;
                continue;
            }
            // Chosen files and folders of one name, from different places, are all restored.
            if (chosen.folder) {
                walk(*this, chosen.native, chosen.name + L"/", files);
            } else {
                std::error_code error;
                RestoreFile file;
                file.path = chosen.name;
                file.size = std::filesystem::file_size(chosen.native, error);
                file.format = 0;
                files.push_back(file);
            }
        }
        if (isActive()) {
            if (!missing) {
                uint64_t total = 0;
                for (const RestoreFile& file : files) {
                    model->requeueFile(file);
                    total += file.size;
                }
                model->setTotals(static_cast<int32_t>(files.size()), total);
                model->setExpansionComplete();
            } else {
                model->setState(DEFINITION_UNREADABLE);
                QUARNEL_LOG_ERROR(g_decryptLog) << "Failed to expand files";
            }
        }
    }
    QUARNEL_LOG_VERBOSE(g_decryptLog) << "End local decrypt file expand";
}

void MediaRestoreExpander::run() {
    QUARNEL_LOG_VERBOSE(g_mediaLog) << "Start media restore expand";
    if (auto model = m_model.lock()) {
        const std::string key = model->getEncryptionKey();
        if (key.empty() && !model->getArchiveFiles().empty()) {
            // Resumed after a restart before its expansion ended: the key, never stored, is entered again,
            // and the expansion then starts anew.
            model->setState(WRONG_PRIVATE_KEY);
            return;
        }
        int32_t count = 0;
        uint64_t total = 0;
        for (const std::wstring& package : model->getArchiveFiles()) {
            const std::string native = narrow(package);
            AESTar reader;
            std::error_code error;
            const uint64_t size = std::filesystem::file_size(native, error);
            if (error || reader.open(native, key, 1) != 0) {
                QUARNEL_LOG_ERROR(g_mediaLog) << "problem opening AES tar file: " << native;
                model->setState(DEFINITION_UNREADABLE);
                return;
            }
            count += static_cast<int32_t>(reader.getTotalFiles());
            total += size;
        }
        model->setTotals(count, total);
        model->setExpansionComplete();
    }
    QUARNEL_LOG_VERBOSE(g_mediaLog) << "End media restore expand";
}

}  // namespace Ulvo
