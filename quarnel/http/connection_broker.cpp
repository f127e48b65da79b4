#include "quarnel/http/broker.h"

#include "quarnel/streams/buffered.h"
#include "quarnel/streams/ssl.h"
#include "quarnel/streams/timeout.h"

namespace Quarnel {
namespace HTTP {

void ConnectionBroker::secureStream(const URI& uri, Stream::ptr& stream) {
    if (!uri.schemeDefined || uri.scheme() != "https") return;
    const std::string host = uri.authority.host();
    // The TLS time-outs cover the handshake and the certificate checks only; the stream goes afterwards.
    std::shared_ptr<TimeoutStream> handshakeTimeout;
    if (timerManager) {
        handshakeTimeout = std::make_shared<TimeoutStream>(stream, *timerManager);
        handshakeTimeout->setReadTimeout(tlsReadTimeout);
        handshakeTimeout->setWriteTimeout(tlsWriteTimeout);
    }
    auto records = std::make_shared<BufferedStream>(handshakeTimeout ? Stream::ptr(handshakeTimeout) : stream);
    records->setPartialReads(true);
    auto tls = std::make_shared<SSLStream>(records, true, true, tlsContext);
    // The stream logs the warning when verification is switched off.
    if (!verifyPeerCertificate) tls->setVerifyPeer(false);
    if (verifyHostName) tls->serverNameIndication(host);
    tls->connect();
    if (verifyPeerCertificate) tls->verifyPeerCertificate();
    if (verifyHostName) tls->verifyPeerCertificate(host);
    if (handshakeTimeout) records->setParent(handshakeTimeout->parent());

    // Writes leave in whole 16 KiB pieces while a piece is full, so TLS records stay large.
    auto outer = std::make_shared<BufferedStream>(tls);
    outer->setBufferSize(16384);
    outer->setPartialReads(true);
    outer->setFlushMultiplesOfBuffer(true);
    stream = outer;
}

}  // namespace HTTP
}  // namespace Quarnel
