#pragma once
// A Kerberos realm of a test's own: a KDC database in a temporary folder and krb5kdc serving it on a free
// loopback port, with user principals (password) and service principals (random key, written to a
// keytab). Programs and libraries reach it through KRB5_CONFIG = configPath(). The KDC stops when the
// object goes.

#include <cstdint>
#include <memory>
#include <string>

#include "support/peer_process.h"

namespace TestPeers {

class KerberosRealm {
public:
    // Whether the KDC programs (krb5-kdc, krb5-admin-server, krb5-user) are installed.
    static bool available();

    // Throws std::runtime_error when the realm cannot be made or the KDC does not start.
    explicit KerberosRealm(const std::string& realm = "QUARNEL.TEST");
    ~KerberosRealm();
    KerberosRealm(const KerberosRealm&) = delete;
    KerberosRealm& operator=(const KerberosRealm&) = delete;

    const std::string& realm() const { return m_realm; }
    const std::string& configPath() const { return m_config; }
    uint16_t port() const { return m_port; }

    // The password is a test's own: no double quotes in it.
    void addUser(const std::string& name, const std::string& password);
    // The service's keys go into the keytab at keytabPath() (made on first use).
    void addService(const std::string& principal);
    std::string keytabPath() const { return m_dir.file("services.keytab"); }
    // A credentials cache holding the user's ticket-granting ticket; returns its path.
    std::string ticketCache(const std::string& name, const std::string& password);

private:
    void admin(const std::string& query, const std::string& success);

    TempDir m_dir{"kerberos-realm"};
    std::string m_realm;
    std::string m_config;
    std::string m_kdcProfile;
    uint16_t m_port = 0;
    std::unique_ptr<PeerProcess> m_kdc;
};

}  // namespace TestPeers
