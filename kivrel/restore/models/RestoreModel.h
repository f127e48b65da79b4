#pragma once
// One restore job: its definition and destination, its state, its file queues and counters, and the
// signals through which every change is published. It does no input or output of its own: the agent and
// the completion handling drive it, the expanders fill it, the persister stores it by listening to it.
//
// Threads: the UI thread, the agent's thread and its download channels, the account-service adapter's
// thread, the expander's thread and the persister's slots all touch a model. State, flags and totals are
// atomics; the lists are guarded by their owner's lock (filesLock, countersLock, transfersLock, and a leaf
// lock for the texts). No signal is emitted while a model lock is held, so a slot (the persister's, which
// takes its own lock and calls back into the model) can never close a cycle with a thread that holds the
// persister's lock and waits for the model.

#include <boost/signals2/connection.hpp>
#include <boost/signals2/signal.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <list>
#include <locale>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "kivrel/restore/controllers/RestoreFile.h"
#include "kivrel/restore/lib/OxbraeErrors.h"
#include "kivrel/restore/models/RestoreState.h"
#include "kivrel/restore/models/UserModel.h"

namespace Ulvo {

class HistoryModel;
class PartnerModel;
class RestoreExpander;
class VossicAdapter;

// One system-state backup set of the restore: its id, its name and the paths of its files as backed up.
struct VssSet {
    int64_t setId = 0;
    std::wstring setName;
    std::vector<std::string> files;
};

// The outcome of one shadow-copy writer component in the restore's system-state phase.
struct VssComponentResult {
    std::wstring writerName;
    std::wstring componentName;
    int64_t backupSetId = 0;  // 0 when no staged set matched
    std::wstring backupSetName;
    int32_t writerStatus = 0;
    int32_t componentResult = 0;
    int32_t restoreFlags = 0;

    bool operator==(const VssComponentResult&) const = default;
};

class RestoreModel : public std::enable_shared_from_this<RestoreModel> {
public:
    typedef std::shared_ptr<RestoreModel> ptr;
    typedef std::deque<RestoreFile> FileList;
    typedef std::map<std::wstring, uint64_t> VolumeMap;
    typedef std::shared_ptr<std::map<uint32_t, RestoreFile>> FileMap;
    typedef std::shared_ptr<std::vector<uint32_t>> IdList;

    // Download channels of the agent; each has its own list of files in transfer.
    static constexpr int kDownloadChannels = 3;
    // Above this many queued files the queue is handed to the persister.
    static constexpr size_t kQueueLimit = 9999;
    static constexpr int32_t kUnknownEncryptionType = 0x40000000;

    typedef boost::signals2::signal<void(ptr)> ModelSignal;
    typedef boost::signals2::signal<void(ptr, RestoreFile)> FileSignal;

    // The signals, in member order. Every one carries the model first and runs its slots on the thread
    // that made the change, with no model lock held.
    ModelSignal totalsChanged;
    ModelSignal progressChanged;
    ModelSignal destinationChanged;
    ModelSignal expansionComplete;
    ModelSignal stateChanged;
    ModelSignal cancelled;
    ModelSignal failedFilesRequeued;
    ModelSignal startTimeSet;
    ModelSignal endTimeSet;
    ModelSignal rateChanged;
    ModelSignal networkLatencyChanged;
    ModelSignal slaReportedChanged;
    ModelSignal encryptionTypeChanged;
    // The queue is empty while files remain: the slot appends stored files with appendFileLists.
    ModelSignal needMoreFiles;
    FileSignal vssPseudoFileFinished;
    FileSignal fileQueued;
    // Named apart from the operations fileRestored and fileFailed that emit them.
    FileSignal fileRestoredSignal;
    FileSignal fileFailedSignal;
    FileSignal vssPseudoFileSet;
    boost::signals2::signal<void(ptr, std::wstring, int32_t, std::string)> filePartAdded;
    boost::signals2::signal<void(ptr, std::wstring)> filePartsCleared;
    // The files taken off the queue because it grew past kQueueLimit. The model no longer holds them: the
    // slot stores them and empties the list; whatever it leaves goes back to the front of the queue.
    boost::signals2::signal<void(ptr, FileList&)> queueOverflow;
    // The slot replaces the vector with the restore's files that are not restored and carry an error.
    boost::signals2::signal<void(ptr, std::shared_ptr<std::vector<RestoreFile>>&)> allFilesRequested;
    boost::signals2::signal<uint32_t(ptr, FileMap&, SearchConstraints&)> restoredFilesQuery;
    boost::signals2::signal<uint32_t(ptr, FileMap&, SearchConstraints&)> failedFilesQuery;
    boost::signals2::signal<uint32_t(ptr, SearchConstraints&)> restoredFileCountQuery;
    boost::signals2::signal<uint32_t(ptr, SearchConstraints&)> failedFileCountQuery;
    boost::signals2::signal<void(ptr, IdList&, SearchConstraints&)> restoredFileIdsQuery;
    boost::signals2::signal<void(ptr, IdList&, SearchConstraints&)> failedFileIdsQuery;

