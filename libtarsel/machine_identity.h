#pragma once
// The machine identifier: a SHA-1 over the computer name, a digest of the machine's own installation
// identity and a digest of its network adapters' addresses, unless an identifier is stored as "MachineId"
// under the machine product key. It survives a reinstallation of the library, not a new machine.
//
// On this system the installation identity is the 16 bytes of /etc/machine-id, and the adapters are the
// interfaces with a hardware address other than loopback, in the kernel's interface order.

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

typedef std::vector<uint8_t> ByteString;

// Where the identity's facts come from; the running system's by default.
struct MachineFacts {
    std::function<std::optional<ByteString>()> storedId;
    std::function<std::wstring()> computerName;  // empty when it cannot be read
    std::function<std::optional<ByteString>()> installationId;
    std::function<std::vector<ByteString>()> adapterAddresses;

    static MachineFacts system();
};

// The raw bytes of "MachineId" under the machine product key, whatever its type.
std::optional<ByteString> ReadStoredMachineId();

// The cached values; the first computation is safe when several threads ask at once.
class MachineIdentity {
public:
    explicit MachineIdentity(MachineFacts facts);

    std::wstring machineId();
    std::wstring computerName();
    std::wstring installationDigest();
    std::wstring adapterAddressDigest();

private:
    MachineFacts m_facts;
    std::mutex m_lock;
    std::wstring m_machineId;
    std::wstring m_computerName;
    std::wstring m_installationDigest;
    std::wstring m_adapterDigest;
};

// The process's identity over the running system.
std::wstring GetMachineId();
std::wstring GetComputerNameCached();
std::wstring GetAccountDomainSidDigest();
std::wstring GetAdapterAddressDigest();
// The host's name without its domain; not cached.
std::wstring GetDnsHostName();
// True when the volume mounted at the path is on a floppy drive.
bool isFloppyDrive(const std::wstring& mountPath);
