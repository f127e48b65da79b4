#pragma once
// The restore from a drive the service shipped: the restore's files lie in encrypted tar packages, all
// opened with one key text that the user enters. Each package is read in turn; every file entry is written
// into a part file beside its place below the destination, decoded when it carries the private-encryption
// prefix, and moved into place; restored files are reported in batches. A later run reads the packages
// from the start again and skips, without writing them, as many files as were counted restored before.
//
// The key text is held in memory only: the definition the model keeps (and the persister stores) has it
// removed, and a model rebuilt at start-up asks for it again (WRONG_PRIVATE_KEY until setEncryptionKey, which
// the user model's setPackageKey calls).

#include <mutex>
#include <string>
#include <vector>

#include "kivrel/restore/models/LocalFileDecoder.h"
#include "kivrel/restore/models/RestoreModel.h"

namespace Ulvo {

class Thread;

// Whether the package opens with the key and its first entry reads.
bool checkArchiveKey(const std::wstring& package, const std::string& key);
// Sets the modification time (seconds since 1970; 0 leaves it) of a file or folder; false, logged, when it
// cannot. This system keeps no creation time, so that one is not set.
bool setFileTimes(const std::wstring& path, int64_t creation, int64_t lastWrite);

class MediaRestoreModel : public RestoreModel {
public:
    // A batch of restored files is reported above this many files, or this many bytes read.
    static constexpr size_t kBatchFiles = 20;
    static constexpr uint64_t kBatchBytes = 20480;
    static constexpr int kDecodeFailureLimit = 5;

    // As rebuilt at start-up: no packages, no key.
    MediaRestoreModel(std::weak_ptr<PartnerModel> partner, int32_t restoreId);
    MediaRestoreModel(std::weak_ptr<PartnerModel> partner, int32_t restoreId,
                      std::vector<std::wstring> archiveFiles, std::string archiveKey,
                      std::wstring restoreName, std::wstring creationDate, std::wstring machineName,
                      std::wstring restoreJson);

    void setBaseDownloadedBytes(uint64_t bytes) override;
    uint64_t getDownloadedBytes() const override;
    void requeueFailedFiles() override;
    void setProgress(int32_t processed, uint64_t bytes) override;
    void filesRestored(std::vector<RestoreFile> files) override;
    void setVossicAdapter(std::shared_ptr<VossicAdapter> adapter) override;
    int32_t getEncryptionType(bool cachedOnly) override;
    int32_t kind() const override { return 3; }
    std::shared_ptr<RestoreExpander> makeExpander() override;
    bool allFilesDone() const override;

    // As the archive restore's: one key set more, the user's list emptied.
    void setUserKeys(std::vector<UserKeyHash> keys) override;
    void restoreFromDevice(const Thread* agent);

    std::vector<std::wstring> getArchiveFiles() const;
    std::string getEncryptionKey() const;
    // The key entered again for a restore resumed at start-up: taken when it opens every package, and a
    // restore halted for want of it goes on. False, nothing changed, for a key that does not.
    bool setEncryptionKey(const std::string& key);
    uint64_t getDeviceBytes() const;
    void addDeviceBytes(uint64_t bytes);

private:
    void restoreArchive(const Thread* agent, const std::wstring& package, const std::string& key,
                        int32_t& skip);
    void onOwnExpansionComplete(const RestoreModel::ptr& model);
    bool shouldStop(const Thread* agent) const;

    std::mutex m_runLock;
    mutable std::mutex m_deviceLock;  // guards the key, the packages and the bytes read
    std::vector<std::wstring> m_archiveFiles;
    std::string m_archiveKey;
    uint64_t m_deviceBytes = 0;
    std::atomic<uint64_t> m_baseBytes{0};
    mutable std::mutex m_keySetsLock;
    std::vector<LocalKeySet> m_keySets;
    boost::signals2::scoped_connection m_expansionConnection;
};

}  // namespace Ulvo
