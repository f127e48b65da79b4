#pragma once
// Socket addresses, one class per family, each holding the system's own sockaddr so that it goes to the
// socket calls unchanged, and name lookup from "host", "host:service" or "[IPv6]:service" texts.
// Addresses are values: shared read-only once made; they change only through setPort.

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "platform/winsock.h"
#include "quarnel/exception.h"

namespace Quarnel {

class IOManager;
class Socket;

// Name-lookup failures; each carries the resolver's code and the API name "getaddrinfo".
struct NameLookupException : virtual SocketException {};
struct HostNotFoundException : virtual NameLookupException {};
struct TemporaryNameServerFailureException : virtual NameLookupException {};
struct PermanentNameServerFailureException : virtual NameLookupException {};
struct NoNameServerDataException : virtual NameLookupException {};

// Throws the exception of a resolver result: 11001 host not found, 11002 temporary failure, 11003
// permanent failure, 11004 no data, 10047 OperationNotSupportedException, any other NameLookupException.
[[noreturn]] void throwGaiException(int error);

class Address {
public:
    typedef std::shared_ptr<Address> ptr;

    virtual ~Address() = default;
    virtual sockaddr* socketAddress() = 0;
    virtual const sockaddr* socketAddress() const = 0;
    virtual int socketAddressLength() const = 0;
    // "(Unknown addr <family>)" unless a family prints otherwise.
    virtual std::ostream& print(std::ostream& os) const;

    int family() const { return socketAddress()->sa_family; }

    // The addresses the resolver gives for the text, in its order. The service "socks" (any case) is port
    // 1080. Blocks the calling thread while the resolver works.
    static std::vector<ptr> lookup(const std::string& text);
    // An address of the class matching the family, holding a copy of (at most its size of) the bytes.
    static ptr create(const sockaddr* address, int length);

    // A new stream socket (protocol 0) of this address's family, blocking or on the I/O manager.
    std::shared_ptr<Socket> createSocket() const;
    std::shared_ptr<Socket> createSocket(IOManager& ioManager) const;
};

std::ostream& operator<<(std::ostream& os, const Address& address);

class IPAddress : public Address {
public:
    typedef std::shared_ptr<IPAddress> ptr;

    virtual ptr broadcastAddress(unsigned int prefixLength) const = 0;
    virtual ptr networkAddress(unsigned int prefixLength) const = 0;
    virtual ptr subnetMask(unsigned int prefixLength) const = 0;
    // Host byte order in and out; both layouts keep the port at byte 2.
    virtual void setPort(uint16_t port);
    virtual uint16_t port() const;
};

class IPv4Address : public IPAddress {
public:
    IPv4Address();
    sockaddr* socketAddress() override { return reinterpret_cast<sockaddr*>(&m_sin); }
    const sockaddr* socketAddress() const override { return reinterpret_cast<const sockaddr*>(&m_sin); }
    int socketAddressLength() const override { return sizeof(sockaddr_in); }
    // "192.0.2.10:443"
    std::ostream& print(std::ostream& os) const override;
    IPAddress::ptr broadcastAddress(unsigned int prefixLength) const override;
    IPAddress::ptr networkAddress(unsigned int prefixLength) const override;
    IPAddress::ptr subnetMask(unsigned int prefixLength) const override;

private:
    sockaddr_in m_sin;
};

class IPv6Address : public IPAddress {
public:
    IPv6Address();
    sockaddr* socketAddress() override { return reinterpret_cast<sockaddr*>(&m_sin); }
    const sockaddr* socketAddress() const override { return reinterpret_cast<const sockaddr*>(&m_sin); }
    int socketAddressLength() const override { return sizeof(sockaddr_in6); }
    // "[2001:db8::1]:443": only the first run of zero groups is written as "::".
    std::ostream& print(std::ostream& os) const override;
    IPAddress::ptr broadcastAddress(unsigned int prefixLength) const override;
    IPAddress::ptr networkAddress(unsigned int prefixLength) const override;
    IPAddress::ptr subnetMask(unsigned int prefixLength) const override;

private:
    sockaddr_in6 m_sin;
};

class UnknownAddress : public Address {
public:
    explicit UnknownAddress(int family);
    sockaddr* socketAddress() override { return &m_sa; }
    const sockaddr* socketAddress() const override { return &m_sa; }
    int socketAddressLength() const override { return sizeof(sockaddr); }

private:
    sockaddr m_sa;
};

namespace Detail {
// How a lookup text splits into node and service; hasService false means no service at all.
void splitLookupText(const std::string& text, std::string& node, std::string& service, bool& hasService);
}  // namespace Detail

}  // namespace Quarnel
