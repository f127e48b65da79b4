#pragma once
// The client side of TLS as a filter stream. OpenSSL never touches a socket: the stream gives it two
// memory BIOs and moves records between them and the parent stream itself, so all network I/O is
// ordinary stream I/O and a blocked read suspends only the calling fiber.
//
// Verification: the peer counts as verified only when it presented a certificate and its chain verified.
// That is required by default: connect() ends by checking it, unless setVerifyPeer(false) turned the check
// off (logged as a warning). The host-name check is verifyPeerCertificate(host), with the rules of
// RFC 6125 as OpenSSL implements them (X509_check_host, X509_check_ip_asc for address literals); an empty
// host never passes.
//
// Thread safety: one fiber may read while another writes, on any threads. One lock guards the OpenSSL
// connection and its BIOs; it is never held across I/O on the parent. OpenSSL's per-thread error queue is
// emptied before and after each library call, before the fiber can switch threads.

#include <openssl/ssl.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "quarnel/openssl_exception.h"
#include "quarnel/streams/filter.h"

namespace Quarnel {

// A failed certificate check, with OpenSSL's verification code (X509_V_ERR_APPLICATION_VERIFICATION, 50,
// for the checks made here).
struct CertificateVerificationException : OpenSSLException {
    CertificateVerificationException(const std::string& message, long verifyResult)
        : OpenSSLException(message), verifyResult(verifyResult) {}
    long verifyResult;
};

// Whether the calling thread's OpenSSL error queue holds an entry (left in place). An allocation failure
// throws std::bad_alloc, an invalid or missing argument std::invalid_argument.
bool hasOpenSSLError();
// Takes every entry off the queue; their texts joined by line feeds.
std::string openSSLErrorText();

class SSLStream : public MutatingFilterStream {
public:
    typedef std::shared_ptr<SSLStream> ptr;

    // Only the client side is built. A given context is borrowed and must not abort the handshake on a
    // verification failure (the result is judged afterwards); without one the stream makes its own, which
    // trusts the system's certificate store.
    SSLStream(Stream::ptr parent, bool client = true, bool own = true, SSL_CTX* context = nullptr);
    ~SSLStream() override;

    // Before connect(): the host name for Server Name Indication.
    void serverNameIndication(const std::string& host);
    // Runs the handshake; with peer verification on (the default) it then requires a verified peer.
    void connect();
    // Turning the check off is for callers that verify some other way, or knowingly not at all.
    void setVerifyPeer(bool verify);
    bool verifyPeer() const { return m_verifyPeer; }

    // Throws CertificateVerificationException unless the peer presented a certificate and OpenSSL
    // recorded verification success.
    void verifyPeerCertificate();
    // Throws CertificateVerificationException unless the certificate names the host (a DNS name, or an IP
    // address literal).
    void verifyPeerCertificate(const std::string& host);

    bool supportsHalfClose() override { return false; }
    // The close type is ignored: the TLS connection is closed whole, then the parent when the stream owns it.
    void close(CloseType type = BOTH) override;
    using MutatingFilterStream::read;
    using MutatingFilterStream::write;
    // 0 at the end of data: after the peer's close_notify, or when the peer ended the connection without
    // one (logged as a warning).
    size_t read(void* buffer, size_t length) override;
    // The end of data came without the peer's close_notify: whatever was read last may have been cut.
    bool endedWithoutCloseNotify() const { return m_endedWithoutCloseNotify; }
    // Accepts at most length bytes; an ended connection throws UnexpectedEofException, never returns 0.
    size_t write(const void* buffer, size_t length) override;
    size_t write(const Buffer& buffer, size_t length) override;
    void flush(bool flushParent = true) override;

private:
    struct Outcome;
    template <class F>
    Outcome runLocked(F call);
    void discardStaleErrors();
    void wantRead();
    // Throws the failure of a library call; returns (after a log line, WARN or ERROR) when the peer ended
    // the connection without a TLS close, which the caller judges.
    void fail(const char* api, const Outcome& outcome, size_t length, bool hasLength, bool warnAtEnd);

    std::mutex m_mutex;
    std::shared_ptr<SSL_CTX> m_context;
    std::shared_ptr<SSL> m_ssl;
    Buffer m_incoming;
    Buffer m_outgoing;
    BIO* m_readBio = nullptr;
    BIO* m_writeBio = nullptr;
    bool m_verifyPeer = true;
    std::atomic<bool> m_endedWithoutCloseNotify{false};
};

}  // namespace Quarnel
