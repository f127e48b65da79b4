/*
 * Creates a certificate authority with openssl req -x509 in a private folder, beside the
 * configuration, index database and serial file that openssl ca needs. issue makes a new key and
 * request with req and has ca sign it using a per-certificate extension file, while selfSigned
 * makes a certificate signed by its own new key. Every openssl call goes through run, which throws
 * with the tool's output on a nonzero exit.
 */
#include "support/test_ca.h"

#include <stdexcept>

namespace TestPeers {

namespace {

// A fixed organisation, then "/CN=localhost" when commonName is "localhost", or nothing when it is
// empty.
std::string subject(const CertificateRequest& request) {
    std::string s = "/O=Quarnel Tests";
    if (!request.commonName.empty()) s += "/CN=" + request.commonName;
    return s;
}

// Each new key is a P-256 EC key; -nodes writes it unencrypted.
const std::vector<std::string> kNewKey = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};

}  // namespace

TestCertificateAuthority::TestCertificateAuthority(const std::string& name) : m_dir("quarnel-ca") {
    m_certPath = m_dir.file("ca.pem");
    m_keyPath = m_dir.file("ca.key");
    m_configPath = m_dir.file("ca.cnf");
    writeFile(m_dir.file("index.txt"), "");
    // unique_subject = no lets the index hold several certificates with one subject, such as two
    // certificates both for localhost; the serial file starts at hex 1000 and openssl ca advances
    // it per signature.
    writeFile(m_dir.file("index.txt.attr"), "unique_subject = no\n");
    writeFile(m_dir.file("serial"), "1000\n");
    // policy any makes every subject field optional, and copy_extensions none takes extensions
    // only from the extension file, never from the request.
    writeFile(m_configPath,
              "[ca]\ndefault_ca = test_ca\n"
              "[test_ca]\ndir = " + m_dir.path() + "\n"
              "database = $dir/index.txt\nnew_certs_dir = $dir\nserial = $dir/serial\n"
              "certificate = $dir/ca.pem\nprivate_key = $dir/ca.key\n"
              "default_md = sha256\npolicy = any\ncopy_extensions = none\nunique_subject = no\n"
              "[any]\ncountryName = optional\norganizationName = optional\ncommonName = optional\n"
              "[req]\ndistinguished_name = dn\n[dn]\n");
    std::vector<std::string> cmd = {"openssl", "req", "-x509", "-new", "-config", m_configPath};
    cmd.insert(cmd.end(), kNewKey.begin(), kNewKey.end());
    // Marks the certificate as a CA allowed to sign certificates and CRLs.
    cmd.insert(cmd.end(), {"-keyout", m_keyPath, "-out", m_certPath, "-days", "30", "-subj",
                           "/O=Quarnel Tests/CN=" + name, "-addext", "basicConstraints=critical,CA:TRUE",
                           "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
    run(cmd);
}

std::string TestCertificateAuthority::extensions(const CertificateRequest& request) const {
    std::string san;
    for (const std::string& d : request.dnsNames) san += (san.empty() ? "" : ",") + std::string("DNS:") + d;
    for (const std::string& ip : request.ipAddresses) san += (san.empty() ? "" : ",") + std::string("IP:") + ip;
    std::string ext = "[req]\ndistinguished_name = dn\n[dn]\n[server]\nbasicConstraints = CA:FALSE\nextendedKeyUsage = serverAuth\n";
    if (!san.empty()) ext += "subjectAltName = " + san + "\n";
    return ext;
}

IssuedCertificate TestCertificateAuthority::issue(const std::string& stem, const CertificateRequest& request) {
    // Stem "server" gives server.pem and server.key; server.csr and server.ext stay in the folder
    // too.
    IssuedCertificate out{m_dir.file(stem + ".pem"), m_dir.file(stem + ".key")};
    const std::string csr = m_dir.file(stem + ".csr");
    const std::string ext = m_dir.file(stem + ".ext");
    writeFile(ext, extensions(request));
    std::vector<std::string> req = {"openssl", "req", "-new", "-config", m_configPath};
    req.insert(req.end(), kNewKey.begin(), kNewKey.end());
    req.insert(req.end(), {"-keyout", out.keyPath, "-out", csr, "-subj", subject(request)});
    run(req);
    // -batch skips prompts, -notext leaves only PEM in the output, and -subj replaces the
    // request's subject with the same one.
    std::vector<std::string> sign = {"openssl", "ca", "-batch", "-notext", "-config", m_configPath, "-in", csr,
                                     "-out", out.certPath, "-extfile", ext, "-extensions", "server",
                                     "-subj", subject(request)};
    // An expired request gets a fixed validity window in the past, so the certificate is already
    // expired when issued; otherwise it is valid for 30 days from now.
    if (request.expired) {
        sign.insert(sign.end(), {"-startdate", "20200101000000Z", "-enddate", "20201231000000Z"});
    } else {
        sign.insert(sign.end(), {"-days", "30"});
    }
    run(sign);
    return out;
}

IssuedCertificate TestCertificateAuthority::selfSigned(const std::string& stem, const CertificateRequest& request) {
    IssuedCertificate out{m_dir.file(stem + ".pem"), m_dir.file(stem + ".key")};
    const std::string ext = m_dir.file(stem + ".ext");
    writeFile(ext, extensions(request));
    // Uses the extension file as the configuration, so "-extensions server" applies its section;
    // the CA's key and database take no part.
    std::vector<std::string> cmd = {"openssl", "req", "-x509", "-new", "-config", ext};
    cmd.insert(cmd.end(), kNewKey.begin(), kNewKey.end());
    cmd.insert(cmd.end(), {"-keyout", out.keyPath, "-out", out.certPath, "-days", "30", "-subj", subject(request),
                           "-extensions", "server"});
    run(cmd);
    return out;
}

void TestCertificateAuthority::run(const std::vector<std::string>& argv) const {
    std::string output;
    // The message names the tool and subcommand, as in "openssl ca failed: " followed by the
    // output.
    if (runCommand(argv, &output) != 0) throw std::runtime_error(argv[0] + " " + argv[1] + " failed: " + output);
}

CertificateRequest loopbackServerRequest() {
    CertificateRequest r;
    r.commonName = "localhost";
    r.dnsNames = {"localhost"};
    r.ipAddresses = {"127.0.0.1", "::1"};
    return r;
}

}  // namespace TestPeers
