#include "quarnel/streams/ssl.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <new>
#include <sstream>
#include <stdexcept>

#include "platform/error.h"
#include "quarnel/exception.h"
#include "quarnel/log.h"

namespace Quarnel {

static Logger::ptr g_log = Logger::lookup("quarnel:streams:ssl");

namespace {

struct OpenSSLStartup {
    OpenSSLStartup() {
        OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
        atexit(&OPENSSL_cleanup);
    }
} g_openSSLStartup;

// The failures that OpenSSL reports through its error queue but that are a program's own: allocation
// failure and an argument the library refused. Matched by meaning: the numbers differ between releases.
bool isAllocationFailure(unsigned long error) {
    return ERR_GET_REASON(error) == ERR_GET_REASON(ERR_R_MALLOC_FAILURE);
}

bool isInvalidArgument(unsigned long error) {
    int reason = ERR_GET_REASON(error);
    return reason == ERR_GET_REASON(ERR_R_PASSED_NULL_PARAMETER) ||
           reason == ERR_GET_REASON(ERR_R_PASSED_INVALID_ARGUMENT);
}

std::string errorString(unsigned long error) {
    char text[256];
    ERR_error_string_n(error, text, sizeof(text));
    return text;
}

[[noreturn]] void throwForReason(unsigned long error) {
    if (isAllocationFailure(error)) throw std::bad_alloc();
    QUARNEL_THROW(std::invalid_argument(errorString(error)));
}

// Throws with the failing call's name attached.
template <class E>
[[noreturn]] void throwWithApi(const E& e, const char* api) {
    QUARNEL_THROW(boost::enable_error_info(e) << boost::errinfo_api_function(api));
}

// Why a certificate does not name a host, told in the order its names are looked at: the DNS names did
// not match, then the subject's commonName is missing or does not match either.
const char* hostRefusal(X509* certificate) {
    X509_NAME* subject = X509_get_subject_name(certificate);
    if (!subject) return "No Subject Name";
    if (X509_NAME_get_index_by_NID(subject, NID_commonName, -1) < 0) return "No Common Name";
    return "No Matching Common Name";
}

}  // namespace

bool hasOpenSSLError() {
    unsigned long error = ERR_peek_error();
    if (!error) return false;
    if (isAllocationFailure(error) || isInvalidArgument(error)) throwForReason(error);
    return true;
}

std::string openSSLErrorText() { return drainOpenSSLErrors(); }

// What one library call left behind, taken under the lock before the fiber can move to another thread.
struct SSLStream::Outcome {
    int result = 0;
    int code = SSL_ERROR_NONE;
    unsigned long firstError = 0;  // the oldest queued entry, 0 for none
    std::string queueText;
    DWORD systemError = 0;
    // The peer ended the connection without a TLS close. OpenSSL 3 reports that as a library error
    // ("unexpected eof while reading") where older releases gave a system error without a queued entry.
    bool endOfData() const {
        // With memory BIOs no system call fails: a system error without one is the end of the connection.
        if (code == SSL_ERROR_SYSCALL) return firstError == 0 && (result == 0 || systemError == 0);
        return code == SSL_ERROR_SSL && firstError != 0 &&
               ERR_GET_REASON(firstError) == SSL_R_UNEXPECTED_EOF_WHILE_READING;
    }
};

SSLStream::SSLStream(Stream::ptr parent, bool client, bool own, SSL_CTX* context)
    : MutatingFilterStream(std::move(parent), own) {
    QUARNEL_ASSERT(client);
    discardStaleErrors();
    if (context) {
        m_context.reset(context, [](SSL_CTX*) {});
    } else {
        SSL_CTX* own = SSL_CTX_new(TLS_client_method());
        if (!own) throwWithApi(OpenSSLException(openSSLErrorText()), "SSL_CTX_new");
        m_context.reset(own, &SSL_CTX_free);
        SSL_CTX_set_min_proto_version(own, TLS1_2_VERSION);
        SSL_CTX_set_default_verify_paths(own);
    }
    SSL* ssl = SSL_new(m_context.get());
    if (!ssl) throwWithApi(OpenSSLException(openSSLErrorText()), "SSL_new");
    m_ssl.reset(ssl, &SSL_free);
    m_readBio = BIO_new(BIO_s_mem());
    m_writeBio = BIO_new(BIO_s_mem());
    if (!m_readBio || !m_writeBio) {
        BIO_free(m_readBio);
        BIO_free(m_writeBio);
        throwWithApi(OpenSSLException(openSSLErrorText()), "BIO_new");
    }
    // An empty read BIO asks OpenSSL to retry instead of reporting the end of data.
    BIO_set_mem_eof_return(m_readBio, -1);
    SSL_set_bio(ssl, m_readBio, m_writeBio);
    SSL_set_connect_state(ssl);
}

SSLStream::~SSLStream() = default;

void SSLStream::discardStaleErrors() {
    while (unsigned long error = ERR_get_error()) {
        std::string text = isAllocationFailure(error)  ? "bad alloc"
                           : isInvalidArgument(error) ? "invalid argument"
                                                      : errorString(error);
        QUARNEL_LOG_ERROR(g_log) << this << " ssl: " << m_ssl.get() << " ignoring error: " << error
                                 << " error msg: " << text;
    }
}

template <class F>
SSLStream::Outcome SSLStream::runLocked(F call) {
    Outcome outcome;
    std::lock_guard<std::mutex> lock(m_mutex);
    discardStaleErrors();
    SetLastError(ERROR_SUCCESS);
    outcome.result = call();
    if (outcome.result < 1) {
        outcome.code = SSL_get_error(m_ssl.get(), outcome.result);
        outcome.systemError = GetLastError();
        outcome.firstError = ERR_peek_error();
        if (outcome.firstError && (isAllocationFailure(outcome.firstError) || isInvalidArgument(outcome.firstError))) {
            unsigned long error = outcome.firstError;
            ERR_clear_error();
            throwForReason(error);
        }
        outcome.queueText = openSSLErrorText();
    }
    // Whatever OpenSSL left behind must not be found by another fiber on this thread.
    ERR_clear_error();
    return outcome;
}

void SSLStream::fail(const char* api, const Outcome& outcome, size_t length, bool hasLength, bool warnAtEnd) {
    std::ostringstream call;
    call << this << " " << api << "(" << m_ssl.get();
    if (hasLength) call << ", " << length;
    if (outcome.endOfData()) {
        if (warnAtEnd) QUARNEL_LOG_WARN(g_log) << call.str() << "): " << outcome.result << " (" << outcome.code << ")";
        else QUARNEL_LOG_ERROR(g_log) << call.str() << "): " << outcome.result << " (" << outcome.code << ")";
        return;
    }
    if (outcome.code == SSL_ERROR_SYSCALL && !outcome.firstError) {
        QUARNEL_LOG_ERROR(g_log) << call.str() << "): " << outcome.result << " (" << outcome.code << ")";
        QUARNEL_THROW_FROM_ERROR(outcome.systemError, api);
    }
    QUARNEL_LOG_ERROR(g_log) << call.str() << ", " << outcome.queueText << "): " << outcome.result << " ("
                             << outcome.code << ")";
    throwWithApi(OpenSSLException(outcome.queueText), api);
}

void SSLStream::serverNameIndication(const std::string& host) {
    std::lock_guard<std::mutex> lock(m_mutex);
    discardStaleErrors();
    if (!SSL_set_tlsext_host_name(m_ssl.get(), host.c_str())) {
        if (ERR_peek_error()) {
            std::string text = openSSLErrorText();
            QUARNEL_LOG_ERROR(g_log) << this << " SSL_set_tlsext_host_name(" << m_ssl.get() << ", " << host
                                     << "): " << text;
            throwWithApi(OpenSSLException(text), "SSL_set_tlsext_host_name");
        }
    }
    ERR_clear_error();
}

void SSLStream::wantRead() {
    if (m_incoming.readAvailable() == 0) {
        QUARNEL_LOG_TRACE(g_log) << this << " parent()->read(32768)";
        size_t n = parent()->read(m_incoming, 32768);
        QUARNEL_LOG_TRACE(g_log) << this << " parent()->read(32768): " << n;
        if (n == 0) {
            std::lock_guard<std::mutex> lock(m_mutex);
            // OpenSSL now sees the end of data.
            BIO_set_mem_eof_return(m_readBio, 0);
            return;
        }
    }
    iovec block = m_incoming.readBuffer(m_incoming.readAvailable(), false);
    int written;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        written = BIO_write(m_readBio, block.iov_base, static_cast<int>(std::min<size_t>(block.iov_len, 0x7FFFFFFF)));
    }
    if (written > 0) m_incoming.consume(static_cast<size_t>(written));
    QUARNEL_LOG_DEBUG(g_log) << this << " wantRead(): " << written;
}

