#pragma once
// A certificate authority for tests, made by the openssl command-line tool in a private folder: it issues
// server certificates with chosen names and validity, and self-signed ones.

#include <memory>
#include <string>
#include <vector>

#include "support/peer_process.h"

namespace TestPeers {

struct CertificateRequest {
    // Subject commonName; empty leaves the subject without one (an organisation name only).
    std::string commonName;
    std::vector<std::string> dnsNames;     // subjectAltName DNS entries
    std::vector<std::string> ipAddresses;  // subjectAltName IP entries
    bool expired = false;                  // valid only in 2020
};

struct IssuedCertificate {
    std::string certPath;  // PEM
    std::string keyPath;   // PEM, unencrypted
};

class TestCertificateAuthority {
public:
    explicit TestCertificateAuthority(const std::string& name = "Quarnel Test CA");
    const std::string& certPath() const { return m_certPath; }
    const std::string& folder() const { return m_dir.path(); }

    IssuedCertificate issue(const std::string& fileStem, const CertificateRequest& request);
    // Signed by its own key, trusted by nobody.
    IssuedCertificate selfSigned(const std::string& fileStem, const CertificateRequest& request);

private:
    std::string extensions(const CertificateRequest& request) const;
    void run(const std::vector<std::string>& argv) const;

    TempDir m_dir;
    std::string m_certPath;
    std::string m_keyPath;
    std::string m_configPath;
};

// "localhost" with 127.0.0.1 and ::1 as subjectAltNames: what a loopback server presents.
CertificateRequest loopbackServerRequest();

}  // namespace TestPeers