    // The partner's factories make models; a model is always owned by a shared pointer. Unless noAdapter,
    // the model makes an account-service adapter of its own (with the service's settings) and attaches it.
    RestoreModel(std::weak_ptr<PartnerModel> partner, int32_t restoreId, std::wstring restoreName,
                 std::wstring creationDate, std::wstring machineName, int32_t machineId, std::wstring machineHash,
                 std::wstring restoreJson, bool noAdapter = true);
    virtual ~RestoreModel();
    RestoreModel(const RestoreModel&) = delete;
    RestoreModel& operator=(const RestoreModel&) = delete;

    // --- Virtual operations, in their order ---
    virtual void setBaseDownloadedBytes(uint64_t bytes);
    virtual uint64_t getDownloadedBytes() const;
    virtual void requeueFailedFiles();
    virtual void setProgress(int32_t processed, uint64_t bytes);
    // Counts each file restored, for kinds that finish files in batches; finishes when all are done.
    virtual void filesRestored(std::vector<RestoreFile> files);
    // The user's keys, a copy of the user model's list. An online restore keeps none of its own: its
    // downloads take the user's keys when the agent gives the restore its storage adapter, and an adapter
    // already downloading keeps its list, which its fibers read without a lock. A restore halted for a
    // missing key has no adapter; it gets one with the keys added meanwhile when it is resumed.
    virtual void setUserKeys(std::vector<UserKeyHash> keys);
    virtual void setVossicAdapter(std::shared_ptr<VossicAdapter> adapter);
    // The machine's encryption type; unless cachedOnly, asks the account service and waits up to about
    // 20 seconds for the answer (kUnknownEncryptionType when none came).
    virtual int32_t getEncryptionType(bool cachedOnly);
    // 0 online, 1 archive, 2 decrypt files, 3 device.
    virtual int32_t kind() const { return 0; }
    virtual bool isOnlineRestore() const { return kind() == 0; }
    // A new expander over this model, owned by the caller; none for a kind that has no expander yet.
    virtual std::shared_ptr<RestoreExpander> makeExpander();
    virtual bool allFilesDone() const;

    // --- States and transitions ---
    int32_t getState() const { return m_state.load(); }
    // Emits stateChanged when the state changes; reports the counts unless running; writes a support log
    // when entering a stop that the user must look at.
    void setState(int32_t state);
    bool isHalted() const { return isHaltedState(m_state.load()); }
    bool isEnded() const { return isEndedState(m_state.load()); }
    void start(bool resetStatistics);
    void pause();
    void resume();
    // Always ends the restore and stops its expansion; reports to the service afterwards.
    void cancel();
    // Settles the final state once every file is done (or requeues the failed files for one more round).
    void finish();
    void setStartTime(int64_t seconds);
    // The end time and rate figures of a stored restore, given back when it is loaded; each emits its signal.
    void setEndTime(int64_t seconds);
    void setRateStatistics(uint64_t rateMin, uint64_t rateMax, uint64_t rateTotal, uint64_t rateCount);
    void setExpansionComplete();
    void restartExpansion(bool stopFirst);
    void stopExpansion();
    void reportStatus(const std::string& text);
    void reportFileCounts();
    void onStatusReportFailed(unsigned long id, const std::string& text, OxbraeErrorCode code);
    void writeSupportLog();
    // The creation time in local time, formatted with "%c" in the locale; the raw text when it does not
    // parse or converted is false. A non-empty time-zone name (a POSIX TZ text or a zone of the system's
    // zone database) is used in place of the local zone; the process environment is never changed.
    std::wstring creationDateText(const std::locale& locale, bool converted, const std::wstring& timeZoneName);
    std::wstring getDisplayName();

