/*
 * Sets up a throwaway Kerberos realm with the system's MIT tools. It writes a client krb5.conf and
 * a KDC profile, both pointing at one free loopback port, creates the database with kdb5_util, and
 * starts krb5kdc in the foreground as a PeerProcess, waiting until it listens. Each later
 * operation runs a program through env with these config paths, and admin() requires a success
 * phrase in kadmin.local's output. All the files live in the temporary folder.
 */
#include "support/kerberos_realm.h"

#include <netinet/in.h>
#include <unistd.h>

#include <stdexcept>

namespace TestPeers {

namespace {

// Indexed by position below: 0 krb5kdc, 1 kdb5_util, 2 kadmin.local, 3 kinit.
const char* const programs[] = {"/usr/sbin/krb5kdc", "/usr/sbin/kdb5_util", "/usr/sbin/kadmin.local",
                                "/usr/bin/kinit"};

}  // namespace

bool KerberosRealm::available() {
    for (const char* program : programs) {
        // One missing or non-executable program makes the whole realm unavailable.
        if (access(program, X_OK) != 0) return false;
    }
    return true;
}

// m_dir is declared before m_config and m_kdcProfile, so it already exists when their initializers
// call m_dir.file.
KerberosRealm::KerberosRealm(const std::string& realm)
    : m_realm(realm), m_config(m_dir.file("krb5.conf")), m_kdcProfile(m_dir.file("kdc.conf")) {
    m_port = freeLoopbackPort(AF_INET);
    const std::string kdc = "127.0.0.1:" + std::to_string(m_port);
    // Host names stay as written (no DNS), and the client talks TCP, where the KDC's readiness shows.
    writeFile(m_config, "[libdefaults]\n default_realm = " + realm +
                            "\n dns_lookup_kdc = false\n dns_lookup_realm = false\n"
                            " dns_canonicalize_hostname = false\n rdns = false\n udp_preference_limit = 1\n"
                            "[realms]\n " + realm + " = {\n  kdc = " + kdc + "\n }\n"
                            "[domain_realm]\n localhost = " + realm + "\n 127.0.0.1 = " + realm + "\n");
    // The KDC listens on the same address for UDP and TCP, and keeps its database, stash, ACL and
    // log inside the folder.
    writeFile(m_kdcProfile, "[kdcdefaults]\n kdc_listen = " + kdc + "\n kdc_tcp_listen = " + kdc +
                                "\n[realms]\n " + realm + " = {\n  database_name = " + m_dir.file("principal") +
                                "\n  key_stash_file = " + m_dir.file("stash") + "\n  acl_file = " +
                                m_dir.file("kadm5.acl") + "\n }\n[logging]\n kdc = FILE:" + m_dir.file("kdc.log") +
                                "\n");
    std::string output;
    // -s stashes the master key so that krb5kdc can start without a prompt, and -P supplies that
    // key on the command line.
    if (runCommand({"env", "KRB5_CONFIG=" + m_config, "KRB5_KDC_PROFILE=" + m_kdcProfile, programs[1], "create",
                    "-s", "-r", realm, "-P", "master-key-of-the-test-realm"},
                   &output) != 0)
        throw std::runtime_error("kdb5_util create: " + output);
    m_kdc = std::make_unique<PeerProcess>(
        std::vector<std::string>{"env", "KRB5_CONFIG=" + m_config, "KRB5_KDC_PROFILE=" + m_kdcProfile, programs[0],
                                 "-n", "-r", realm},
        m_dir.file("krb5kdc.out"));
    // Checked over TCP, the transport the client config prefers.
    if (!waitForListener(AF_INET, m_port))
        throw std::runtime_error("krb5kdc did not start: " + readFile(m_dir.file("krb5kdc.out")));
}

// m_kdc is the last member declared, so the KDC stops before the folder is removed.
KerberosRealm::~KerberosRealm() = default;

// Throws when the program fails or its output lacks `success`, and includes the output in the
// error.
void KerberosRealm::admin(const std::string& query, const std::string& success) {
    std::string output;
    // kadmin.local reports a refused query on its output and exits 0.
    if (runCommand({"env", "KRB5_CONFIG=" + m_config, "KRB5_KDC_PROFILE=" + m_kdcProfile, programs[2], "-r",
                    m_realm, "-q", query},
                   &output) != 0 ||
        output.find(success) == std::string::npos)
        throw std::runtime_error("kadmin.local " + query + ": " + output);
}

void KerberosRealm::addUser(const std::string& name, const std::string& password) {
    // The password is quoted inside the query, which is why it must not contain double quotes.
    admin("addprinc -pw \"" + password + "\" " + name, "created");
}

void KerberosRealm::addService(const std::string& principal) {
    admin("addprinc -randkey " + principal, "created");
    // The principal must exist before its keys can be written to the keytab.
    admin("ktadd -k " + keytabPath() + " " + principal, "added to keytab");
}

std::string KerberosRealm::ticketCache(const std::string& name, const std::string& password) {
    const std::string cache = m_dir.file("cache-" + name);
    // kinit reads the password from standard input, fed from this file by a redirection relative
    // to the folder the shell runs in.
    writeFile(m_dir.file("password-" + name), password + "\n");
    std::string output;
    if (runShell(m_dir.path(), "KRB5_CONFIG=" + m_config + " KRB5CCNAME=FILE:" + cache + " " + programs[3] + " " +
                                   name + " < password-" + name,
                 &output) != 0)
        throw std::runtime_error("kinit " + name + ": " + output);
    // The returned path has no "FILE:" prefix, although kinit was given one.
    return cache;
}

}  // namespace TestPeers
