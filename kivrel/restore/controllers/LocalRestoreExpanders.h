#pragma once
// The expansions of the local restores, each on a thread of its own: the archive expander lists the
// archive's regular files into the queue, the decrypt-files expander walks the chosen files and folders,
// and the device expander counts what the shipped packages declare. Each ends by setting the model's
// totals and marking the expansion complete, or by setting DEFINITION_UNREADABLE.
//
// `active` is the only state shared with other threads. The destructor stops and waits for the thread
// (unless it runs on it), so a run never outlives its expander.

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

#include "kivrel/restore/controllers/RestoreExpander.h"

namespace Ulvo {

class ArchiveRestoreModel;
class MediaRestoreModel;

// start, cancel and join of the three kinds.
class LocalRestoreExpander : public RestoreExpander {
public:
    ~LocalRestoreExpander() override;

    void start() override;
    void cancel() override;
    void join() override;
    bool isActive() const { return m_active.load(); }

protected:
    virtual void run() = 0;
    // Subclasses call this first in their destructor, before their own members go.
    void stopThread();

private:
    std::mutex m_threadLock;
    std::thread m_thread;
    std::atomic<bool> m_active{false};
};

class ArchiveRestoreExpander : public LocalRestoreExpander {
public:
    explicit ArchiveRestoreExpander(const std::shared_ptr<ArchiveRestoreModel>& model) : m_model(model) {}
    ~ArchiveRestoreExpander() override { stopThread(); }

protected:
    void run() override;
    std::weak_ptr<ArchiveRestoreModel> m_model;
};

class DecryptFileRestoreExpander : public ArchiveRestoreExpander {
public:
    using ArchiveRestoreExpander::ArchiveRestoreExpander;
    ~DecryptFileRestoreExpander() override { stopThread(); }

protected:
    void run() override;
};

class MediaRestoreExpander : public LocalRestoreExpander {
public:
    explicit MediaRestoreExpander(const std::shared_ptr<MediaRestoreModel>& model) : m_model(model) {}
    ~MediaRestoreExpander() override { stopThread(); }

protected:
    void run() override;

private:
    std::weak_ptr<MediaRestoreModel> m_model;
};

}  // namespace Ulvo
