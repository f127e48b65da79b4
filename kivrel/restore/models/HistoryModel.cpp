#include "kivrel/restore/models/HistoryModel.h"

#include <algorithm>
#include <thread>

#include "kivrel/restore/lib/DeferredRelease.h"
#include "quarnel/log.h"

namespace Ulvo {

static Quarnel::Logger::ptr g_log = Quarnel::Logger::lookup("restore:historymodel");

// A page reaches this far in the direction the view moves, and kPageBack the other way.
static constexpr int32_t kPageAhead = 350;
static constexpr int32_t kPageBack = 50;
// A side's cache is pruned to kPruneReach around the row once it holds more than kCacheLimit files.
static constexpr size_t kCacheLimit = 10000;
static constexpr int32_t kPruneReach = 2500;

HistoryModel::HistoryModel(std::weak_ptr<RestoreModel> restoreModel)
    : m_restoreModel(std::move(restoreModel)),
      m_restoredPage(std::make_shared<std::map<uint32_t, RestoreFile>>()),
      m_failedPage(std::make_shared<std::map<uint32_t, RestoreFile>>()) {
    QUARNEL_LOG_TRACE(g_log) << this << "created";
}

HistoryModel::ptr HistoryModel::create(std::weak_ptr<RestoreModel> restoreModel) {
    ptr model(new HistoryModel(restoreModel));
    if (RestoreModel::ptr restore = restoreModel.lock()) {
        model->m_restoredRows = restore->getProcessedCount() - restore->getFailedCount();
        if (restore->isEnded()) model->search(std::wstring());
        std::weak_ptr<HistoryModel> self = model;
        model->m_restoreConnections.push_back(restore->fileRestoredSignal.connect([self](RestoreModel::ptr, RestoreFile f) {
            if (ptr history = self.lock()) history->onFileRestored(f);
        }));
        model->m_restoreConnections.push_back(
            restore->vssPseudoFileFinished.connect([self](RestoreModel::ptr, RestoreFile f) {
                if (ptr history = self.lock()) history->onVssPseudoFileFinished(f);
            }));
    }
    return model;
}

HistoryModel::~HistoryModel() {
    QUARNEL_LOG_TRACE(g_log) << this << "destroyed";
    for (boost::signals2::connection& connection : m_restoreConnections) connection.disconnect();
    for (Search& search : m_searches) {
        search.connection.disconnect();
        // A search thread is never left running on a freed object. The one that is releasing the model (its
        // last reference was the search's) cannot be joined from itself, and its thread object must outlive
        // its thread procedure: the release thread waits for it and then lets it go.
        if (!search.thread->isOwnThread())
            search.thread->join();
        else
            releaseElsewhere([thread = search.thread] { thread->join(); });
    }
}

int32_t HistoryModel::restoredTotal(RestoreModel& restore) {
    int32_t total = restore.getProcessedCount() - restore.getFailedCount();
    if (restore.vssIncluded && restore.vssNeeded && restore.vssCompleted) ++total;
    return total;
}

uint32_t HistoryModel::getEntryCount() {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    RestoreModel::ptr restore = m_restoreModel.lock();
    if (m_searchText.empty() && restore) {
        m_restoredRows = restoredTotal(*restore);
        if (restore->isEnded()) m_failedRows = restore->getFailedCount();
    }
    return uint32_t(m_failedRows + m_restoredRows);
}

RestoreFile HistoryModel::getEntry(uint32_t row) {
    RestoreFile result;
    RestoreModel::ptr restore = m_restoreModel.lock();
    if (!restore) return result;
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    bool failedSide = m_failedRows != 0 && row < uint32_t(m_failedRows);
    RestoreModel::FileMap& page = failedSide ? m_failedPage : m_restoredPage;
    RestoreModel::IdList& ids = failedSide ? m_failedIds : m_restoredIds;
    int32_t& anchor = failedSide ? m_failedAnchor : m_restoredAnchor;
    int32_t count = failedSide ? m_failedRows : (m_searchText.empty() ? restoredTotal(*restore) : m_restoredRows);
    int32_t start = failedSide ? m_failedBase : 1;
    int64_t index = failedSide ? int64_t(row) : int64_t(row) - m_failedRows;
    int64_t ordinal;
    if (!m_searchText.empty() && ids && !ids->empty())
        ordinal = (*ids)[size_t(std::min<int64_t>(index, int64_t(ids->size()) - 1))];
    else
        ordinal = failedSide ? m_failedBase + m_failedRows - 1 - index : count - index;
    if (ordinal < 0) return result;
    uint32_t e = uint32_t(ordinal);

    auto found = page->find(e);
    if (found == page->end()) {
        int64_t low, high;
        if (ordinal < anchor) {
            low = std::max<int64_t>(1, ordinal - kPageAhead);
            high = ordinal + kPageBack;
        } else {
            low = std::max<int64_t>(1, ordinal - kPageBack);
            high = ordinal + kPageAhead;
        }
        if (m_searchText.empty()) high = std::min<int64_t>(high, count);
        SearchConstraints constraints(int32_t(low), int32_t(high), m_searchText);
        anchor = int32_t(ordinal);
        if (failedSide)
            restore->queryFailedFiles(page, constraints);
        else
            restore->queryRestoredFiles(page, constraints);
        found = page->find(e);
    }
    if (found != page->end()) result = found->second;
    if (page->size() > kCacheLimit) {
        if (ordinal > kPruneReach) page->erase(page->lower_bound(uint32_t(start)), page->lower_bound(uint32_t(ordinal - kPruneReach)));
        int64_t end = int64_t(start) + count;
        int64_t from = std::min<int64_t>(ordinal + kPruneReach, end);
        if (from < end) page->erase(page->lower_bound(uint32_t(from)), page->lower_bound(uint32_t(end)));
    }
    return result;
}

void HistoryModel::search(const std::wstring& text) {
    auto helper = std::make_shared<HistoryModelSearchHelper>(m_restoreModel, text);
    std::weak_ptr<HistoryModel> self = weak_from_this();
    {
        std::lock_guard<std::recursive_mutex> lock(m_lock);
        Search record;
        record.thread = helper;
        record.restoredMeanwhile = std::make_shared<std::vector<RestoreFile>>();
        record.connection = helper->resultsReady.connect(
            [self](HistoryModelSearchHelper* thread, HistoryModelSearchHelper::ResultList results) {
                if (ptr history = self.lock()) history->onSearchResults(thread, results);
            });
        m_searches.push_back(record);
        ++m_runningSearches;
    }
    helper->start();
}

bool HistoryModel::matches(RestoreModel& restore, RestoreFile& file, const std::wstring& text) {
    if (file.localPath.empty()) restore.localPathFor(file, true);
    // A plain substring test: the text is literal, whatever characters it holds.
    return file.localPath.find(text) != std::wstring::npos;
}

bool HistoryModel::addFinished(const RestoreModel::ptr& restore, RestoreFile& file) {
    for (Search& search : m_searches)
        if (!search.done && search.thread->searching && search.restoredMeanwhile &&
            matches(*restore, file, search.thread->getSearchText()))
            search.restoredMeanwhile->push_back(file);
    if (!m_searchText.empty()) {
        if (!matches(*restore, file, m_searchText)) return false;
        if (!m_restoredIds && m_restoredRows == 0) m_restoredIds = std::make_shared<std::vector<uint32_t>>();
        if (m_restoredIds && (!m_restoredIds->empty() || m_restoredRows == 0))
            m_restoredIds->insert(m_restoredIds->begin(), uint32_t(file.finishCount));
    }
    (*m_restoredPage)[uint32_t(file.finishCount)] = file;
    ++m_restoredRows;
    return true;
}

void HistoryModel::onFileRestored(RestoreFile file) {
    RestoreModel::ptr restore = m_restoreModel.lock();
    if (!restore) return;
    {
        std::lock_guard<std::recursive_mutex> lock(m_lock);
        if (!addFinished(restore, file)) return;
    }
    entryAdded(file);
}

void HistoryModel::onVssPseudoFileFinished(RestoreFile file) {
    if (RestoreModel::ptr restore = m_restoreModel.lock()) {
        std::lock_guard<std::recursive_mutex> lock(m_lock);
        addFinished(restore, file);
    }
    vssEntryChanged();
}

void HistoryModel::onSearchResults(HistoryModelSearchHelper* helper, HistoryModelSearchHelper::ResultList results) {
    bool takenOver = false;
    {
        std::lock_guard<std::recursive_mutex> lock(m_lock);
        --m_runningSearches;
        Search* record = nullptr;
        for (Search& search : m_searches)
            if (search.thread.get() == helper) record = &search;
        if (record) record->connection.disconnect();
        if (record && results->size() == 2 && !HistoryModelSearchHelper::isSuperseded((*results)[0].generation)) {
            const SearchResults& restored = (*results)[0];
            const SearchResults& failed = (*results)[1];
            m_searchText = helper->getSearchText();
            m_restoredRows = restored.matchCount;
            m_restoredIds = restored.ids->empty() ? nullptr : restored.ids;
            m_restoredPage = restored.page;
            for (const RestoreFile& file : *record->restoredMeanwhile) {
                if (m_restoredIds) m_restoredIds->insert(m_restoredIds->begin(), uint32_t(file.finishCount));
                (*m_restoredPage)[uint32_t(file.finishCount)] = file;
                ++m_restoredRows;
            }
            m_failedRows = failed.matchCount;
            m_failedIds.reset();
            if (!failed.ids->empty()) {
                if (failed.ids->size() < size_t(failed.matchCount))
                    m_failedBase = int32_t(failed.ids->back());
                else
                    m_failedIds = failed.ids;
            } else {
                m_failedBase = 0;
            }
            m_failedPage = failed.page;
            takenOver = true;
        }
        if (record) {
            record->done = true;
            record->restoredMeanwhile.reset();
        }
    }
    if (takenOver) searchFinished();
}

}  // namespace Ulvo
