// Expansion of an online restore's definition into files.

#include "kivrel/restore/controllers/RestoreExpanderOnline.h"

#include <ctime>
#include <map>
#include <thread>
#include <vector>

#include "kivrel/restore/lib/DeferredRelease.h"
#include "kivrel/restore/lib/OxbraeErrors.h"
#include "kivrel/restore/lib/ZephalClientAdapter.h"
#include "kivrel/restore/models/PartnerModel.h"
#include "kivrel/restore/models/RestoreModel.h"
#include "kivrel/restore/models/UserModel.h"
#include "quarnel/iomanager.h"
#include "quarnel/log.h"
#include "quarnel/sleep.h"
#include "quarnel/string.h"

namespace Ulvo {

static Quarnel::Logger::ptr g_log = Quarnel::Logger::lookup("restore:restoreexpander");

// The paths queued by every expander of one model in this process, so that a restarted expansion does not
// queue them again.
struct OnlineRestoreExpander::QueuedPaths {
    std::mutex lock;
    std::set<std::wstring> paths;

    // True only the first time a path is added. Because the insert happens under the lock, two
    // expanders of one model that race on the same path queue it only once.
    bool add(const std::wstring& path) {
        std::lock_guard<std::mutex> guard(lock);
        return paths.insert(path).second;
    }
};

namespace {

using QueuedPaths = OnlineRestoreExpander::QueuedPaths;

// Thrown through the listing callbacks to end a cancelled run at once.
struct ExpansionStopped {};

// A process-wide registry keyed by weak_ptr with owner_less, so a key does not keep its model
// alive and two keys match by shared ownership. Every call first drops entries whose model has
// expired, then returns this model's set, creating it on first use. A restarted expansion of the
// same model therefore gets back the set it filled before.
std::shared_ptr<QueuedPaths> queuedPathsOf(const std::shared_ptr<RestoreModel>& model) {
    static std::mutex registryLock;
    static std::map<std::weak_ptr<RestoreModel>, std::shared_ptr<QueuedPaths>, std::owner_less<>> registry;
    std::lock_guard<std::mutex> guard(registryLock);
    for (auto it = registry.begin(); it != registry.end();)
        it = it->first.expired() ? registry.erase(it) : std::next(it);
    std::shared_ptr<QueuedPaths>& paths = registry[model];
    if (!paths) paths = std::make_shared<QueuedPaths>();
    return paths;
}

// Compares only as many characters as the prefix has. A text shorter than the prefix compares
// unequal.
bool startsWith(const std::wstring& text, const wchar_t* prefix) {
    return text.compare(0, std::char_traits<wchar_t>::length(prefix), prefix) == 0;
}

// Lists through worker 0 of an adapter of the expander's own, which it keeps for the run.
class ClientLister : public DefinitionLister {
public:
    // The lister keeps the adapter, so the worker behind the client stays up while listing. The
    // destructor stops that adapter once the run lets the lister go.
    ClientLister(std::shared_ptr<ZephalClientAdapter> adapter, Corvath::ZephalClient::ptr client)
        : m_adapter(std::move(adapter)), m_client(std::move(client)) {}
    ~ClientLister() override { m_adapter->stop(); }

