#pragma once
// A native thread-local slot holding a pointer. Reads go through TlsGetValue, an out-of-line call, so a
// fiber that moved to another thread never reads a slot address computed on the thread it left.

#include "platform/error.h"
#include "platform/tls.h"
#include "quarnel/exception.h"

namespace Quarnel {

template <class T>
class ThreadLocalStorageBase {
public:
    ThreadLocalStorageBase() : m_index(TlsAlloc()) {
        if (m_index == TLS_OUT_OF_INDEXES)
            QUARNEL_THROW_FROM_ERROR(GetLastError(), "TlsAlloc");
    }
    ThreadLocalStorageBase(const ThreadLocalStorageBase&) = delete;
    ThreadLocalStorageBase& operator=(const ThreadLocalStorageBase&) = delete;
    ~ThreadLocalStorageBase() { TlsFree(m_index); }

    void set(const T& value) {
        if (!TlsSetValue(m_index, reinterpret_cast<LPVOID>(value)))
            QUARNEL_THROW_FROM_ERROR(GetLastError(), "TlsSetValue");
    }

    // Leaves the thread's last-error value as it was (TlsGetValue would clear it).
    T get() const { return reinterpret_cast<T>(Platform::tlsGetValueKeepingLastError(m_index)); }

private:
    DWORD m_index;
};

}  // namespace Quarnel