    // --- Expansion of an online restore ---
    // Queues the system-state files when wanted, publishes the totals, marks the expansion complete and
    // reports the counts.
    void addVssRestoreDummyFile();
    // The system-state placeholder goes in exactly once, by whichever of the user's confirmation and the
    // end of an online expansion comes second: each marks its side in one atomic step and is told whether
    // the other side was there first, and so whether the caller must add the placeholder now.
    bool confirmExpansion();
    bool endExpansionUnconfirmed();
    // A new expansion: neither side has been seen.
    void resetConfirmation();

    // --- Queue and hand-out ---
    void queueFile(const RestoreFile& file);
    void requeueFile(const RestoreFile& file);
    // The next file to download (an empty path when there is none); it stays in progress until it is
    // restored or failed. Never hands out a file that is in progress.
    RestoreFile nextFile();
    void addVssFile(const RestoreFile& file);
    void setVssPseudoFile(const RestoreFile& file);
    std::shared_ptr<std::list<RestoreFile>> getVssPseudoFiles() const;
    std::list<RestoreFile> getVssFiles() const;

    // --- Completion ---
    // Both set the caller's record (finishCount of a restored file).
    void fileRestored(RestoreFile& file);
    void fileFailed(RestoreFile& file);
    void countFileBytes(const RestoreFile& file);
    uint64_t failedBytes() const;
    void setFailedFileCount(int32_t count);

    // --- Lists for the persister and the local kinds ---
    std::pair<std::shared_ptr<FileList>, std::shared_ptr<FileList>> getFileLists() const;
    std::shared_ptr<FileList> getFailedFiles() const;
    void appendFileLists(const FileList& queue, const FileList& failed);
    void appendToQueue(const FileList& files, bool emptyFirst);
    std::shared_ptr<std::vector<RestoreFile>> loadAllFiles();

    // --- Progress, rate and estimate ---
    void setTotals(int32_t count, uint64_t bytes);
    void updateRemainingMinutes();
    void sampleTransferRate();
    void addTransferredBytes(uint64_t bytes, int32_t channel, const RestoreFile& file);
    void subtractDownloadedBytes(uint64_t bytes);
    void beginFileTransfer(const RestoreFile& file, int32_t channel);
    void endFileTransfer(const RestoreFile& file, int32_t channel);
    void getFilesInTransfer(std::map<int32_t, std::pair<RestoreFile, uint64_t>>& out) const;
    void clearFilesInTransfer();

    // --- Paths ---
    VolumeMap getVolumeSizes() const;
    void setVolumeSizes(const VolumeMap& sizes);
    void setDestination(const std::wstring& destination);
    std::wstring getDestination() const;
    void setCommonRootPath(const std::wstring& root);
    std::wstring getCommonRootPath() const;
    // The file's place on this machine, also stored in its localPath. With a destination it always lies
    // under it: ".", ".." and drive parts of a server path are neutralised. Unless noPrefix it carries the
    // long-path prefix.
    std::wstring localPathFor(RestoreFile& file, bool noPrefix);
    // Characters a Windows file name cannot hold become "_", then "/" becomes "\".
    static void sanitizeServerPath(std::wstring& text);

    // --- Part files of interrupted downloads ---
    void addFilePart(const std::wstring& path, int32_t part, const std::string& keySignature);
    std::pair<int32_t, std::string> getFilePart(const std::wstring& path) const;
    void clearFileParts(const std::wstring& path);

    // --- Encryption type of the backed-up machine ---
    void requestEncryptionType();
    void onEncryptionType(int32_t type, bool failed);

    // --- Queries answered by the persister (0 and nothing filled when none is connected) ---
    uint32_t queryRestoredFiles(FileMap files, SearchConstraints& constraints);
    uint32_t queryFailedFiles(FileMap files, SearchConstraints& constraints);
    uint32_t countRestoredFiles(SearchConstraints& constraints);
    uint32_t countFailedFiles(SearchConstraints& constraints);
    void queryRestoredFileIds(IdList ids, SearchConstraints& constraints);
    void queryFailedFileIds(IdList ids, SearchConstraints& constraints);

