/*
 * Checks that MachineIdentity derives a 40-digit hexadecimal SHA-1 identifier from the computer
 * name, an optional installation identity and the adapter addresses. Each result is compared with
 * the same digest computed by Python's hashlib. The facts reach the class as callables, which lets
 * a test count how often a source is read. A non-empty stored identifier, tested with 20 bytes, is
 * returned as its hex digits instead. The last test compares the process-wide GetMachineId with a
 * script that reads the running system's facts on its own.
 */
#include "libtarsel/machine_identity.h"

#include "support/peer_process.h"
#include "support/scoped_environment.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

// Two lowercase digits per byte, high nibble first: 0x3c gives "3c", the form bytes.fromhex reads
// back.
std::string hexBytes(const ByteString& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (uint8_t b : bytes) {
        text += digits[b >> 4];
        text += digits[b & 15];
    }
    return text;
}

// The identifier as Python's hashlib computes it over the same facts.
std::wstring pythonMachineId(const std::string& name, const std::optional<ByteString>& installation,
                             const std::vector<ByteString>& adapters) {
    std::string adapterHex;
    for (const ByteString& address : adapters)
        adapterHex += hexBytes(address);
    // The identifier is sha1(name + sha1(installation) + sha1(all adapter addresses joined in the
    // given order)); with no installation identity the inner digest is taken over no bytes, and
    // for nic1 alone the adapter digest covers the six bytes 525400123456.
    const std::string script = "import hashlib\n"
                               "d = hashlib.sha1(bytes.fromhex('" + (installation ? hexBytes(*installation) : "") + "')).digest()\n"
                               "a = hashlib.sha1(bytes.fromhex('" + adapterHex + "')).digest()\n"
                               "print(hashlib.sha1('" + name + "'.encode() + d + a).hexdigest(), end='')\n";
    TestPeers::TempDir dir("machine-id");
    TestPeers::writeFile(dir.file("id.py"), script);
    std::string output;
    EXPECT_EQ(0, TestPeers::runCommand({"python3", dir.file("id.py")}, &output));
    return std::wstring(output.begin(), output.end());
}

// Each fact becomes a lambda returning a copy captured by value, so the MachineFacts outlives the
// arguments and each call gives the same answer.
MachineFacts facts(std::optional<ByteString> stored, std::wstring name, std::optional<ByteString> installation,
                   std::vector<ByteString> adapters) {
    MachineFacts f;
    f.storedId = [stored] { return stored; };
    f.computerName = [name] { return name; };
    f.installationId = [installation] { return installation; };
    f.adapterAddresses = [adapters] { return adapters; };
    return f;
}

const ByteString installation{0x3c, 0x1f, 0x00, 0x9a, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc};
const ByteString nic1{0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
const ByteString nic2{0x02, 0x42, 0xac, 0x11, 0x00, 0x02};

}  // namespace

TEST(MachineIdentity, ComputedIdentifierMatchesAnIndependentDigest) {
    const struct {
        const char* what;
        std::optional<ByteString> installation;
        std::vector<ByteString> adapters;
    } cases[] = {
        {"two adapters", installation, {nic1, nic2}},
        {"adapters in the other order", installation, {nic2, nic1}},
        {"no adapter", installation, {}},
        {"no installation identity", std::nullopt, {nic1}},
    };
    std::vector<std::wstring> ids;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // No stored identifier is given, so every case goes through the computation.
        MachineIdentity identity(facts(std::nullopt, L"BUILDHOST", c.installation, c.adapters));
        const std::wstring id = identity.machineId();
        EXPECT_EQ(pythonMachineId("BUILDHOST", c.installation, c.adapters), id);
        // 40 hex digits are the 20 bytes of a SHA-1 digest.
        EXPECT_EQ(40u, id.size());
        ids.push_back(id);
    }
    // The first two cases differ only in adapter order, so different ids show the addresses are
    // hashed in the order given, not sorted.
    EXPECT_NE(ids[0], ids[1]);
}

