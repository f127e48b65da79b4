#pragma once
// Digest access authentication (RFC 2617, with the SHA-256 algorithms of RFC 7616): the Authorization or
// Proxy-Authorization value that answers one Digest challenge. Stateless: every answer has a client nonce
// of its own, random, so its nonce count is always 1.

#include <string>

#include "quarnel/http/http.h"
#include "quarnel/uri.h"

namespace Quarnel {
namespace HTTP {
namespace DigestAuth {

// A challenge parameter that cannot be answered; the message is the parameter's value.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
class InvalidParamsException : public virtual InvalidMessageHeaderException {
public:
    explicit InvalidParamsException(std::string value) : m_value(std::move(value)) {}
    const char* what() const noexcept override { return m_value.c_str(); }

private:
    std::string m_value;
};
// The qop list offers no "auth".
class InvalidQopException : public InvalidParamsException {
public:
    explicit InvalidQopException(std::string qop) : InvalidParamsException(std::move(qop)) {}
};
// An algorithm other than "MD5", "MD5-sess", "SHA-256" and "SHA-256-sess" (names compared exactly).
class InvalidAlgorithmException : public InvalidParamsException {
public:
    explicit InvalidAlgorithmException(std::string algorithm) : InvalidParamsException(std::move(algorithm)) {}
};
#pragma GCC diagnostic pop

// Replaces the authorization with the answer to the challenge. uri is the request target as it goes on
// the request line (the origin form on a direct connection, the absolute form through a proxy), since
// the server checks the answer against that text. Throws BadMessageHeaderException for a qop that is
// no token list, InvalidQopException, InvalidAlgorithmException; the authorization is then untouched.
void authorize(const AuthParams& challenge, AuthParams& authorization, const URI& uri, const std::string& method,
               const std::string& username, const std::string& password);

// The same with the client nonce given, so that published examples can be checked.
void authorize(const AuthParams& challenge, AuthParams& authorization, const URI& uri, const std::string& method,
               const std::string& username, const std::string& password, const std::string& clientNonce);

}  // namespace DigestAuth
}  // namespace HTTP
}  // namespace Quarnel