void SSLStream::flush(bool flushParent) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        while (BIO_ctrl_pending(m_writeBio) > 0) {
            iovec space = m_outgoing.writeBuffer(4096, false);
            int n = BIO_read(m_writeBio, space.iov_base, static_cast<int>(std::min<size_t>(space.iov_len, 4096)));
            if (n <= 0) break;
            m_outgoing.produce(static_cast<size_t>(n));
        }
    }
    if (m_outgoing.readAvailable() == 0) return;
    while (m_outgoing.readAvailable() > 0) {
        size_t pending = m_outgoing.readAvailable();
        QUARNEL_LOG_TRACE(g_log) << this << " parent()->write(" << pending << ")";
        size_t written = parent()->write(m_outgoing, pending);
        QUARNEL_LOG_TRACE(g_log) << this << " parent()->write(" << pending << "): " << written;
        m_outgoing.consume(written);
    }
    if (flushParent) parent()->flush(true);
}

void SSLStream::setVerifyPeer(bool verify) {
    if (!verify && m_verifyPeer)
        QUARNEL_LOG_WARN(g_log) << this << " peer certificate verification is turned off";
    m_verifyPeer = verify;
}

void SSLStream::connect() {
    for (;;) {
        Outcome outcome = runLocked([this] { return SSL_connect(m_ssl.get()); });
        QUARNEL_LOG_DEBUG(g_log) << this << " SSL_connect(" << m_ssl.get() << "): " << outcome.result << " ("
                                 << outcome.code << ")";
        if (outcome.result > 0) {
            flush(false);
            break;
        }
        if (outcome.code == SSL_ERROR_WANT_READ) {
            // The handshake message must reach the wire before the answer can come.
            flush(true);
            wantRead();
            continue;
        }
        // A handshake the peer ended (with or without a TLS close) did not succeed.
        if (outcome.code == SSL_ERROR_NONE || outcome.code == SSL_ERROR_ZERO_RETURN || outcome.endOfData()) {
            QUARNEL_LOG_ERROR(g_log) << this << " SSL_connect(" << m_ssl.get() << "): " << outcome.result << " ("
                                     << outcome.code << ")";
            throwWithApi(UnexpectedEofException(), "SSL_connect");
        }
        fail("SSL_connect", outcome, 0, false, false);
    }
    if (m_verifyPeer) verifyPeerCertificate();
}

