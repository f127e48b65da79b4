/*
 * Resolves text into socket addresses and derives related addresses from them. lookup splits the
 * text with Detail::splitLookupText and passes the node and optional service to GetAddrInfoW. It
 * turns each result into an object through create, which picks IPv4Address, IPv6Address or
 * UnknownAddress by the family field and copies the bytes. The broadcast, network and mask methods
 * edit a copy of the object's own sockaddr and pass it back through create, so each derived
 * address is a new object and the original stays unchanged. throwGaiException maps a resolver
 * failure to an exception type by its code.
 */
#include "quarnel/address.h"

#include <arpa/inet.h>

#include <boost/algorithm/string/predicate.hpp>
#include <cstring>
#include <ostream>

#include "quarnel/log.h"
#include "quarnel/runtime_linking.h"
#include "quarnel/socket.h"
#include "quarnel/string.h"

namespace Quarnel {

// This logger is shared by the file; lookup uses it to record a resolver failure before throwing.
static Logger::ptr g_log = Logger::lookup("quarnel:socket");

void throwGaiException(int error) {
    // Every branch throws, so control never leaves the switch, in keeping with the [[noreturn]]
    // declaration.
    switch (error) {
        case WSAHOST_NOT_FOUND:
            QUARNEL_THROW(HostNotFoundException() << errinfo_lasterror(error)
                                                  << boost::errinfo_api_function("getaddrinfo"));
        case WSATRY_AGAIN:
            QUARNEL_THROW(TemporaryNameServerFailureException() << errinfo_lasterror(error)
                                                                << boost::errinfo_api_function("getaddrinfo"));
        case WSANO_RECOVERY:
            QUARNEL_THROW(PermanentNameServerFailureException() << errinfo_lasterror(error)
                                                                << boost::errinfo_api_function("getaddrinfo"));
        case WSANO_DATA:
            QUARNEL_THROW(NoNameServerDataException() << errinfo_lasterror(error)
                                                      << boost::errinfo_api_function("getaddrinfo"));
        case WSAEAFNOSUPPORT:
            QUARNEL_THROW(OperationNotSupportedException() << errinfo_lasterror(error)
                                                           << boost::errinfo_api_function("getaddrinfo"));
        default:
            QUARNEL_THROW(NameLookupException() << errinfo_lasterror(error)
                                                << boost::errinfo_api_function("getaddrinfo"));
    }
}

namespace Detail {

// Examples: "[::1]:80" gives node "::1" and service "80"; "host:80" gives "host" and "80";
// "fe80::1" has two colons, so it stays whole as the node with no service; "host" is node only.
void splitLookupText(const std::string& text, std::string& node, std::string& service, bool& hasService) {
    node.clear();
    service.clear();
    hasService = false;
    if (!text.empty() && text[0] == '[') {
        size_t close = text.find(']', 1);
        if (close != std::string::npos) {
            node = text.substr(1, close - 1);
            if (close + 1 < text.size() && text[close + 1] == ':') {
                service = text.substr(close + 2);
                hasService = true;
            }
            // An empty bracket pair such as "[]:80" is not taken as bracketed; the service is
            // reset and the text goes through the plain-colon rules below.
            if (!node.empty()) return;
            service.clear();
            hasService = false;
        }
    }
    size_t colon = text.find(':');
    if (colon != std::string::npos) {
        // Exactly one colon splits into host and service. With more than one, the text is an
        // unbracketed IPv6 literal and cannot carry a port.
        if (text.find(':', colon + 1) == std::string::npos) {
            node = text.substr(0, colon);
            service = text.substr(colon + 1);
            hasService = true;
        } else {
            node = text;
        }
    }
    if (node.empty()) node = text;
}

}  // namespace Detail

std::vector<Address::ptr> Address::lookup(const std::string& text) {
    std::string node, service;
    bool hasService;
    Detail::splitLookupText(text, node, service, hasService);
    // The comparison ignores case, so "SOCKS" and "Socks" also become port 1080.
    if (hasService && boost::iequals(service, "socks")) service = "1080";
    std::wstring wideNode = toUtf16(node);
    std::wstring wideService = hasService ? toUtf16(service) : std::wstring();

    ADDRINFOW hints;
    // Zeroed hints mean any family and any socket type, so the resolver can list the same address
    // once per socket type it supports.
    memset(&hints, 0, sizeof(hints));
    ADDRINFOW* results = nullptr;
    // With no service, a null pointer is passed rather than an empty string, and the resulting
    // addresses carry port 0.
    int error = GetAddrInfoW(wideNode.c_str(), hasService ? wideService.c_str() : nullptr, &hints, &results);
    if (error) {
        QUARNEL_LOG_ERROR(g_log) << "getaddrinfo(" << text << ", AF_UNSPEC, 0): (" << error << ")";
        throwGaiException(error);
    }
    std::vector<ptr> addresses;
    try {
        for (const ADDRINFOW* p = results; p; p = p->ai_next)
            addresses.push_back(create(p->ai_addr, static_cast<int>(p->ai_addrlen)));
    } catch (...) {
        FreeAddrInfoW(results);
        throw;
    }
    FreeAddrInfoW(results);
    return addresses;
}

Address::ptr Address::create(const sockaddr* address, int length) {
    ptr result;
    switch (address->sa_family) {
        case AF_INET: result = std::make_shared<IPv4Address>(); break;
        case AF_INET6: result = std::make_shared<IPv6Address>(); break;
        default: result = std::make_shared<UnknownAddress>(address->sa_family); break;
    }
    // A negative length copies nothing, and a longer one is cut to the class's size. Bytes left
    // uncopied keep the constructor's zeros and family, so a short input still yields a
    // well-formed address of that family.
    size_t n = std::min<size_t>(length < 0 ? 0 : static_cast<size_t>(length),
                                static_cast<size_t>(result->socketAddressLength()));
    memcpy(result->socketAddress(), address, n);
    return result;
}

std::shared_ptr<Socket> Address::createSocket() const {
    return std::make_shared<Socket>(family(), SOCK_STREAM, 0);
}

std::shared_ptr<Socket> Address::createSocket(IOManager& ioManager) const {
    return std::make_shared<Socket>(ioManager, family(), SOCK_STREAM, 0);
}

std::ostream& Address::print(std::ostream& os) const {
    return os << "(Unknown addr " << family() << ")";
}

std::ostream& operator<<(std::ostream& os, const Address& address) { return address.print(os); }

void IPAddress::setPort(uint16_t port) {
    uint16_t network = htons(port);
    // Port 443 is stored as the bytes 0x01 0xBB at offset 2, where both sockaddr_in and
    // sockaddr_in6 keep their port.
    memcpy(reinterpret_cast<unsigned char*>(socketAddress()) + 2, &network, sizeof(network));
}

uint16_t IPAddress::port() const {
    uint16_t network;
    memcpy(&network, reinterpret_cast<const unsigned char*>(socketAddress()) + 2, sizeof(network));
    return ntohs(network);
}

namespace {

uint32_t ipv4Mask(unsigned int prefixLength) {
    // A prefix of 0 is handled apart because shifting 1u by 32 is undefined. Example: a prefix of
    // 24 gives ~((1 << 8) - 1) = 0xFFFFFF00.
    if (prefixLength == 0) return 0;
    if (prefixLength >= 32) return 0xFFFFFFFFu;
    return ~((1u << (32 - prefixLength)) - 1);
}

// A copy of the address with the bytes after the prefix set (broadcast) or cleared (network).
void applyIPv6Prefix(unsigned char* bytes, unsigned int prefixLength, bool set) {
    // A prefix of 128 or more leaves no host bits, so the address is returned unchanged.
    if (prefixLength >= 128) return;
    unsigned int index = prefixLength / 8;
    // Example: a prefix of 60 gives index 7 and low = (1 << 4) - 1 = 0x0F. The low four bits of
    // byte 7 and all of bytes 8 to 15 are then set or cleared.
    unsigned char low = static_cast<unsigned char>((1u << (8 - prefixLength % 8)) - 1);
    bytes[index] = set ? (bytes[index] | low) : (bytes[index] & ~low);
    for (unsigned int i = index + 1; i < 16; ++i) bytes[i] = set ? 0xFF : 0x00;
}

}  // namespace

IPv4Address::IPv4Address() {
    memset(&m_sin, 0, sizeof(m_sin));
    m_sin.sin_family = AF_INET;
}

std::ostream& IPv4Address::print(std::ostream& os) const {
    // sin_addr is in network order, so byte 0 is the first number printed.
    const unsigned char* b = reinterpret_cast<const unsigned char*>(&m_sin.sin_addr);
    return os << static_cast<int>(b[0]) << '.' << static_cast<int>(b[1]) << '.' << static_cast<int>(b[2]) << '.'
              << static_cast<int>(b[3]) << ':' << ntohs(m_sin.sin_port);
}

IPAddress::ptr IPv4Address::broadcastAddress(unsigned int prefixLength) const {
    sockaddr_in copy = m_sin;
    copy.sin_addr.s_addr |= htonl(~ipv4Mask(prefixLength));
    // The cast holds because create builds an IPv4Address for an AF_INET sockaddr.
    return std::static_pointer_cast<IPAddress>(create(reinterpret_cast<sockaddr*>(&copy), sizeof(copy)));
}

IPAddress::ptr IPv4Address::networkAddress(unsigned int prefixLength) const {
    sockaddr_in copy = m_sin;
    copy.sin_addr.s_addr &= htonl(ipv4Mask(prefixLength));
    return std::static_pointer_cast<IPAddress>(create(reinterpret_cast<sockaddr*>(&copy), sizeof(copy)));
}

IPAddress::ptr IPv4Address::subnetMask(unsigned int prefixLength) const {
    sockaddr_in mask;
    memset(&mask, 0, sizeof(mask));
    mask.sin_family = AF_INET;
    // A mask is built fresh, so its port is 0, unlike the broadcast and network addresses.
    mask.sin_addr.s_addr = htonl(ipv4Mask(prefixLength));
    return std::static_pointer_cast<IPAddress>(create(reinterpret_cast<sockaddr*>(&mask), sizeof(mask)));
}

IPv6Address::IPv6Address() {
    memset(&m_sin, 0, sizeof(m_sin));
    m_sin.sin6_family = AF_INET6;
}

std::ostream& IPv6Address::print(std::ostream& os) const {
    const unsigned char* b = m_sin.sin6_addr.s6_addr;
    // The stream's flags are saved and restored so that the switch to hex does not leak into the
    // caller's later output.
    std::ios_base::fmtflags flags = os.flags();
    os << '[' << std::hex;
    bool inZeros = false, zerosDone = false;
    for (int i = 0; i < 8; ++i) {
        unsigned int group = (static_cast<unsigned int>(b[2 * i]) << 8) | b[2 * i + 1];
        // zerosDone lets only the first run of zero groups be compressed; a later zero group
        // prints as "0". Example: groups 2001, db8, 0, 0, 0, 0, 0, 1 print as "2001:db8::1".
        if (!zerosDone && group == 0) {
            inZeros = true;
        } else if (inZeros && group != 0) {
            os << ':';
            inZeros = false;
            zerosDone = true;
        }
        if (!inZeros) {
            if (i != 0) os << ':';
            os << group;
        }
    }
    // A run that lasts to the end prints as a trailing "::", so an all-zero address prints as
    // "[::]".
    if (inZeros) os << "::";
    os << std::dec << "]:" << ntohs(m_sin.sin6_port);
    os.flags(flags);
    return os;
}

IPAddress::ptr IPv6Address::broadcastAddress(unsigned int prefixLength) const {
    sockaddr_in6 copy = m_sin;
    applyIPv6Prefix(copy.sin6_addr.s6_addr, prefixLength, true);
    return std::static_pointer_cast<IPAddress>(create(reinterpret_cast<sockaddr*>(&copy), sizeof(copy)));
}

IPAddress::ptr IPv6Address::networkAddress(unsigned int prefixLength) const {
    sockaddr_in6 copy = m_sin;
    applyIPv6Prefix(copy.sin6_addr.s6_addr, prefixLength, false);
    return std::static_pointer_cast<IPAddress>(create(reinterpret_cast<sockaddr*>(&copy), sizeof(copy)));
}

IPAddress::ptr IPv6Address::subnetMask(unsigned int prefixLength) const {
    sockaddr_in6 mask;
    memset(&mask, 0, sizeof(mask));
    mask.sin6_family = AF_INET6;
    unsigned char* bytes = mask.sin6_addr.s6_addr;
    // Example: a prefix of 65 fills bytes 0 to 7 with 0xFF, and byte 8 gets 0xFF00 >> 1 truncated
    // to 0x80.
    for (unsigned int i = 0; i < prefixLength / 8 && i < 16; ++i) bytes[i] = 0xFF;
    if (prefixLength < 128)
        bytes[prefixLength / 8] = static_cast<unsigned char>(0xFF00u >> (prefixLength % 8));
    return std::static_pointer_cast<IPAddress>(create(reinterpret_cast<sockaddr*>(&mask), sizeof(mask)));
}

UnknownAddress::UnknownAddress(int family) {
    memset(&m_sa, 0, sizeof(m_sa));
    // The whole sockaddr is zeroed first, so only the family is set, and create then copies up to
    // sizeof(sockaddr) bytes over it.
    m_sa.sa_family = static_cast<sa_family_t>(family);
}

}  // namespace Quarnel
