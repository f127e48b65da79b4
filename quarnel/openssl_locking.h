#pragma once
// The locks and the caller identity that OpenSSL's threading interface asks the program for. OpenSSL 3
// manages its own locks and no longer calls these, but they are still registered: an OpenSSL that does
// call them gets one exclusive mutex per lock index and the current fiber as the caller, so that its
// per-thread state (the error queue above all) follows a fiber from thread to thread.

#include <memory>
#include <mutex>
#include <vector>

namespace Quarnel {

// One per process, made on first use and released at exit.
class OpenSSLLockTable {
public:
    static OpenSSLLockTable& instance();
    ~OpenSSLLockTable();

    // One mutex per OpenSSL lock index, CRYPTO_num_locks() of them.
    std::vector<std::shared_ptr<std::mutex>> locks;
    // True between installOpenSSLLocking and removeOpenSSLLocking.
    bool installed = false;

private:
    OpenSSLLockTable();
};

// Registers the locking and identity callbacks (and loads the OpenSSL providers the program uses).
void installOpenSSLLocking();
// Clears both callbacks.
void removeOpenSSLLocking();

// OpenSSL's locking callback: takes the mutex of the index when mode has CRYPTO_LOCK, releases it
// otherwise; read and write requests alike.
void openSSLLockingCallback(int mode, int index, const char* file, int line);
// The current fiber's address folded to 32 bits (its low half XOR its high half); makes the thread's
// main fiber on a thread that has none yet.
unsigned long openSSLIdCallback();

}  // namespace Quarnel
