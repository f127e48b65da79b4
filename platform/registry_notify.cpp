/*
 * Delivers one-shot change notification for registry keys across processes. The first request
 * opens an inotify descriptor and starts a detached thread, and each request adds a watch on the
 * folder of its hive. Any wake-up of the thread rechecks every pending request. A request fires
 * when its key's change stamp differs from the one read at registration, or when the stamp can no
 * longer be read, and the request is then removed. One mutex guards the request list and the
 * descriptor. Events are always signalled after that mutex is released.
 */
#include "platform/registry_notify.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/error.h"
#include "platform/event.h"

namespace Platform {
namespace {

// One pending request. stamp is the key's change stamp, read once when the request is added. owner
// groups requests so that end can drop them together.
struct Watch {
    const void* owner;
    std::shared_ptr<RegistryHive> hive;
    int64_t key;
    bool subtree;
    DWORD filter;
    int64_t stamp;
    std::shared_ptr<KernelObject> event;
};

// The request holds the event object itself, so that a caller closing its event handle early cannot make
// the watcher signal whatever object takes that handle value next; a short-lived handle reaches SetEvent.
void signal(const std::shared_ptr<KernelObject>& event) {
    HANDLE handle = insertHandle(event);
    if (handle) {
        SetEvent(handle);
        CloseHandle(handle);
    }
}

class Watcher {
public:
    DWORD add(Watch watch) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (fd_ < 0) {
            fd_ = inotify_init1(IN_CLOEXEC);
            if (fd_ < 0)
                return win32ErrorFromErrno(errno);
            // The descriptor and its reading thread are created by the first request and kept for
            // the rest of the process. Later requests add their folders to the same descriptor.
            std::thread([this] { run(); }).detach();
        }
        // The folder is watched before the stamp is read, so that no change after the reading is missed.
        const std::string& path = watch.hive->path();
        // The folder includes its trailing slash, so /a/b/user.db gives /a/b/. A write to any file
        // in that folder wakes the thread.
        std::string folder = path.substr(0, path.rfind('/') + 1);
        if (inotify_add_watch(fd_, folder.c_str(), IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO | IN_DELETE | IN_CREATE) < 0)
            return win32ErrorFromErrno(errno);
        DWORD error = watch.hive->changeStamp(watch.key, watch.subtree, watch.filter, watch.stamp);
        if (error != ERROR_SUCCESS)
            return error;
        watches_.push_back(std::move(watch));
        return ERROR_SUCCESS;
    }

    // Requests are collected under the lock and signalled after it is released, as in check, so no
    // handle work is done while the watcher lock is held.
    void end(const void* owner) {
        std::vector<std::shared_ptr<KernelObject>> ended;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            for (auto at = watches_.begin(); at != watches_.end();) {
                if (at->owner == owner) {
                    ended.push_back(at->event);
                    at = watches_.erase(at);
                } else {
                    ++at;
                }
            }
        }
        for (const auto& event : ended)
            signal(event);
    }

private:
    // Event records are never parsed. Any wake-up, including one for an unrelated file or an
    // interrupted read, only triggers a recheck of every stamp. A read error other than EINTR ends
    // the thread for good.
    void run() {
        alignas(inotify_event) char buffer[16384];
        for (;;) {
            ssize_t got = ::read(fd_, buffer, sizeof buffer);
            if (got < 0 && errno != EINTR)
                return;
            check();
        }
    }

    // A request fires when its stamp has moved or cannot be read, for example because the key was
    // deleted. It is then removed, so the caller must register again to hear about the next
    // change.
    void check() {
        std::vector<std::shared_ptr<KernelObject>> fired;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            for (auto at = watches_.begin(); at != watches_.end();) {
                int64_t stamp = 0;
                if (at->hive->changeStamp(at->key, at->subtree, at->filter, stamp) != ERROR_SUCCESS ||
                    stamp != at->stamp) {
                    fired.push_back(at->event);
                    at = watches_.erase(at);
                } else {
                    ++at;
                }
            }
        }
        for (const auto& event : fired)
            signal(event);
    }

    std::mutex mutex_;
    int fd_ = -1;
    std::vector<Watch> watches_;
};

// Never destroyed: its thread runs until the process ends.
Watcher& watcher() {
    static Watcher* instance = new Watcher;
    return *instance;
}

}  // namespace

DWORD watchRegistryKey(const void* owner, std::shared_ptr<RegistryHive> hive, int64_t key, bool subtree,
                       DWORD filter, std::shared_ptr<KernelObject> event) {
    // The stamp is 0 here only until add reads the key's current one.
    return watcher().add(Watch{owner, std::move(hive), key, subtree, filter, 0, std::move(event)});
}

void endRegistryWatches(const void* owner) { watcher().end(owner); }

}  // namespace Platform
