/*
 * Keeps one process-wide table of mutexes, sized by CRYPTO_num_locks when first used, and
 * registers callbacks through which OpenSSL locks entries of it and names its caller by the
 * current fiber. installOpenSSLLocking loads the providers before it registers anything. The
 * installed flag lets the table's destructor clear the callbacks at exit only while they are still
 * registered.
 */
#include "quarnel/openssl_locking.h"

#include <openssl/crypto.h>

#include <cstdint>

#include "quarnel/fiber.h"
#include "quarnel/openssl_providers.h"

namespace Quarnel {

OpenSSLLockTable::OpenSSLLockTable() {
    const int count = CRYPTO_num_locks();
    locks.reserve(count);
    for (int i = 0; i < count; ++i) locks.push_back(std::make_shared<std::mutex>());
}

OpenSSLLockTable::~OpenSSLLockTable() {
    if (installed) {
        CRYPTO_set_locking_callback(nullptr);
        CRYPTO_set_id_callback(nullptr);
    }
}

OpenSSLLockTable& OpenSSLLockTable::instance() {
    static OpenSSLLockTable table;
    return table;
}

void installOpenSSLLocking() {
    loadOpenSSLProviders();
    OpenSSLLockTable& table = OpenSSLLockTable::instance();
    CRYPTO_set_locking_callback(openSSLLockingCallback);
    CRYPTO_set_id_callback(openSSLIdCallback);
    table.installed = true;
}

void removeOpenSSLLocking() {
    OpenSSLLockTable& table = OpenSSLLockTable::instance();
    table.installed = false;
    CRYPTO_set_locking_callback(nullptr);
    CRYPTO_set_id_callback(nullptr);
}

void openSSLLockingCallback(int mode, int index, const char*, int) {
    std::mutex& mutex = *OpenSSLLockTable::instance().locks[index];
    if (mode & CRYPTO_LOCK)
        mutex.lock();
    else
        mutex.unlock();
}

unsigned long openSSLIdCallback() {
    const auto address = reinterpret_cast<uintptr_t>(Fiber::current().get());
    // Example: address 0x0000000100002000 gives 0x00002000 XOR 0x00000001, which is 0x00002001.
    return static_cast<uint32_t>(address ^ (uint64_t(address) >> 32));
}

}  // namespace Quarnel
