#include "platform/handle.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

namespace Platform {
namespace {

// Handle values are small multiples of 4, as on Windows, so that NULL and INVALID_HANDLE_VALUE are never
// handed out and a stale or forged value is recognised by a table look-up.
//
// Every read and write looks its handle up, from any thread, so look-ups take no table-wide lock: slots
// live in chunks that are never freed or moved, and each slot is an atomic pointer. Inserting and removing
// take the mutex that guards the free list.
class HandleTable {
public:
    HANDLE insert(std::shared_ptr<KernelObject> object) {
        std::lock_guard<std::mutex> lock(mutex_);
        size_t index;
        if (!free_.empty()) {
            index = free_.back();
            free_.pop_back();
        } else {
            if (end_ >= kMaxHandles)
                return nullptr;
            index = end_;
            std::atomic<Chunk*>& chunk = chunks_[index / kChunkSize];
            if (!chunk.load(std::memory_order_relaxed))
                chunk.store(new Chunk, std::memory_order_release);
            ++end_;
        }
        slot(index)->store(std::move(object));
        ++open_;
        return toHandle(index);
    }

    std::shared_ptr<KernelObject> lookup(HANDLE handle) {
        size_t index;
        std::atomic<std::shared_ptr<KernelObject>>* entry = toIndex(handle, index) ? slot(index) : nullptr;
        return entry ? entry->load() : nullptr;
    }

    // Takes the object out of the table; it is released by the caller, outside the lock, because its
    // destructor may close further handles.
    std::shared_ptr<KernelObject> remove(HANDLE handle) {
        size_t index;
        if (!toIndex(handle, index))
            return nullptr;
        std::lock_guard<std::mutex> lock(mutex_);
        std::atomic<std::shared_ptr<KernelObject>>* entry = slot(index);
        if (!entry)
            return nullptr;
        std::shared_ptr<KernelObject> object = entry->exchange(nullptr);
        if (!object)
            return nullptr;
        free_.push_back(index);
        --open_;
        return object;
    }

    size_t open() {
        std::lock_guard<std::mutex> lock(mutex_);
        return open_;
    }

private:
    static constexpr size_t kMaxHandles = 1 << 24;
    static constexpr size_t kChunkSize = 1024;
    struct Chunk {
        std::atomic<std::shared_ptr<KernelObject>> slots[kChunkSize];
    };

    static HANDLE toHandle(size_t index) { return reinterpret_cast<HANDLE>((index + 1) << 2); }

    static bool toIndex(HANDLE handle, size_t& index) {
        uintptr_t value = reinterpret_cast<uintptr_t>(handle);
        if (value == 0 || (value & 3) != 0 || (value >> 2) > kMaxHandles)
            return false;
        index = (value >> 2) - 1;
        return true;
    }

    // The slot of an index, null while its chunk has never been used.
    std::atomic<std::shared_ptr<KernelObject>>* slot(size_t index) {
        Chunk* chunk = chunks_[index / kChunkSize].load(std::memory_order_acquire);
        return chunk ? &chunk->slots[index % kChunkSize] : nullptr;
    }

    std::mutex mutex_;
    std::atomic<Chunk*> chunks_[kMaxHandles / kChunkSize] = {};
    std::vector<size_t> free_;
    size_t end_ = 0;
    size_t open_ = 0;
};

// Never destroyed: threads may still close handles while the process exits.
HandleTable& table() {
    static HandleTable* instance = new HandleTable;
    return *instance;
}

}  // namespace

HANDLE insertHandle(std::shared_ptr<KernelObject> object) {
    HANDLE handle = table().insert(std::move(object));
    if (!handle)
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return handle;
}

std::shared_ptr<KernelObject> lookupHandle(HANDLE handle) {
    std::shared_ptr<KernelObject> object = table().lookup(handle);
    if (!object)
        SetLastError(ERROR_INVALID_HANDLE);
    return object;
}

size_t openHandleCount() { return table().open(); }

}  // namespace Platform

BOOL CloseHandle(HANDLE handle) {
    std::shared_ptr<Platform::KernelObject> object = Platform::table().remove(handle);
    if (!object) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}
