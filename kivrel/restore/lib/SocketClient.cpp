#include "kivrel/restore/lib/SocketClient.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <chrono>
#include <cstring>
#include <map>
#include <memory>

#include "kivrel/restore/lib/ResourcesHelper.h"
#include "platform/resource.h"
#include "quarnel/log.h"

namespace {

Quarnel::Logger::ptr g_log = Quarnel::Logger::lookup("restore:socketclient");

std::mutex g_instanceMutex;
SocketClient* g_instance = nullptr;
bool g_destroyed = false;  // the process-wide holder was destroyed for good

template <class T, void (*Free)(T*)>
struct Deleter {
    void operator()(T* p) const { Free(p); }
};
typedef std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>> BioPtr;
typedef std::unique_ptr<X509, Deleter<X509, X509_free>> X509Ptr;

// A time as OpenSSL prints it, "NULL" when it cannot.
std::string timeText(const ASN1_TIME* time) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || !time || ASN1_TIME_print(bio.get(), time) != 1)
        return "NULL";
    char text[32] = {};
    const int n = BIO_read(bio.get(), text, 31);
    return n > 0 ? std::string(text, size_t(n)) : std::string("NULL");
}

std::string subjectName(X509* certificate) {
    X509_NAME* subject = X509_get_subject_name(certificate);
    for (int nid : {NID_commonName, NID_organizationalUnitName}) {
        char text[256];
        if (subject && X509_NAME_get_text_by_NID(subject, nid, text, sizeof text) > 0)
            return text;
    }
    return "No subject name";
}

bool validNow(X509* certificate) {
    return X509_cmp_current_time(X509_get0_notBefore(certificate)) < 0 &&
           X509_cmp_current_time(X509_get0_notAfter(certificate)) > 0;
}

// Every certificate and CRL of the PEM text, added to the store; the count added, 0 on a read failure.
int addPemToStore(X509_STORE* store, const std::string& pem) {
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio)
        return 0;
    STACK_OF(X509_INFO)* infos = PEM_X509_INFO_read_bio(bio.get(), nullptr, nullptr, nullptr);
    if (!infos) {
        ERR_raise(ERR_LIB_X509, ERR_R_PEM_LIB);
        return 0;
    }
    int count = 0;
    for (int i = 0; i < sk_X509_INFO_num(infos); ++i) {
        X509_INFO* info = sk_X509_INFO_value(infos, i);
        if (info->x509 && X509_STORE_add_cert(store, info->x509))
            ++count;
        if (info->crl && X509_STORE_add_crl(store, info->crl))
            ++count;
    }
    sk_X509_INFO_pop_free(infos, X509_INFO_free);
    return count;
}

// The system's trusted certificates: the bundle OpenSSL's settings name (SSL_CERT_FILE, else the system
// bundle), read once per process.
const std::vector<std::string>& systemCertificates() {
    static std::mutex mutex;
    static std::map<std::string, std::vector<std::string>> read;
    const char* configured = std::getenv(X509_get_default_cert_file_env());
    const std::string path = configured && *configured ? configured : X509_get_default_cert_file();
    std::lock_guard<std::mutex> lock(mutex);
    auto found = read.find(path);
    if (found == read.end())
        found = read.emplace(path, SocketClient::readCertificateBundle(path)).first;
    return found->second;
}

}  // namespace

SocketClient::~SocketClient() { shutdown(false); }

SocketClient* SocketClient::get(bool fresh, const std::wstring& resourceType) {
    if (fresh) {
        SocketClient* client = new SocketClient;
        client->initialize(resourceType);
        return client;
    }
    std::lock_guard<std::mutex> lock(g_instanceMutex);
    if (g_destroyed) {
        // Work still running at the end of the program finds a holder without a context, not a new one
        // made while the process winds up. Never freed: such work may outlive every static.
        static SocketClient* const gone = new SocketClient;
        return gone;
    }
    if (!g_instance) {
        g_instance = new SocketClient;
        g_instance->initialize(resourceType);
    }
    return g_instance;
}

void SocketClient::destroyInstance() {
    std::lock_guard<std::mutex> lock(g_instanceMutex);
    g_destroyed = true;
    if (!g_instance)
        return;
    g_instance->shutdown(true);
    delete g_instance;
    g_instance = nullptr;
}

