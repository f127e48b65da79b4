/*
 * Performs the client side of a SOCKS 5 CONNECT on a stream the broker opens to the proxy. It
 * sends a greeting that offers only the no-authentication method. It then sends a CONNECT request
 * carrying the target as an IPv4 or IPv6 address or a host name, and reads a reply whose bound
 * address is discarded. Every read goes through readExactly, so a proxy that closes early gives
 * UnexpectedEofException. Any reply byte the protocol does not allow throws before the stream is
 * returned.
 */
#include "quarnel/socks.h"

#include <netinet/in.h>

#include <algorithm>
#include <stdexcept>
#include <vector>

namespace Quarnel {
namespace SOCKS {

namespace {

constexpr unsigned char kVersion = 5;
constexpr unsigned char kNoAuthentication = 0;
constexpr unsigned char kNoAcceptableMethod = 0xFF;
constexpr unsigned char kConnect = 1;
constexpr unsigned char kIPv4 = 1;
constexpr unsigned char kName = 3;
constexpr unsigned char kIPv6 = 4;

// Stream::write may take only part of the data, so it is called until everything is written.
void writeAll(Stream& stream, const unsigned char* data, size_t length) {
    while (length) {
        size_t written = stream.write(data, length);
        data += written;
        length -= written;
    }
}

// A read of 0 bytes means the proxy closed the stream before the reply was complete.
void readExactly(Stream& stream, unsigned char* data, size_t length) {
    while (length) {
        size_t got = stream.read(data, length);
        if (got == 0) QUARNEL_THROW(UnexpectedEofException());
        data += got;
        length -= got;
    }
}

unsigned char readByte(Stream& stream, unsigned char* work) {
    readExactly(stream, work, 1);
    return work[0];
}

// Appends the address part of the CONNECT request: type, address bytes, port (most significant first).
void appendTarget(std::vector<unsigned char>& request, const IPAddress::ptr& targetIP, const std::string& targetHost,
                  uint16_t targetPort) {
    // With an IP address the port comes from that address and targetPort is ignored.
    uint16_t port = targetPort;
    if (!targetIP) {
        request.push_back(kName);
        request.push_back(static_cast<unsigned char>(targetHost.size()));
        request.insert(request.end(), targetHost.begin(), targetHost.end());
    } else if (targetIP->family() == AF_INET) {
        const auto* sin = reinterpret_cast<const sockaddr_in*>(targetIP->socketAddress());
        const auto* bytes = reinterpret_cast<const unsigned char*>(&sin->sin_addr);
        request.push_back(kIPv4);
        request.insert(request.end(), bytes, bytes + 4);
        port = targetIP->port();
    } else {
        const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(targetIP->socketAddress());
        const auto* bytes = reinterpret_cast<const unsigned char*>(&sin6->sin6_addr);
        request.push_back(kIPv6);
        request.insert(request.end(), bytes, bytes + 16);
        port = targetIP->port();
    }
    // Port in network order: e.g. 1080 = 0x0438 gives the bytes 0x04 then 0x38.
    request.push_back(static_cast<unsigned char>(port >> 8));
    request.push_back(static_cast<unsigned char>(port & 0xFF));
}

}  // namespace

Stream::ptr tunnel(const HTTP::StreamBroker::ptr& streamBroker, const URI& proxy, const IPAddress::ptr& targetIP,
                   const std::string& targetHost, uint16_t targetPort) {
    // A name's length travels in one byte; refuse what cannot be sent before connecting at all.
    if (!targetIP && (targetHost.empty() || targetHost.size() > 255))
        throw std::invalid_argument("SOCKS target host name must be 1 to 255 bytes");

    Stream::ptr stream = streamBroker->getStream(proxy);

    // Large enough for the longest request; every reply byte is read into its start.
    std::vector<unsigned char> work(std::max<size_t>(targetHost.size() + 1, 16) + 9, 0);

    // Version 5, one method offered, and that method is 0 (no authentication).
    const unsigned char greeting[] = {kVersion, 1, kNoAuthentication};
    writeAll(*stream, greeting, sizeof(greeting));
    if (readByte(*stream, work.data()) != kVersion) QUARNEL_THROW(ProtocolViolationException());
    const unsigned char method = readByte(*stream, work.data());
    if (method == kNoAcceptableMethod) QUARNEL_THROW(NoAcceptableAuthenticationMethodException());
    if (method != kNoAuthentication) QUARNEL_THROW(ProtocolViolationException());

    // Version, CONNECT command and the reserved byte, which is always 0.
    std::vector<unsigned char> request = {kVersion, kConnect, 0};
    appendTarget(request, targetIP, targetHost, targetPort);
    writeAll(*stream, request.data(), request.size());

    if (readByte(*stream, work.data()) != kVersion) QUARNEL_THROW(ProtocolViolationException());
    const unsigned char status = readByte(*stream, work.data());
    // Status 0 is success; any other value is a refusal and is reported with its byte.
    if (status != 0) QUARNEL_THROW(InvalidResponseException() << errinfo_reply_byte(status));
    const unsigned char reserved = readByte(*stream, work.data());
    if (reserved != 0) QUARNEL_THROW(InvalidResponseException() << errinfo_reply_byte(reserved));

    // Skip the bound address and port, so that the stream starts at the target's first byte.
    size_t skip;
    switch (readByte(*stream, work.data())) {
        case kIPv4:
            skip = 4 + 2;
            break;
        case kIPv6:
            skip = 16 + 2;
            break;
        case kName:
            // A name comes after its length byte; e.g. a 10-byte name leaves 12 bytes to skip with
            // the port.
            skip = readByte(*stream, work.data()) + 2u;
            break;
        default:
            QUARNEL_THROW(ProtocolViolationException());
    }
    // The discard goes in pieces no larger than the work buffer. Example: an IP target with an
    // empty host name gives a 25-byte buffer, so skipping 202 bytes takes eight reads of 25 and
    // one of 2.
    while (skip) {
        const size_t piece = std::min(skip, work.size());
        readExactly(*stream, work.data(), piece);
        skip -= piece;
    }
    return stream;
}

}  // namespace SOCKS
}  // namespace Quarnel