    // The restore's finished files for the progress view; made on first use, then always the same one.
    std::shared_ptr<HistoryModel> getHistoryModel();

    // --- Record ---
    std::weak_ptr<PartnerModel> getPartner() const { return m_partner; }
    std::shared_ptr<VossicAdapter> getVossicAdapter() const;
    int32_t getRestoreId() const { return m_restoreId; }
    const std::wstring& getRestoreName() const { return m_restoreName; }
    const std::wstring& getMachineName() const { return m_machineName; }
    const std::wstring& getMachineHash() const { return m_machineHash; }
    const std::wstring& getRestoreJson() const { return m_restoreJson; }
    const std::wstring& getCreationDate() const { return m_creationDate; }
    int32_t getMachineId() const { return m_machineId; }
    int32_t getTotalFileCount() const { return m_totalFileCount.load(); }
    uint64_t getTotalSize() const { return m_totalSize.load(); }
    bool getTotalsKnown() const { return m_totalsKnown.load(); }
    int32_t getProcessedCount() const { return m_processedCount.load(); }
    int32_t getFailedCount() const { return m_failedCount.load(); }
    int32_t getRemainingMinutes() const;
    uint64_t getRate() const;
    // rateMin, rateMax, rateTotal, rateCount as one consistent reading.
    std::vector<uint64_t> getRateStatistics() const;
    int64_t getStartTime() const { return m_startTime.load(); }
    int64_t getEndTime() const { return m_endTime.load(); }
    int32_t getExpansionAttempts() const { return m_expansionAttempts.load(); }

    // Flags read and written by the agent, the persister, the expanders and the wizard.
    std::atomic<bool> readyToDownload{false};
    std::atomic<bool> hasFailures{false};
    std::atomic<bool> overwriteExisting{false};
    std::atomic<bool> slaReported{false};
    std::atomic<bool> expansionCompleted{false};
    std::atomic<bool> vssIncluded{false};
    std::atomic<bool> vssNeeded{false};
    std::atomic<bool> vssCompleted{false};
    std::atomic<bool> vssPaused{false};
    std::atomic<bool> expandedBeforeConfirm{false};
    std::atomic<bool> confirmed{false};
    std::atomic<int32_t> vssResult{0};
    std::atomic<int32_t> networkLatency{-1};
    // What the online expander found, written at its end.
    std::atomic<int32_t> expandedFileCount{0};
    std::atomic<uint64_t> expandedSize{0};
    std::atomic<int32_t> expandedVssFileCount{0};
    std::atomic<uint64_t> expandedVssSize{0};

    std::wstring getVssStagingDirectory() const;
    void setVssStagingDirectory(const std::wstring& folder);
    // Deletes the system-state staging folder with its content (a cancelled restore's); failures are only
    // logged.
    void removeVssStagingDirectory();
    std::vector<VssSet> getVssSets() const;
    void setVssSets(std::vector<VssSet> sets);
    std::vector<VssComponentResult> getVssComponentResults() const;
    void setVssComponentResults(std::vector<VssComponentResult> results);

protected:
    // Whole seconds since 1970 for the rate samples.
    virtual int64_t currentTime() const;

    // Files by local path, each with the bytes received for it so far.
    typedef std::list<std::pair<RestoreFile, uint64_t>> TransferList;

private:
    // Counts one file as done (1 restored, 2 failed); true when this call completed the restore's count.
    bool countFileDone(RestoreFile& file, int outcome, bool emitProgress);
    void removeFromInProgress(const RestoreFile& file);
    // Whether the last file done leads into the system-state phase or the end.
    void allDone();
    RestoreFile takeFirstLocked();
    void updateCommonRootPathLocked(const std::wstring& path);
    bool mapToStagingPath(RestoreFile& file);
    std::shared_ptr<UserModel> liveUser() const;
    void resetDownloadedBytes();