size_t SSLStream::read(void* buffer, size_t length) {
    const int len = static_cast<int>(std::min<size_t>(length, 0x0FFFFFFF));
    for (;;) {
        Outcome outcome = runLocked([this, buffer, len] { return SSL_read(m_ssl.get(), buffer, len); });
        if (outcome.result > 0) return static_cast<size_t>(outcome.result);
        QUARNEL_LOG_DEBUG(g_log) << this << " SSL_read(" << m_ssl.get() << ", " << len << "): " << outcome.result
                                 << " (" << outcome.code << ")";
        switch (outcome.code) {
            case SSL_ERROR_WANT_READ: wantRead(); continue;
            case SSL_ERROR_ZERO_RETURN: return 0;
            default:
                // The peer ended the connection without a TLS close: the end of the stream, not an error
                // here; a reader whose data has no length of its own judges it.
                fail("SSL_read", outcome, static_cast<size_t>(len), true, true);
                m_endedWithoutCloseNotify = true;
                return 0;
        }
    }
}

size_t SSLStream::write(const void* buffer, size_t length) {
    flush(false);
    if (length == 0) return 0;
    const int len = static_cast<int>(std::min<size_t>(length, 0x7FFFFFFF));
    Outcome outcome = runLocked([this, buffer, len] { return SSL_write(m_ssl.get(), buffer, len); });
    if (outcome.result > 0) return static_cast<size_t>(outcome.result);
    QUARNEL_LOG_DEBUG(g_log) << this << " SSL_write(" << m_ssl.get() << ", " << len << "): " << outcome.result
                             << " (" << outcome.code << ")";
    // Returning 0 here would make a caller that writes until all is taken spin for ever.
    if (outcome.code == SSL_ERROR_NONE || outcome.code == SSL_ERROR_ZERO_RETURN || outcome.endOfData())
        throwWithApi(UnexpectedEofException(), "SSL_write");
    if (outcome.code == SSL_ERROR_WANT_READ)
        QUARNEL_THROW(OpenSSLException("SSL_write generated SSL_ERROR_WANT_READ"));
    fail("SSL_write", outcome, static_cast<size_t>(len), true, false);
    throwWithApi(UnexpectedEofException(), "SSL_write");
}