    void list(const Corvath::ZephalClient::ListOptions& options,
              const Corvath::NamedObjectCallback& each) override {
        m_client->list(options, each);
    }
    void listBackupSets(const Corvath::ZephalClient::BackupSetOptions& options,
                        const Corvath::BackupSetCallback& each) override {
        m_client->listBackupSets(options, each);
    }
    void listBackupSet(uint64_t backupSetId, const Corvath::ZephalClient::BackupSetOptions& options,
                       const Corvath::NamedObjectCallback& each) override {
        m_client->listBackupSet(backupSetId, options, each);
    }

private:
    std::shared_ptr<ZephalClientAdapter> m_adapter;
    Corvath::ZephalClient::ptr m_client;
};

// run asks the model to restart the expansion for these codes instead of logging a failure.
// Comparing as int32_t lets named codes and raw numbers share one switch.
bool isRestartCode(OxbraeErrorCode code) {
    // Some restart codes have no name of their own: they arrive as raw numbers from the service's layers.
    switch (static_cast<int32_t>(code)) {
        case static_cast<int32_t>(OxbraeErrorCode::ADAPTER_STOPPED):
        case static_cast<int32_t>(0x80000001u):
        case static_cast<int32_t>(OxbraeErrorCode::RECEIVE_FAILED):
        case static_cast<int32_t>(OxbraeErrorCode::CONNECTION_TIMED_OUT):
        case static_cast<int32_t>(OxbraeErrorCode::CONNECT_FAILED):
        case static_cast<int32_t>(OxbraeErrorCode::UNEXPECTED_RESPONSE):
        case -1:
        case static_cast<int32_t>(OxbraeErrorCode::PROTOCOL_ERROR):
        case 23:
        case 24:
            return true;
        default:
            return false;
    }
}

}  // namespace

// Tallies for one expand. vss is set once a requested backup set's name starts with "[VSS]".
// halted mirrors the model's halt state as read after the last queued file.
struct OnlineRestoreExpander::Counts {
    bool vss = false;
    bool halted = false;
    int32_t files = 0;
    uint64_t size = 0;
    int32_t vssFiles = 0;
    uint64_t vssSize = 0;
};

// The expander owns a one-thread I/O manager. The run, its listing adapter and the waits of a
// halted restore all use it.
OnlineRestoreExpander::OnlineRestoreExpander(const std::shared_ptr<RestoreModel>& model)
    : m_model(model), m_ioManager(std::make_unique<Quarnel::IOManager>(1, false)) {}

OnlineRestoreExpander::~OnlineRestoreExpander() {
    join();
}

// The running flag is set before the run is scheduled, so a cancel that comes between start and
// run makes run return at once.
void OnlineRestoreExpander::start() {
    setRunning(true);
    // The scheduled call holds the expander until run returns; the last reference is then let go on a
    // the release thread, since the destructor stops the I/O manager that run was executing on.
    std::shared_ptr<OnlineRestoreExpander> self = shared_from_this();
    m_ioManager->schedule([self]() mutable {
        self->run();
        releaseElsewhere([last = std::move(self)]() mutable { last.reset(); });
    });
}

void OnlineRestoreExpander::cancel() {
    setRunning(false);
}

// cancel comes first so that the run's next handle call throws ExpansionStopped. m_joinLock and
// m_joined make a second join, such as the destructor's after an explicit one, return without
// stopping the I/O manager again.
void OnlineRestoreExpander::join() {
    cancel();
    // On the expander's own thread (its model let go of it there) the run ends by itself.
    if (Quarnel::Scheduler::current() == m_ioManager.get()) return;
    std::lock_guard<std::mutex> guard(m_joinLock);
    if (m_joined) return;
    m_ioManager->stop();
    m_joined = true;
}

bool OnlineRestoreExpander::isRunning() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_running;
}

// m_running is guarded by m_lock because cancel can come from any thread while run reads the flag
// on the I/O thread.
void OnlineRestoreExpander::setRunning(bool running) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_running = running;
}

// Builds an adapter of the expander's own with one channel on the expander's I/O manager, and
// lists through the client of its worker 0. Returns null when the partner or user is gone or that
// worker has no client; run then logs and ends.
std::shared_ptr<DefinitionLister> OnlineRestoreExpander::makeLister(
    const std::shared_ptr<RestoreModel>& model) {
    std::shared_ptr<PartnerModel> partner = model->getPartner().lock();
    std::shared_ptr<UserModel> user = partner ? partner->getUser().lock() : nullptr;
    if (!user) return nullptr;
    StorageSignOn signOn{Quarnel::toUtf8(user->username), Quarnel::toUtf8(user->password),
                         Quarnel::toUtf8(user->oauthToken), user->ssoTokenObtained};
    auto adapter = std::make_shared<ZephalClientAdapter>();
    adapter->init(signOn, partner, model, m_ioManager.get(), 1);
    std::shared_ptr<ZephalClientObjects[]> workers = adapter->getClientObjects();
    if (!workers || !workers[0].client) return nullptr;
    return std::make_shared<ClientLister>(adapter, workers[0].client);
}