    const std::weak_ptr<PartnerModel> m_partner;
    const int32_t m_restoreId;
    const std::wstring m_restoreName;
    const std::wstring m_creationDate;
    const std::wstring m_machineName;
    const int32_t m_machineId;
    const std::wstring m_machineHash;
    const std::wstring m_restoreJson;

    std::atomic<int32_t> m_state{PENDING};
    std::atomic<int32_t> m_totalFileCount{0};
    std::atomic<uint64_t> m_totalSize{0};
    std::atomic<bool> m_totalsKnown{false};
    std::atomic<int64_t> m_startTime{0};
    std::atomic<int64_t> m_endTime{0};
    std::atomic<int32_t> m_expansionAttempts{0};
    std::atomic<int32_t> m_encryptionType{kUnknownEncryptionType};
    // Bits of the placeholder hand-off: 1 the expansion ended, 2 the user confirmed.
    std::atomic<int> m_placeholderHandoff{0};

    // Lets slots on other threads reach the model. A slot may be connected before the model is owned (its
    // own adapter is attached in the constructor), so it asks for the model's shared pointer only when it
    // runs, under the lock that the destructor takes first.
    struct SelfLink {
        explicit SelfLink(RestoreModel* owner) : model(owner) {}
        std::mutex lock;
        RestoreModel* model;
    };
    const std::shared_ptr<SelfLink> m_selfLink = std::make_shared<SelfLink>(this);

    // Collaborators, swapped whole under their lock and used through a copy of the pointer.
    mutable std::mutex m_collaboratorsLock;
    std::shared_ptr<VossicAdapter> m_vossicAdapter;
    boost::signals2::connection m_statusFailedConnection;
    std::shared_ptr<RestoreExpander> m_expander;

    // Encryption-type request in flight, and the wait for its answer.
    std::mutex m_encryptionLock;
    std::condition_variable m_encryptionAnswered;
    bool m_encryptionTypeRequested = false;
    bool m_encryptionTypeFailed = false;
    boost::signals2::connection m_encryptionConnection;

    // Texts written by the UI thread and read everywhere; a leaf lock, never held while calling out.
    mutable std::mutex m_textLock;
    std::wstring m_destination;
    std::wstring m_displayName;
    std::wstring m_creationDateDisplay;
    std::wstring m_vssStagingDirectory;
    std::vector<VssSet> m_vssSets;
    std::vector<VssComponentResult> m_vssComponentResults;

    mutable std::recursive_mutex m_filesLock;
    FileList m_queue;
    FileList m_failedFiles;
    std::vector<RestoreFile> m_inProgress;
    std::list<RestoreFile> m_vssFiles;
    std::list<RestoreFile> m_vssPseudoFiles;
    std::map<std::wstring, int32_t> m_filePartNumbers;
    std::map<std::wstring, std::string> m_filePartKeys;
    VolumeMap m_volumeSizes;
    std::wstring m_commonRootPath;
    bool m_commonRootFinal = false;
    // While a refill runs, files that leave the in-progress list are remembered so that the refill,
    // which may have read them before their completion was stored, does not hand them out again.
    bool m_refilling = false;
    std::unordered_set<std::wstring> m_doneDuringRefill;
    // One refill at a time; taken before filesLock, never while holding it.
    std::mutex m_refillLock;

    mutable std::recursive_mutex m_countersLock;
    std::atomic<int32_t> m_processedCount{0};
    std::atomic<int32_t> m_failedCount{0};
    uint64_t m_baseBytes = 0;
    uint64_t m_downloadedBytes = 0;
    uint64_t m_bytesAtLastSample = 0;
    int64_t m_lastSampleTime = -1;
    uint64_t m_rate = 0;
    int64_t m_rateSampleCount = -4;
    int32_t m_remainingMinutes = 0;
    uint64_t m_rateMin = 1000000;
    uint64_t m_rateMax = 0;
    uint64_t m_rateTotal = 0;
    uint64_t m_rateCount = 0;

    mutable std::recursive_mutex m_transfersLock;
    std::vector<TransferList> m_transfers;

    // Held while the history model is made, so that two first uses make one; taken before any model lock.
    std::mutex m_historyLock;
    // Declared last, so it goes first and disconnects from the signals while they still exist.
    std::shared_ptr<HistoryModel> m_historyModel;
};

}  // namespace Ulvo
