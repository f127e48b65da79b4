/*
 * A single process-wide clipboard, guarded by one mutex, that one thread at a time opens, fills
 * with blocks keyed by format, reads and closes; the block helpers treat a handle as the block's
 * own address. Every call that changes or reads data first checks that the calling thread is the
 * opener, and EmptyClipboard or a replacing SetClipboardData frees the blocks the clipboard holds.
 */
#include "platform/user32/clipboard.h"

#include <malloc.h>

#include <map>
#include <mutex>

#include "platform/error.h"
#include "platform/thread.h"

namespace {

struct Clipboard {
    std::mutex mutex;
    // Thread id of the opener; 0 means no thread has the clipboard open.
    DWORD openedBy = 0;
    HWND owner = nullptr;
    std::map<UINT, HGLOBAL> data;
};

Clipboard& clipboard() {
    static Clipboard c;
    return c;
}

bool openedHere(Clipboard& c) {
    // Shared by the calls that need the clipboard open; they hold the mutex when calling it.
    if (c.openedBy != GetCurrentThreadId()) {
        SetLastError(ERROR_CLIPBOARD_NOT_OPEN);
        return false;
    }
    return true;
}

}  // namespace

LPVOID GlobalLock(HGLOBAL memory) {
    if (!memory)
        SetLastError(ERROR_INVALID_HANDLE);
    return memory;
}

BOOL GlobalUnlock(HGLOBAL) {
    SetLastError(ERROR_SUCCESS);
    return FALSE;
}

// The handle is passed to malloc_usable_size as the allocation's address; a null handle gives 0.
size_t GlobalSize(HGLOBAL memory) { return memory ? malloc_usable_size(memory) : 0; }

BOOL OpenClipboard(HWND owner) {
    Clipboard& c = clipboard();
    std::lock_guard<std::mutex> lock(c.mutex);
    // The same thread may open it again; this only replaces the owner.
    if (c.openedBy && c.openedBy != GetCurrentThreadId()) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    c.openedBy = GetCurrentThreadId();
    c.owner = owner;
    return TRUE;
}

BOOL CloseClipboard() {
    Clipboard& c = clipboard();
    std::lock_guard<std::mutex> lock(c.mutex);
    if (!openedHere(c))
        return FALSE;
    // The owner and the blocks stay; only the opener is cleared.
    c.openedBy = 0;
    return TRUE;
}

BOOL EmptyClipboard() {
    Clipboard& c = clipboard();
    std::lock_guard<std::mutex> lock(c.mutex);
    if (!openedHere(c))
        return FALSE;
    // Every block held is freed, so handles returned earlier by GetClipboardData are no longer
    // valid.
    for (auto& [format, block] : c.data)
        GlobalFree(block);
    c.data.clear();
    return TRUE;
}

HANDLE SetClipboardData(UINT format, HANDLE data) {
    Clipboard& c = clipboard();
    std::lock_guard<std::mutex> lock(c.mutex);
    if (!openedHere(c))
        return nullptr;
    if (!data) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto& slot = c.data[format];
    // Placing the same handle twice must not free it.
    if (slot && slot != data)
        GlobalFree(slot);
    slot = data;
    return data;
}

HANDLE GetClipboardData(UINT format) {
    Clipboard& c = clipboard();
    std::lock_guard<std::mutex> lock(c.mutex);
    if (!openedHere(c))
        return nullptr;
    auto it = c.data.find(format);
    return it == c.data.end() ? nullptr : it->second;
}

BOOL IsClipboardFormatAvailable(UINT format) {
    Clipboard& c = clipboard();
    std::lock_guard<std::mutex> lock(c.mutex);
    // No open check here: any thread may ask.
    return c.data.count(format) ? TRUE : FALSE;
}