TEST(MachineIdentity, AStoredIdentifierWinsUnlessEmpty) {
    // Bytes 0xA0 to 0xB3: with i = 19 the last is 0xB3, hence the expected string ending in "b3".
    ByteString stored(20);
    for (size_t i = 0; i < stored.size(); ++i)
        stored[i] = static_cast<uint8_t>(0xA0 + i);
    MachineIdentity withStored(facts(stored, L"BUILDHOST", installation, {nic1}));
    EXPECT_EQ(std::wstring(L"a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3"), withStored.machineId());

    // An empty stored identifier counts as none, so the identifier is computed from the other
    // facts.
    MachineIdentity withEmpty(facts(ByteString{}, L"BUILDHOST", installation, {nic1}));
    EXPECT_EQ(pythonMachineId("BUILDHOST", installation, {nic1}), withEmpty.machineId());
}

// Many threads ask at once; each source is asked once, and all get one answer.
TEST(MachineIdentity, FirstUseFromSeveralThreadsComputesOnce) {
    std::atomic<int> adapterReads{0};
    MachineFacts f = facts(std::nullopt, L"BUILDHOST", installation, {nic1});
    // Replaces the adapter source with one that counts its calls; it captures the counter by
    // reference, so the counter must outlive the identity.
    f.adapterAddresses = [&] {
        ++adapterReads;
        return std::vector<ByteString>{nic1};
    };
    MachineIdentity identity(f);
    std::vector<std::wstring> results(8);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < results.size(); ++i)
        threads.emplace_back([&, i] { results[i] = identity.machineId(); });
    for (auto& thread : threads)
        thread.join();
    // One read across eight concurrent first calls shows the computation ran once.
    EXPECT_EQ(1, adapterReads.load());
    for (const auto& result : results)
        EXPECT_EQ(results[0], result);
}

// The running system's facts, read by Python on its own: the host name, /etc/machine-id and the hardware
// addresses of the interfaces other than loopback, in interface-index order.
TEST(MachineIdentity, ProcessIdentifierOverTheRunningSystem) {
    TestPeers::TempDir dir("machine-id");
    TestSupport::ScopedEnvironment env;
    // Points the library's machine settings at an empty folder of this test's own.
    env.set("ULVO_MACHINE_SETTINGS", dir.file("machine"));
    // The name is the host name's first label, cut to 15 characters and upper-cased;
    // /etc/machine-id counts only as exactly 32 hex digits and otherwise as no bytes; interfaces
    // are skipped by type or when their address length is zero, and tuples sort by index first.
    const std::string script =
        "import hashlib, os, socket\n"
        "name = socket.gethostname().split('.')[0][:15].upper()\n"
        "try:\n"
        "    mid = open('/etc/machine-id').read().strip()\n"
        "    mid = bytes.fromhex(mid) if len(mid) == 32 else b''\n"
        "except OSError:\n"
        "    mid = b''\n"
        "nics = []\n"
        "for n in os.listdir('/sys/class/net'):\n"
        "    base = '/sys/class/net/' + n + '/'\n"
        "    if open(base + 'type').read().strip() == '772': continue\n"
        "    if int(open(base + 'addr_len').read()) == 0: continue\n"
        "    nics.append((int(open(base + 'ifindex').read()), bytes.fromhex(open(base + 'address').read().strip().replace(':', ''))))\n"
        "a = hashlib.sha1(b''.join(addr for _, addr in sorted(nics))).digest()\n"
        "print(hashlib.sha1(name.encode() + hashlib.sha1(mid).digest() + a).hexdigest(), end='')\n";
    TestPeers::writeFile(dir.file("id.py"), script);
    std::string output;
    ASSERT_EQ(0, TestPeers::runCommand({"python3", dir.file("id.py")}, &output)) << output;
    EXPECT_EQ(std::wstring(output.begin(), output.end()), GetMachineId());
    // GetDnsHostName and isFloppyDrive are only checked for a plausible answer here.
    EXPECT_FALSE(GetDnsHostName().empty());
    EXPECT_FALSE(isFloppyDrive(L"/"));
}