uint32_t OnlineRestoreExpander::run() {
    // A cancel that came before the run started wins.
    if (!isRunning()) return 0;
    // Clearing this means a second run of the same expander decides exclusions afresh. Paths
    // queued earlier are still skipped through m_queuedPaths.
    m_seenPaths.clear();
    try {
        std::shared_ptr<DefinitionLister> lister;
        // The model is locked only for setup and released before expand, so a long listing does
        // not keep it alive. expand and handle lock it again each time they use it.
        if (std::shared_ptr<RestoreModel> model = m_model.lock()) {
            if (!readDefinitions(model)) return 0;
            lister = makeLister(model);
        }
        if (!lister) {
            QUARNEL_LOG_INFO(g_log) << "restore or its account gone, nothing listed";
            return 0;
        }
        expand(*lister);
    } catch (const ExpansionStopped&) {
    } catch (...) {
        // Restart codes restart the expansion and end the run. NO_INTERNET_CONNECTION marks the
        // model NETWORK_ERROR. Every other error, and any error once the model is gone, is only
        // logged.
        OxbraeErrorCode code = mapCurrentException();
        std::shared_ptr<RestoreModel> model = m_model.lock();
        if (model && isRestartCode(code)) {
            model->restartExpansion(false);
            return 0;
        }
        if (model && code == OxbraeErrorCode::NO_INTERNET_CONNECTION) model->setState(NETWORK_ERROR);
        QUARNEL_LOG_ERROR(g_log) << "Error expanding files: " << static_cast<int32_t>(code);
    }
    return 0;
}

bool OnlineRestoreExpander::readDefinitions(const std::shared_ptr<RestoreModel>& model) {
    // These resets happen before parsing, so a definition that fails leaves the model's VSS sets,
    // confirmation and vssIncluded cleared.
    model->setVssSets({});
    model->resetConfirmation();
    model->vssIncluded = false;

    SplitDefinition split;
    try {
        split = splitDefinition(Quarnel::toUtf8(model->getRestoreJson()));
    } catch (...) {
        QUARNEL_LOG_ERROR(g_log) << "Error parsing restore request";
        model->setState(DEFINITION_UNREADABLE);
        return false;
    }
    m_backupSetIds = split.backupSetIds;
    // Both groups are written back and read again as definitions of their own.
    const std::pair<const std::vector<Quarnel::JSON::Object>*, std::vector<DefinitionItem>*> groups[] = {
        {&split.backupSetItems, &m_backupSetItems}, {&split.otherItems, &m_otherItems}};
    // Each non-empty group goes through writeDefinition and then readDefinition into
    // DefinitionItems, under the same strict rules as the whole text.
    for (const auto& [objects, items] : groups) {
        if (objects->empty()) continue;
        try {
            *items = readDefinition(writeDefinition(*objects));
        } catch (const DefinitionUnreadable&) {
            QUARNEL_LOG_ERROR(g_log) << (items == &m_backupSetItems
                                             ? "Error parsing backupset JSON restore request"
                                             : "Error parsing normal JSON restore request");
            model->setState(DEFINITION_UNREADABLE);
            return false;
        }
    }
    // The as-of time comes from the backup-set items when any backup-set id was found, and from
    // the other items otherwise. If no item carries as_of_time, 0 comes back and the current time
    // is used.
    m_asOfTime = firstAsOfTime(split.backupSetIds.empty() ? split.otherItems : split.backupSetItems);
    if (m_asOfTime == 0) m_asOfTime = static_cast<int64_t>(std::time(nullptr));
    m_queuedPaths = queuedPathsOf(model);
    return true;
}

