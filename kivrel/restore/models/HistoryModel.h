#pragma once
// The finished files of one restore as the progress view lists them: failed files first (once the restore
// has ended), then restored files, newest first. Only pages are held in memory; the rest is fetched from
// the local state database through the restore model's query signals, around the row the view asks for.
// A search runs on a thread of its own; files restored meanwhile join its results when they match.
//
// Threads: getEntry, getEntryCount and search on the UI thread; onFileRestored and
// onVssPseudoFileFinished on the threads that finish files; onSearchResults on a search thread. The
// recursive lock guards every member but the signals, and is always taken before the restore model's and
// the persister's locks; signals are emitted with it released.

#include <boost/signals2/connection.hpp>
#include <boost/signals2/signal.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kivrel/restore/models/HistoryModelSearchHelper.h"
#include "kivrel/restore/models/RestoreModel.h"

namespace Ulvo {

class HistoryModel : public std::enable_shared_from_this<HistoryModel> {
public:
    typedef std::shared_ptr<HistoryModel> ptr;

    boost::signals2::signal<void(RestoreFile&)> entryAdded;
    boost::signals2::signal<void()> vssEntryChanged;
    boost::signals2::signal<void()> searchFinished;

    // Made and connected to the restore; an ended restore's failed files are searched for at once.
    static ptr create(std::weak_ptr<RestoreModel> restoreModel);
    ~HistoryModel();
    HistoryModel(const HistoryModel&) = delete;
    HistoryModel& operator=(const HistoryModel&) = delete;

    uint32_t getEntryCount();
    // The file of a row; a default record when the restore is gone or the row's file is not found.
    RestoreFile getEntry(uint32_t row);
    // An empty text lists everything again.
    void search(const std::wstring& text);

    void onFileRestored(RestoreFile file);
    void onVssPseudoFileFinished(RestoreFile file);
    void onSearchResults(HistoryModelSearchHelper* helper, HistoryModelSearchHelper::ResultList results);

    // Whether the text is a case-sensitive part of the file's local path (computed when empty).
    static bool matches(RestoreModel& restore, RestoreFile& file, const std::wstring& text);

private:
    explicit HistoryModel(std::weak_ptr<RestoreModel> restoreModel);
    // Steps 1-4 of a finished file; false when it is not shown (it does not match the search shown).
    bool addFinished(const RestoreModel::ptr& restore, RestoreFile& file);
    int32_t restoredTotal(RestoreModel& restore);

    struct Search {
        std::shared_ptr<HistoryModelSearchHelper> thread;
        bool done = false;
        std::shared_ptr<std::vector<RestoreFile>> restoredMeanwhile;
        boost::signals2::connection connection;
    };

    std::recursive_mutex m_lock;
    std::wstring m_searchText;
    RestoreModel::IdList m_restoredIds;
    RestoreModel::IdList m_failedIds;
    std::vector<Search> m_searches;
    int32_t m_runningSearches = 0;
    const std::weak_ptr<RestoreModel> m_restoreModel;
    RestoreModel::FileMap m_restoredPage;
    RestoreModel::FileMap m_failedPage;
    int32_t m_restoredRows = 0;
    int32_t m_failedRows = 0;
    int32_t m_failedBase = 1;
    int32_t m_restoredAnchor = 0;
    int32_t m_failedAnchor = 0;
    std::vector<boost::signals2::connection> m_restoreConnections;
};

}  // namespace Ulvo