bool SocketClient::initialize(const std::wstring& resourceType) {
    if (m_context)
        return true;
    m_context = SSL_CTX_new(TLS_client_method());
    if (!m_context) {
        QUARNEL_LOG_ERROR(g_log) << "Failed to allocate SSL context";
        return false;
    }
    m_users = 0;
    SSL_CTX_set_options(m_context, SSL_OP_TLS_BLOCK_PADDING_BUG);
    SSL_CTX_set_min_proto_version(m_context, TLS1_2_VERSION);
    std::string pem;
    if (!loadTrustedCertificates(resourceType, pem)) {
        QUARNEL_LOG_ERROR(g_log) << "Failed trusted certificate load, phase 1";
        return false;
    }
    if (addPemToStore(SSL_CTX_get_cert_store(m_context), pem) == 0) {
        ERR_clear_error();
        QUARNEL_LOG_ERROR(g_log) << "Failed trusted certificate load, phase 3";
        return false;
    }
    return loadSystemStore("ROOT") && loadSystemStore("CA");
}

bool SocketClient::loadTrustedCertificates(const std::wstring& resourceType, std::string& output) {
    HMODULE module = ResourcesHelper::getModule();
    if (!module)
        return false;
    HRSRC resource = FindResourceExW(module, resourceType.c_str(), L"CACERTS", LANG_NEUTRAL);
    if (!resource)
        return false;
    const DWORD size = SizeofResource(module, resource);
    const void* data = LockResource(LoadResource(module, resource));
    if (size == 0 || !data)
        return false;
    output.append(static_cast<const char*>(data), size);
    return true;
}

// The trusted roots are the system bundle; this system keeps no separate store of intermediate
// authorities, so "CA" adds nothing and opens as an empty store.
bool SocketClient::loadSystemStore(const char* name) {
    if (std::strcmp(name, "ROOT") != 0)
        return std::strcmp(name, "CA") == 0;
    X509_STORE* store = SSL_CTX_get_cert_store(m_context);
    for (const std::string& der : systemCertificates()) {
        const unsigned char* at = reinterpret_cast<const unsigned char*>(der.data());
        X509Ptr certificate(d2i_X509(nullptr, &at, static_cast<long>(der.size())));
        if (certificate)
            X509_STORE_add_cert(store, certificate.get());
    }
    ERR_clear_error();
    return true;
}

std::vector<std::string> SocketClient::readCertificateBundle(const std::string& path) {
    std::vector<std::string> result;
    BioPtr bio(BIO_new_file(path.c_str(), "r"));
    if (!bio) {
        ERR_clear_error();
        return result;
    }
    for (;;) {
        X509Ptr certificate(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
        if (!certificate)
            break;
        if (!validNow(certificate.get())) {
            QUARNEL_LOG_WARN(g_log) << "Encoutered an expired certificate. Issued to : '" << subjectName(certificate.get())
                                    << "', Validity is from : '" << timeText(X509_get0_notBefore(certificate.get()))
                                    << "', to : '" << timeText(X509_get0_notAfter(certificate.get())) << "' ";
            continue;
        }
        unsigned char* der = nullptr;
        const int length = i2d_X509(certificate.get(), &der);
        if (length > 0)
            result.emplace_back(reinterpret_cast<const char*>(der), size_t(length));
        OPENSSL_free(der);
    }
    // The end of the bundle reads as a missing start line.
    ERR_clear_error();
    return result;
}

bool SocketClient::acquire() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_context)
        return false;
    ++m_users;
    return true;
}

void SocketClient::release() {
    // Notified under the lock: the shutdown this wakes may go on to delete the holder, and must not get
    // the lock back before the notification is done with the condition variable.
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_context || m_users == 0)
        return;
    --m_users;
    m_released.notify_all();
}

void SocketClient::shutdown(bool) {
    std::unique_lock<std::mutex> lock(m_mutex);
    if (!m_context)
        return;
    if (m_users > 0)
        m_released.wait_for(lock, std::chrono::seconds(15));
    // OpenSSL keeps the context alive for connections that still hold it; the users it had are gone with it.
    SSL_CTX_free(m_context);
    m_context = nullptr;
    m_users = 0;
}