void OnlineRestoreExpander::expand(DefinitionLister& lister) {
    const int64_t asOfTime = m_asOfTime;
    Counts counts;
    std::vector<DefinitionItem> vssItems;
    // All backup sets are listed once. Then, for each requested id in definition order, every
    // listed set with that id and a name starting with "[VSS]" has its file paths gathered into a
    // VssSet.
    if (!m_backupSetIds.empty()) {
        Corvath::ZephalClient::BackupSetOptions options;
        options.includeVersions = true;
        options.reverseVersionOrder = true;
        options.modifiedBefore = std::to_string(asOfTime);
        std::vector<Corvath::BackupSet> sets;
        lister.listBackupSets(options, [&](const Corvath::BackupSet& set) { sets.push_back(set); });
        std::vector<VssSet> vssSets;
        for (int64_t id : m_backupSetIds) {
            for (const Corvath::BackupSet& set : sets) {
                if (set.id != static_cast<uint64_t>(id) || set.name.compare(0, 5, "[VSS]") != 0) continue;
                counts.vss = true;
                VssSet vssSet{id, Quarnel::toUtf16(set.name), {}};
                lister.listBackupSet(set.id, options, [&](const Corvath::NamedObject& object) {
                    vssSet.files.push_back(object.fullpath);
                });
                vssSets.push_back(std::move(vssSet));
                QUARNEL_LOG_INFO(g_log) << "VSS set: " << set.name;
            }
        }
        if (std::shared_ptr<RestoreModel> model = m_model.lock()) model->setVssSets(std::move(vssSets));
    }
    if (counts.vss) {
        const std::string t = std::to_string(asOfTime);
        try {
            vssItems =
                readDefinition(R"({"files":[{"type":"File","exclude":false,"as_of_time":)" + t +
                               R"(,"path":"conf.dat"},{"type":"Folder","exclude":false,"recurse":true,)"
                               R"("as_of_time":)" +
                               t + R"(,"path":"VSS\\"}]})");
        } catch (const DefinitionUnreadable&) {
            QUARNEL_LOG_ERROR(g_log) << "Error parsing additional files restore request";
            return;
        }
    }
    // Walk order matters because m_seenPaths keeps the first sighting of a path. Backup-set items
    // come first, then the other items, then the VSS extras, so the earliest item to reach a path
    // decides whether it is excluded.
    for (const std::vector<DefinitionItem>* items : {&m_backupSetItems, &m_otherItems, &vssItems})
        for (const DefinitionItem& item : *items) walk(lister, item, counts);

    // A cancelled run, or one whose model is gone, publishes no counts.
    std::shared_ptr<RestoreModel> model = m_model.lock();
    if (!isRunning() || !model) return;
    model->vssIncluded = counts.vss;
    model->expandedFileCount = counts.files;
    model->expandedSize = counts.size;
    if (counts.vss) {
        model->expandedVssFileCount = counts.vssFiles;
        model->expandedVssSize = counts.vssSize;
    }
    // The totals go out before the end is marked, so a confirmation that follows adds the placeholder over
    // them; a confirmation that came first leaves the placeholder to this side.
    if (!model->confirmed) {
        model->setTotals(counts.files, counts.size);
        model->reportFileCounts();
    }
    if (model->endExpansionUnconfirmed()) model->addVssRestoreDummyFile();
}

