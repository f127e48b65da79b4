#pragma once
// The restore of an archive file the user holds (zip, 7-Zip or tar): the archive's entries are written
// below the destination, each first into a part file beside its place, decoded when it carries the
// private-encryption prefix, then moved into place. Also the base of the decrypt-files restore, which
// shares the key sets, the work list and the run's bookkeeping.
//
// The run executes on the restore agent's thread, one at a time per model (runLock). Key sets are added
// from the user-interface thread while a run may read them, so they are guarded by their own lock and a
// run works on a copy.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "corvath/key_manager.h"
#include "kivrel/restore/models/LocalFileDecoder.h"
#include "kivrel/restore/models/RestoreModel.h"

struct archive_extractor;

namespace Ulvo {

class Thread;

// Removes a leading "__private_encryption__" from path; prefixed tells whether it was there.
void stripPrivateEncryptionPrefix(std::wstring& path, bool& prefixed);
// Whether the agent still runs; a null agent has stopped.
bool agentRunning(const Thread* agent);
// One key set of a local restore from the user's keys, and the user's list emptied.
LocalKeySet takeUserKeys(const RestoreModel& model, const std::vector<UserKeyHash>& keys);

class ArchiveRestoreModel : public RestoreModel {
public:
    // Decoding failures of one run after which the run stops.
    static constexpr int kDecodeFailureLimit = 5;

    ArchiveRestoreModel(std::weak_ptr<PartnerModel> partner, int32_t restoreId, std::wstring archivePath,
                        std::wstring restoreName, std::wstring creationDate, std::wstring machineName,
                        std::wstring restoreJson);
    ~ArchiveRestoreModel() override;

    void setBaseDownloadedBytes(uint64_t bytes) override;
    uint64_t getDownloadedBytes() const override;
    void setVossicAdapter(std::shared_ptr<VossicAdapter> adapter) override;
    int32_t getEncryptionType(bool cachedOnly) override;
    int32_t kind() const override { return 1; }
    std::shared_ptr<RestoreExpander> makeExpander() override;

    // Adds one key set made of the user's keys (the built-in generic material when none is of kind 3), then
    // empties the user's list, so that the keys the user gives next make a set of their own.
    void setUserKeys(std::vector<UserKeyHash> keys) override;
    // The local run; agent is the restore agent whose running flag stops it early.
    virtual void runLocalRestore(const Thread* agent);

    const std::wstring& getArchivePath() const { return m_archivePath; }

protected:
    typedef std::map<std::wstring, std::shared_ptr<RestoreFile>> WorkFiles;

    std::vector<LocalKeySet> keySetsCopy() const;
    // Working copies of the queued files (the first of each path), and the queue they came from.
    std::shared_ptr<FileList> fillWorkFiles();
    // Puts the files not done back on the queue; WRONG_PRIVATE_KEY when one had no key that decoded it.
    void rebuildQueue(const FileList& queued);
    // The components of a queued name below the destination; nothing for a name that would lead elsewhere.
    // An archive's names are paths of backed-up machines, where "\" separates too.
    virtual std::optional<std::vector<std::string>> componentsOf(const std::string& name) const;
    // The file's place below the destination for a name from outside, or empty when the name would lead
    // elsewhere (or there is no destination).
    std::wstring destinationFor(const std::wstring& name) const;
    // Deletes what is at target and moves temp there; the file is reported restored, or failed with
    // ENTRY_EXTRACTION_FAILED when the move fails.
    void placeFile(RestoreFile& file, const std::wstring& temp, const std::wstring& target);
    // Makes the folders that hold the name's place below the destination; false, logged, when one cannot be.
    bool makeFoldersFor(const std::wstring& name);
    void failExtraction(RestoreFile& file);
    // Counts a file already at its place (overwriteExisting off) as restored.
    void keepExisting(RestoreFile& file, const std::wstring& target);
    bool shouldStop() const;

    std::mutex runLock;
    const Thread* runAgent = nullptr;
    WorkFiles workFiles;

private:
    static int onEntryDestination(void* self, const wchar_t* name, uint64_t size, const wchar_t** target,
                                  bool* keepGoing);
    static void onEntryExtracted(void* self, const wchar_t* name, uint64_t written, const wchar_t* target,
                                 bool* keepGoing);
    static void onEntryWriteFailed(void* self, const wchar_t* name, uint64_t size, const wchar_t* target,
                                   int code, bool* keepGoing);
    void onOwnExpansionComplete(const RestoreModel::ptr& model);
    // How many file entries the listed archive holds of each queued name.
    void countEntries(archive_extractor* extractor);
    // Fails the entry handed to the extractor that came back neither written nor failed: the extractor
    // refused it (a link leading outside or nowhere) or could not create it. Left queued, it would be
    // handed out again in every run and the restore would never end.
    void failUnansweredEntry();

    const std::wstring m_archivePath;
    std::atomic<uint64_t> m_baseBytes{0};
    mutable std::mutex m_keySetsLock;
    std::vector<LocalKeySet> m_keySets;
    boost::signals2::scoped_connection m_expansionConnection;
    // Of the current run only: the key sets, the decode failures, and the temporary names handed to the
    // extractor by entry target.
    std::vector<LocalKeySet> m_runKeySets;
    int m_decodeFailures = 0;
    std::wstring m_handedTarget;
    std::wstring m_pendingPath;
    bool m_entryPending = false;
    bool m_archiveDamaged = false;
    std::map<std::wstring, std::wstring> m_tempToTarget;
    std::map<std::wstring, int> m_entriesLeft;
    std::set<std::string> m_madeFolders;
};

}  // namespace Ulvo
