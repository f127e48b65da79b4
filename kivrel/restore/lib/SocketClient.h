#pragma once
// The OpenSSL context of the program's TLS connections, with a trust store the program fills itself: the
// certificate authorities of the language module's "CACERTS" resource plus the system's trusted
// certificates (the system bundle, read once per process; expired and not-yet-valid ones are left out with
// one warning each). TLS 1.2 is the least version the context negotiates.
//
// One process-wide holder serves shared users; private holders are made fresh and owned by their users.
// The context may be used by many connections at once; acquire, release and shutdown may run on any
// thread.

#include <openssl/ssl.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

class SocketClient {
public:
    SocketClient() = default;
    ~SocketClient();
    SocketClient(const SocketClient&) = delete;
    SocketClient& operator=(const SocketClient&) = delete;

    // Fresh: a new holder initialised with the resource type, owned by the caller (delete it). Otherwise
    // the process-wide holder, made and initialised on the first call; later calls return it as it is,
    // and after destroyInstance a holder without a context (acquire fails).
    // A holder whose initialisation failed is returned as well: its connections then fail verification.
    static SocketClient* get(bool fresh, const std::wstring& resourceType);
    // Shuts the process-wide holder down for good and deletes it; it is not made again.
    static void destroyInstance();

    // True when the context exists and the module's certificates and the system's were all loaded.
    bool initialize(const std::wstring& resourceType);
    // Null before initialisation and after shutdown. Borrowed: connections must not keep it past shutdown.
    SSL_CTX* context() const { return m_context; }

    // False without a context; otherwise one more registered user.
    bool acquire();
    void release();
    // Waits once (at most 15 seconds) for a release while users are registered, then frees the context.
    // The final shutdown is the process-wide holder's; OpenSSL's own global state is freed by OpenSSL at
    // exit, so that nothing run later in the process finds it gone.
    void shutdown(bool final);

    // The language module's "CACERTS" resource of the type, appended; false when missing or empty.
    static bool loadTrustedCertificates(const std::wstring& resourceType, std::string& output);

    // The certificates of a PEM bundle that are valid now, in DER form; the others are logged (WARN, one line
    // each) and left out. Unreadable entries are skipped.
    static std::vector<std::string> readCertificateBundle(const std::string& path);

private:
    bool loadSystemStore(const char* name);

    SSL_CTX* m_context = nullptr;
    std::mutex m_mutex;
    std::condition_variable m_released;
    int32_t m_users = 0;
};
