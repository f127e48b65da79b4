#pragma once
// Helpers of the client connection tests: a connection to a loopback port, a request without body, and a
// response body read whole.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "quarnel/address.h"
#include "quarnel/http/client.h"
#include "quarnel/iomanager.h"
#include "quarnel/socket.h"
#include "quarnel/streams/socket.h"
#include "tests/quarnel/streams/stream_helpers.h"

namespace ClientTest {

inline Quarnel::HTTP::ClientConnection::ptr connectTo(Quarnel::IOManager& io, uint16_t port) {
    std::vector<Quarnel::Address::ptr> addresses =
        Quarnel::Address::lookup("127.0.0.1:" + std::to_string(port));
    Quarnel::Socket::ptr socket = addresses.at(0)->createSocket(io);
    socket->connect(*addresses[0]);
    return std::make_shared<Quarnel::HTTP::ClientConnection>(std::make_shared<Quarnel::SocketStream>(socket),
                                                             &io);
}

inline Quarnel::HTTP::Request request(const std::string& host, const std::string& path,
                                      const std::string& method) {
    Quarnel::HTTP::Request request;
    request.requestLine.method = method;
    request.requestLine.uri = path;
    request.request.host = host;
    return request;
}

// The body read in pieces of `chunk` bytes.
inline std::string bodyOf(Quarnel::HTTP::ClientRequest& request, size_t chunk) {
    Quarnel::Stream::ptr body = request.responseStream();
    return CodecTest::readAll(*body, chunk);
}

}  // namespace ClientTest
