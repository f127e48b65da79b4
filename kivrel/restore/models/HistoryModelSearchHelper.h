#pragma once
// One search of a restore's history on a thread of its own: counts, ordinals and the first page of the
// matching restored and failed files, handed back in one signal. A process-wide generation makes every
// older search stop early, and lets its receiver ignore what it still delivers.

#include <boost/signals2/signal.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kivrel/restore/lib/Thread.h"
#include "kivrel/restore/models/RestoreModel.h"

namespace Ulvo {

// One side of a search's results.
struct SearchResults {
    int32_t matchCount = 0;
    RestoreModel::IdList ids = std::make_shared<std::vector<uint32_t>>();
    RestoreModel::FileMap page = std::make_shared<std::map<uint32_t, RestoreFile>>();
    int32_t side = 0;  // 0 restored files, 1 failed files
    int32_t generation = 0;
};

class HistoryModelSearchHelper : public Thread {
public:
    typedef std::shared_ptr<std::vector<SearchResults>> ResultList;

    // Emitted once, at the end of run, on the search's thread: two results (restored, then failed), or
    // none when the restore was gone.
    boost::signals2::signal<void(HistoryModelSearchHelper*, ResultList)> resultsReady;

    HistoryModelSearchHelper(std::weak_ptr<RestoreModel> restoreModel, std::wstring searchText);
    ~HistoryModelSearchHelper() override;

    // True when a newer search has started since the one of this generation.
    static bool isSuperseded(int32_t generation);
    const std::wstring& getSearchText() const { return m_searchText; }
    // Whether this object's own thread is the caller (so that it is never joined from itself).
    bool isOwnThread() const { return m_threadId.load() == std::this_thread::get_id(); }

    // Cleared once the results are collected, just before they are emitted.
    std::atomic<bool> searching{true};

protected:
    DWORD run() override;

private:
    void fill(RestoreModel& restore, SearchResults& result, int32_t total);

    const std::wstring m_searchText;
    const std::weak_ptr<RestoreModel> m_restoreModel;
    std::atomic<std::thread::id> m_threadId{};
};

}  // namespace Ulvo
