#pragma once
// The expander of an online restore: reads the restore's definition, lists its folders and backup sets on
// the storage service and hands each path's newest listed version to the model while the listing streams.
// Runs on a one-thread I/O manager of its own. Logger: "restore:restoreexpander".
//
// A restarted expansion (a new expander over the same model) never queues a path an earlier expander of
// the model queued, yet counts it, so the totals stay whole and processed never exceeds total. An expander
// is kept alive by its own run and, when its run held the last reference, is released on a thread of its
// own: its I/O manager is never stopped from one of that manager's threads.

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "corvath/zephal_client.h"
#include "kivrel/restore/controllers/RestoreDefinition.h"
#include "kivrel/restore/controllers/RestoreExpander.h"
#include "kivrel/restore/controllers/RestoreFile.h"

namespace Quarnel {
class IOManager;
}

namespace Ulvo {

class RestoreModel;

// What the expansion lists through: worker 0 of the expander's own storage adapter in the program.
class DefinitionLister {
public:
    virtual ~DefinitionLister() = default;
    virtual void list(const Corvath::ZephalClient::ListOptions& options,
                      const Corvath::NamedObjectCallback& each) = 0;
    virtual void listBackupSets(const Corvath::ZephalClient::BackupSetOptions& options,
                                const Corvath::BackupSetCallback& each) = 0;
    virtual void listBackupSet(uint64_t backupSetId, const Corvath::ZephalClient::BackupSetOptions& options,
                               const Corvath::NamedObjectCallback& each) = 0;
};

// One candidate file version met while walking a definition.
struct RequestedFile {
    std::string name;
    bool excluded = true;
    bool directory = false;
    RestoreFile file;  // path, stime, size and format of the version
};

class OnlineRestoreExpander : public RestoreExpander,
                              public std::enable_shared_from_this<OnlineRestoreExpander> {
public:
    explicit OnlineRestoreExpander(const std::shared_ptr<RestoreModel>& model);
    ~OnlineRestoreExpander() override;
    OnlineRestoreExpander(const OnlineRestoreExpander&) = delete;
    OnlineRestoreExpander& operator=(const OnlineRestoreExpander&) = delete;

    void start() override;
    void cancel() override;
    // Cancels and waits for the run; never from the expander's own thread.
    void join() override;
    uint32_t run();
    bool isRunning() const;

protected:
    // The lister of this run, null when the restore's partner or user is gone (nothing is listed then).
    virtual std::shared_ptr<DefinitionLister> makeLister(const std::shared_ptr<RestoreModel>& model);
    Quarnel::IOManager& ioManager() { return *m_ioManager; }

public:
    struct QueuedPaths;

private:
    struct Counts;
    // Reads the model's definition into the groups below; false when it is unreadable (state set).
    bool readDefinitions(const std::shared_ptr<RestoreModel>& model);
    void expand(DefinitionLister& lister);
    void walk(DefinitionLister& lister, const DefinitionItem& item, Counts& counts);
    void handle(const RequestedFile& requested, Counts& counts);
    void setRunning(bool running);

    const std::weak_ptr<RestoreModel> m_model;
    std::unique_ptr<Quarnel::IOManager> m_ioManager;
    std::set<std::wstring> m_seenPaths;
    std::vector<DefinitionItem> m_backupSetItems;
    std::vector<DefinitionItem> m_otherItems;
    std::vector<int64_t> m_backupSetIds;
    int64_t m_asOfTime = 0;
    std::shared_ptr<QueuedPaths> m_queuedPaths;
    mutable std::mutex m_lock;  // guards m_running
    bool m_running = false;
    std::mutex m_joinLock;  // one stop of the I/O manager at a time
    bool m_joined = false;
};

}  // namespace Ulvo