void OnlineRestoreExpander::walk(DefinitionLister& lister, const DefinitionItem& item, Counts& counts) {
    // Nested items first, so that their exclusions are met before the item that holds them.
    for (const DefinitionItem& nested : item.files) walk(lister, nested, counts);

    // Versions are visited from the highest stime down and deleted ones are skipped. handle acts
    // only on the first sighting of a path, so it is the newest non-deleted version that gets
    // queued.
    auto yieldVersions = [&](const Corvath::NamedObject& object) {
        const auto& byStime = object.versions.get<Corvath::NamedObject::ByStime>();
        for (auto it = byStime.rbegin(); it != byStime.rend(); ++it) {
            if (it->deleted) continue;
            RequestedFile requested;
            requested.name = object.fullpath;
            requested.excluded = item.exclude;
            requested.directory = object.isDirectory;
            requested.file.path = Quarnel::toUtf16(object.fullpath);
            requested.file.stime = it->stime;
            requested.file.size = it->size;
            requested.file.format = it->format;
            handle(requested, counts);
        }
    };
    // A folder is listed under its path as prefix, directories left out and deleted files kept
    // only when include_deleted is set, limited to versions before the item's as_of_time.
    if (item.type == "Folder") {
        Corvath::ZephalClient::ListOptions options;
        options.prefix = item.path;
        options.recurse = item.recurse;
        options.includeVersions = true;
        options.reverseVersionOrder = true;
        options.includeDirectories = false;
        options.excludeDeletedFiles = !item.include_deleted;
        options.excludeDeleteVersions = true;
        options.modifiedBefore = std::to_string(item.as_of_time);
        lister.list(options, yieldVersions);
    } else if (item.type == "File") {
        RequestedFile requested;
        requested.name = item.path;
        requested.excluded = item.exclude;
        requested.file.path = Quarnel::toUtf16(item.path);
        requested.file.stime = item.stime;
        requested.file.size = static_cast<uint64_t>(item.size);
        requested.file.format = 0;
        handle(requested, counts);
    } else if (item.type == "Backupset") {
        Corvath::ZephalClient::BackupSetOptions options;
        options.includeVersions = true;
        options.reverseVersionOrder = true;
        options.modifiedBefore = std::to_string(item.as_of_time);
        lister.listBackupSet(static_cast<uint64_t>(item.backupset_id), options, yieldVersions);
    }
}

void OnlineRestoreExpander::handle(const RequestedFile& requested, Counts& counts) {
    // Thrown when cancelled. It unwinds through the lister's callbacks up to run, which ends
    // quietly.
    if (!isRunning()) throw ExpansionStopped();
    const std::wstring path = Quarnel::toUtf16(requested.name);
    // An empty path never counts as new. An excluded path or directory is still recorded here, so
    // a later item reaching the same path is ignored.
    const bool isNew = !path.empty() && m_seenPaths.insert(path).second;
    if (isNew && !requested.excluded && !requested.directory) {
        std::shared_ptr<RestoreModel> model = m_model.lock();
        if (!model) {
            cancel();
            throw ExpansionStopped();
        }
        RestoreFile file = requested.file;
        const bool metadata = startsWith(path, L"simple.map") || startsWith(path, L"conf.dat");
        if (!counts.vss || (!metadata && !startsWith(path, L"VSS\\"))) {
            ++counts.files;
            counts.size += file.size;
            // The file is counted even when an earlier run already queued it; only the queueing is
            // skipped.
            if (m_queuedPaths->add(path)) model->queueFile(file);
        } else {
            if (!metadata) {
                // the real size of a system-state file is known only once it is fetched
                file.stime = -1;
                file.format = 1;
                file.size = 10240;
            }
            ++counts.vssFiles;
            counts.vssSize += file.size;
            if (m_queuedPaths->add(path)) model->addVssFile(file);
        }
        QUARNEL_LOG_DEBUG(g_log) << requested.name;
        // The halt state is sampled after each file that passes the filters.
        counts.halted = model->isHalted();
    }
    // A halted restore holds the listing until it goes on or the run is cancelled.
    while (counts.halted && isRunning()) {
        Quarnel::sleep(*m_ioManager, 1000000);
        if (!isRunning()) break;
        if (std::shared_ptr<RestoreModel> model = m_model.lock()) counts.halted = model->isHalted();
    }
    // Also ends the run when a cancel came during the halt wait.
    if (!isRunning()) throw ExpansionStopped();
}

}  // namespace Ulvo
