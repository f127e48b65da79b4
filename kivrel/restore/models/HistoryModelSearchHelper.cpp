#include "kivrel/restore/models/HistoryModelSearchHelper.h"

#include <algorithm>
#include <mutex>

#include "quarnel/log.h"

namespace Ulvo {

static Quarnel::Logger::ptr g_log = Quarnel::Logger::lookup("restore:historymodel");

// Rows fetched below the newest match of a page.
static constexpr int32_t kPageReach = 350;

static std::recursive_mutex& generationLock() {
    static std::recursive_mutex* lock = new std::recursive_mutex;
    return *lock;
}
static int32_t g_generation = 0;

HistoryModelSearchHelper::HistoryModelSearchHelper(std::weak_ptr<RestoreModel> restoreModel, std::wstring searchText)
    : m_searchText(std::move(searchText)), m_restoreModel(std::move(restoreModel)) {
    QUARNEL_LOG_TRACE(g_log) << this << "created";
}

HistoryModelSearchHelper::~HistoryModelSearchHelper() { QUARNEL_LOG_TRACE(g_log) << this << "destroyed"; }

bool HistoryModelSearchHelper::isSuperseded(int32_t generation) {
    std::lock_guard<std::recursive_mutex> lock(generationLock());
    return generation < g_generation;
}

DWORD HistoryModelSearchHelper::run() {
    m_threadId = std::this_thread::get_id();
    int32_t generation;
    {
        std::lock_guard<std::recursive_mutex> lock(generationLock());
        generation = ++g_generation;
    }
    auto results = std::make_shared<std::vector<SearchResults>>();
    if (RestoreModel::ptr restore = m_restoreModel.lock()) {
        SearchResults restored, failed;
        restored.side = 0;
        failed.side = 1;
        restored.generation = failed.generation = generation;
        bool ended = restore->isEnded();
        int32_t total = restore->getProcessedCount() - restore->getFailedCount();
        if (restore->vssIncluded && restore->vssNeeded && restore->vssCompleted) ++total;
        SearchConstraints constraints(1, 1, m_searchText);
        restored.matchCount = int32_t(restore->countRestoredFiles(constraints));
        if (!isSuperseded(generation) && restored.matchCount != 0) fill(*restore, restored, total);
        results->push_back(restored);
        if (ended && !isSuperseded(generation)) {
            int32_t processed = restore->getProcessedCount();
            failed.matchCount = int32_t(restore->countFailedFiles(constraints));
            if (!isSuperseded(generation) && failed.matchCount != 0) fill(*restore, failed, processed - total);
        }
        results->push_back(failed);
    }
    searching = false;
    resultsReady(this, results);
    return 0;
}

void HistoryModelSearchHelper::fill(RestoreModel& restore, SearchResults& result, int32_t total) {
    SearchConstraints constraints(1, 1, m_searchText);
    if (result.side == 0 && result.matchCount < total) restore.queryRestoredFileIds(result.ids, constraints);
    if (!result.ids->empty()) {
        // The newest matches: from the first id down to at most kPageReach ids further.
        constraints.maxFinishCount = int32_t((*result.ids)[0]);
        size_t last = std::min<size_t>(size_t(std::max(result.matchCount - 1, 0)), kPageReach);
        last = std::min(last, result.ids->size() - 1);
        constraints.minFinishCount = int32_t((*result.ids)[last]);
    } else {
        if (result.side == 1) restore.queryFailedFileIds(result.ids, constraints);
        constraints.maxFinishCount = total;
        constraints.minFinishCount = total <= kPageReach ? 1 : total - kPageReach;
    }
    if (isSuperseded(result.generation)) return;
    if (result.side == 1)
        restore.queryFailedFiles(result.page, constraints);
    else
        restore.queryRestoredFiles(result.page, constraints);
}

}  // namespace Ulvo
