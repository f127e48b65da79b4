/*
 * Builds an identifier for this machine from facts about the running system and caches it for the
 * process. MachineFacts holds one function per fact, and MachineFacts::system() binds them to
 * uname, /etc/machine-id, getifaddrs and the stored identifier reader. MachineIdentity keeps each
 * result once it is non-empty, all under one mutex. The installation id and the adapter addresses
 * are hashed separately, and the identifier hashes the name plus both raw digests unless a stored
 * identifier exists. Four of the free functions share one process-wide MachineIdentity.
 */
#include "libtarsel/machine_identity.h"
#include "libtarsel/loggers.h"
#include "libtarsel/string_utils.h"
#include "libtarsel/volume_table.h"

#include "quarnel/string.h"

#include <algorithm>
#include <cctype>
#include <fstream>

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/utsname.h>

namespace {

constexpr size_t netbiosNameLength = 15;

// The node name is cut at its first dot, so "alpha.lan" gives "alpha". A name without a dot comes
// back whole, and a failing uname gives an empty string.
std::string hostName() {
    struct utsname names;
    if (uname(&names) != 0)
        return {};
    const std::string node = names.nodename;
    return node.substr(0, node.find('.'));
}

// Collects whatever the callback appends into one string and returns its SHA-1 as raw bytes, which
// hexOf then turns into text.
std::string digestOf(const std::function<void(std::string&)>& feed) {
    std::string input;
    feed(input);
    return Quarnel::sha1Digest(input);
}

std::wstring hexOf(const std::string& bytes) {
    return Tarsel::BytesToHex(bytes.data(), bytes.size());
}

// Turns a digest's hex text back into its 20 raw bytes; machineId hashes these bytes, not the hex
// text.
std::string digestBytes(const std::wstring& hex) {
    uint8_t digest[20] = {};
    Tarsel::HexToDigest(hex, digest);
    return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

// Reads only the first whitespace-separated token. Anything but exactly 32 hex digits gives
// nullopt, and 32 digits give 16 bytes, the pair "a7" becoming 167.
std::optional<ByteString> systemInstallationId() {
    std::ifstream in("/etc/machine-id");
    std::string hex;
    if (!(in >> hex) || hex.size() != 32)
        return std::nullopt;
    ByteString bytes;
    for (size_t i = 0; i < hex.size(); i += 2) {
        const std::string pair = hex.substr(i, 2);
        if (!std::isxdigit(static_cast<unsigned char>(pair[0])) || !std::isxdigit(static_cast<unsigned char>(pair[1])))
            return std::nullopt;
        bytes.push_back(static_cast<uint8_t>(std::stoul(pair, nullptr, 16)));
    }
    return bytes;
}

// Keeps link-layer (AF_PACKET) entries that are not loopback and carry a hardware address, in the
// order getifaddrs lists them. A failing getifaddrs gives an empty list.
std::vector<ByteString> systemAdapterAddresses() {
    std::vector<ByteString> addresses;
    struct ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return addresses;
    for (struct ifaddrs* entry = list; entry; entry = entry->ifa_next) {
        if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_PACKET || (entry->ifa_flags & IFF_LOOPBACK))
            continue;
        const auto* link = reinterpret_cast<const sockaddr_ll*>(entry->ifa_addr);
        if (link->sll_halen > 0)
            addresses.emplace_back(link->sll_addr, link->sll_addr + link->sll_halen);
    }
    freeifaddrs(list);
    return addresses;
}

// Built from the live system on first use; a function-local static is initialized once, even when
// first callers race.
MachineIdentity& processIdentity() {
    static MachineIdentity identity(MachineFacts::system());
    return identity;
}

}  // namespace

MachineFacts MachineFacts::system() {
    MachineFacts facts;
    facts.storedId = ReadStoredMachineId;
    facts.computerName = [] {
        std::string name = hostName().substr(0, netbiosNameLength);
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::toupper(c); });
        return Quarnel::toUtf16(name);
    };
    facts.installationId = systemInstallationId;
    facts.adapterAddresses = systemAdapterAddresses;
    return facts;
}

MachineIdentity::MachineIdentity(MachineFacts facts) : m_facts(std::move(facts)) {}

std::wstring MachineIdentity::computerName() {
    std::lock_guard<std::mutex> guard(m_lock);
    // An empty name is not cached, so the next call reads it again and logs again if it still
    // fails.
    if (m_computerName.empty()) {
        m_computerName = m_facts.computerName();
        if (m_computerName.empty())
            QUARNEL_LOG_ERROR(Tarsel::g_libraryLog) << "Failed to read computer name";
    }
    return m_computerName;
}

std::wstring MachineIdentity::installationDigest() {
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_installationDigest.empty())
        m_installationDigest = hexOf(digestOf([&](std::string& input) {
            if (const auto id = m_facts.installationId())
                input.assign(id->begin(), id->end());
        }));
    return m_installationDigest;
}

std::wstring MachineIdentity::adapterAddressDigest() {
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_adapterDigest.empty())
        m_adapterDigest = hexOf(digestOf([&](std::string& input) {
            // Addresses are joined with no separators, so their order changes the digest.
            for (const ByteString& address : m_facts.adapterAddresses())
                input.append(address.begin(), address.end());
        }));
    return m_adapterDigest;
}

std::wstring MachineIdentity::machineId() {
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (!m_machineId.empty())
            return m_machineId;
        // A stored identifier wins; if its hex text comes out empty, the code falls through to
        // computing one.
        if (const auto stored = m_facts.storedId()) {
            m_machineId = Tarsel::BytesToHex(stored->data(), stored->size());
            if (!m_machineId.empty())
                return m_machineId;
        }
    }
    // The hashed input is the UTF-8 name followed by two 20-byte digests, so a 6-byte name gives
    // 46 bytes.
    const std::string input = Quarnel::toUtf8(computerName()) + digestBytes(installationDigest()) +
                              digestBytes(adapterAddressDigest());
    const std::wstring computed = hexOf(Quarnel::sha1Digest(input));
    std::lock_guard<std::mutex> guard(m_lock);
    // Another thread may have set the identifier while the lock was free; the first one stored is
    // kept and returned to everyone.
    if (m_machineId.empty())
        m_machineId = computed;
    return m_machineId;
}

std::wstring GetMachineId() {
    return processIdentity().machineId();
}

std::wstring GetComputerNameCached() {
    return processIdentity().computerName();
}

std::wstring GetAccountDomainSidDigest() {
    return processIdentity().installationDigest();
}

std::wstring GetAdapterAddressDigest() {
    return processIdentity().adapterAddressDigest();
}

std::wstring GetDnsHostName() {
    return Quarnel::toUtf16(hostName());
}

bool isFloppyDrive(const std::wstring& mountPath) {
    std::string path = Quarnel::toUtf8(mountPath);
    // A trailing slash is dropped so "/mnt/fd/" matches the target "/mnt/fd", while "/" stays as
    // it is.
    if (path.size() > 1 && path.back() == '/')
        path.pop_back();
    // The first mount whose target equals the path decides: a device starting with "/dev/fd", such
    // as "/dev/fd0", counts as a floppy. No match gives false.
    for (const MountEntry& mount : readMountTable(systemMountTable))
        if (mount.target == path)
            return mount.device.compare(0, 7, "/dev/fd") == 0;
    return false;
}
