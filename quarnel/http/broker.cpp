/*
 * Shared pieces of the broker chain: parent lookup for request and stream filters, each holding
 * either a strong or a weak parent, plus user-info stripping and a fixed Basic credentials
 * callback.
 */
#include "quarnel/http/broker.h"

#include <stdexcept>

namespace Quarnel {
namespace HTTP {

RequestBroker::ptr RequestBrokerFilter::parent() const {
    if (m_parent) return m_parent;
    RequestBroker::ptr parent = m_weakParent.lock();
    if (!parent) throw std::logic_error("request broker filter without a parent");
    return parent;
}

StreamBroker::ptr StreamBrokerFilter::parent() const {
    if (m_parent) return m_parent;
    StreamBroker::ptr parent = m_weakParent.lock();
    if (!parent) throw std::logic_error("stream broker filter without a parent");
    return parent;
}

// Each setter clears the other form, so parent() never prefers an old strong pointer over a newly
// set weak one.
void StreamBrokerFilter::parent(StreamBroker::ptr parent) {
    m_parent = std::move(parent);
    m_weakParent.reset();
}

void StreamBrokerFilter::parent(std::weak_ptr<StreamBroker> parent) {
    m_parent.reset();
    m_weakParent = std::move(parent);
}

void StreamBrokerFilter::cancelPending() {
    // Unlike parent(), a missing or expired parent is not an error here: nothing is cancelled.
    if (StreamBroker::ptr parent = m_parent ? m_parent : m_weakParent.lock()) parent->cancelPending();
}

URI::Authority withoutUserinfo(const URI::Authority& authority) {
    URI::Authority result;
    if (authority.hostDefined) result.host(authority.host());
    result.port = authority.port;
    result.portDefined = authority.portDefined;
    return result;
}

CredentialsCallback fixedBasicCredentials(std::string user, std::string password) {
    return [user = std::move(user), password = std::move(password)](
               const URI&, std::shared_ptr<ClientRequest>, std::string& scheme, std::string&,
               std::string& userOut, std::string& passwordOut, size_t attempts) {
        // Only the first challenge gets the stored pair; realm is left untouched.
        if (attempts != 0) return false;
        scheme = "Basic";
        userOut = user;
        passwordOut = password;
        return true;
    };
}

}  // namespace HTTP
}  // namespace Quarnel