size_t SSLStream::write(const Buffer& buffer, size_t length) {
    iovec block = const_cast<Buffer&>(buffer).readBuffer(std::min(length, buffer.readAvailable()), true);
    return write(block.iov_base, block.iov_len);
}

void SSLStream::close(CloseType) {
    int state;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        state = SSL_get_shutdown(m_ssl.get());
    }
    if (!(state & SSL_SENT_SHUTDOWN)) {
        Outcome outcome = runLocked([this] { return SSL_shutdown(m_ssl.get()); });
        if (outcome.result < 1) {
            QUARNEL_LOG_DEBUG(g_log) << this << " SSL_shutdown(" << m_ssl.get() << "): " << outcome.result << " ("
                                     << outcome.code << ")";
            if (outcome.code != SSL_ERROR_NONE && outcome.code != SSL_ERROR_ZERO_RETURN)
                fail("SSL_shutdown", outcome, 0, false, false);
        }
        flush(false);
    }
    for (int attempt = 0; attempt < 3; ++attempt) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (SSL_get_shutdown(m_ssl.get()) & SSL_RECEIVED_SHUTDOWN) break;
        }
        Outcome outcome = runLocked([this] { return SSL_shutdown(m_ssl.get()); });
        QUARNEL_LOG_DEBUG(g_log) << this << " SSL_shutdown(" << m_ssl.get() << "): " << outcome.result << " ("
                                 << outcome.code << "), count=" << attempt;
        if (outcome.result > 0) break;
    }
    // A parent the stream does not own stays open for its owner.
    if (ownsParent()) parent()->close(BOTH);
}

void SSLStream::verifyPeerCertificate() {
    long result;
    bool presented;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        result = SSL_get_verify_result(m_ssl.get());
        presented = SSL_get0_peer_certificate(m_ssl.get()) != nullptr;
    }
    if (result == X509_V_OK) QUARNEL_LOG_DEBUG(g_log) << this << " SSL_get_verify_result(" << m_ssl.get() << "): " << result;
    else QUARNEL_LOG_WARN(g_log) << this << " SSL_get_verify_result(" << m_ssl.get() << "): " << result;
    // OpenSSL records success when there was nothing to verify: a peer without a certificate is not
    // verified.
    if (result == X509_V_OK && !presented)
        QUARNEL_THROW(CertificateVerificationException("No Certificate Presented", X509_V_ERR_APPLICATION_VERIFICATION));
    if (result != X509_V_OK)
        QUARNEL_THROW(CertificateVerificationException(X509_verify_cert_error_string(result), result));
}

void SSLStream::verifyPeerCertificate(const std::string& host) {
    // No name can match an empty host: passing it would leave the peer unchecked.
    if (host.empty())
        QUARNEL_THROW(
            CertificateVerificationException("No Matching Common Name", X509_V_ERR_APPLICATION_VERIFICATION));
    std::lock_guard<std::mutex> lock(m_mutex);
    X509* certificate = SSL_get0_peer_certificate(m_ssl.get());
    if (!certificate)
        QUARNEL_THROW(CertificateVerificationException("No Certificate Presented", X509_V_ERR_APPLICATION_VERIFICATION));
    // An address literal (with or without the brackets of a URI) is matched against IP entries only.
    std::string literal = host;
    if (literal.size() > 2 && literal.front() == '[' && literal.back() == ']') literal = literal.substr(1, literal.size() - 2);
    unsigned char address[16];
    const bool isAddress = ::inet_pton(AF_INET, literal.c_str(), address) == 1 ||
                           ::inet_pton(AF_INET6, literal.c_str(), address) == 1;
    int match = isAddress ? X509_check_ip_asc(certificate, literal.c_str(), 0)
                          : X509_check_host(certificate, host.data(), host.size(), X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS,
                                            nullptr);
    ERR_clear_error();
    if (match == 1) return;
    QUARNEL_LOG_WARN(g_log) << this << " certificate does not name " << host;
    QUARNEL_THROW(
        CertificateVerificationException(hostRefusal(certificate), X509_V_ERR_APPLICATION_VERIFICATION));
}

}  // namespace Quarnel
