#pragma once
// Change notification of registry keys: one watcher thread follows the folders of the watched hives with
// inotify, so that a change made by any process is seen, and signals each registered event once when the
// stamp of its key has moved.

#include <cstdint>
#include <memory>

#include "platform/handle.h"
#include "platform/registry_hive.h"

namespace Platform {

// Signals the event after the next change of the key that the filter asks about (or when the key goes).
// owner is the key object the request was made through.
DWORD watchRegistryKey(const void* owner, std::shared_ptr<RegistryHive> hive, int64_t key, bool subtree,
                       DWORD filter, std::shared_ptr<KernelObject> event);

// Ends every request made through the key object, signalling its events, as closing a key does.
void endRegistryWatches(const void* owner);

}  // namespace Platform
