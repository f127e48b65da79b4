/*
 * Computes a Digest answer in one pass. The challenge's parameters are read, qop and algorithm are
 * checked, and the response hash is built from A1 and A2. The authorization is then rewritten with
 * every field the server needs to check it. The overload without a client nonce draws a random one
 * and delegates.
 */
#include "quarnel/http/digest.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <functional>

#include "quarnel/exception.h"
#include "quarnel/http/parser.h"
#include "quarnel/string.h"

namespace Quarnel {
namespace HTTP {
namespace DigestAuth {

namespace {

const std::string nonceCount = "00000001";

std::string parameter(const AuthParams& challenge, const char* name)
{
    auto it = challenge.parameters.find(name);
    // A missing parameter reads as empty. The rest of the code treats that as absent (no qop, no
    // opaque) or, for algorithm, as MD5.
    return it == challenge.parameters.end() ? std::string() : it->second;
}

std::string sha256(const std::string& data)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // EVP_Digest returns 1 on success; for SHA-256 the length becomes 32, which gives 64 hex
    // characters.
    if (EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr) != 1)
        QUARNEL_THROW(Assertion() << errinfo_assertion("EVP_Digest"));
    return hexstringFromData(digest, length);
}

// 128 random bits: a client nonce nobody can foresee, so that a server cannot choose its nonce to attack
// the answer.
std::string freshClientNonce()
{
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1)
        QUARNEL_THROW(Assertion() << errinfo_assertion("RAND_bytes"));
    return hexstringFromData(bytes, sizeof bytes);
}

}  // namespace

void authorize(const AuthParams& challenge, AuthParams& authorization, const URI& uri, const std::string& method,
               const std::string& username, const std::string& password)
{
    authorize(challenge, authorization, uri, method, username, password, freshClientNonce());
}

void authorize(const AuthParams& challenge, AuthParams& authorization, const URI& uri, const std::string& method,
               const std::string& username, const std::string& password, const std::string& clientNonce)
{
    const std::string realm = parameter(challenge, "realm");
    const std::string qop = parameter(challenge, "qop");
    const std::string nonce = parameter(challenge, "nonce");
    const std::string opaque = parameter(challenge, "opaque");
    std::string algorithm = parameter(challenge, "algorithm");
    if (algorithm.empty())
        algorithm = "MD5";

    // qop is a comma list such as "auth,auth-int". Only auth is answered, so a list without it is
    // refused before the authorization is touched.
    if (!qop.empty()) {
        StringSet offered;
        ListParser parser(offered);
        parser.run(qop);
        // The parser must finish without an error and in a final state; otherwise the header
        // counts as malformed.
        if (parser.error() || !parser.final())
            QUARNEL_THROW(BadMessageHeaderException());
        if (offered.count("auth") == 0)
            QUARNEL_THROW(InvalidQopException(qop));
    }

    std::function<std::string(const std::string&)> hash;
    bool session = false;
    if (algorithm == "MD5" || algorithm == "MD5-sess") {
        hash = [](const std::string& data) { return md5(data); };
        session = algorithm == "MD5-sess";
    } else if (algorithm == "SHA-256" || algorithm == "SHA-256-sess") {
        hash = sha256;
        session = algorithm == "SHA-256-sess";
    } else {
        QUARNEL_THROW(InvalidAlgorithmException(algorithm));
    }

    std::string a1 = username + ":" + realm + ":" + password;
    // For the -sess algorithms, A1 becomes H(user:realm:password):nonce:cnonce, so the session key
    // depends on both nonces.
    if (session)
        a1 = hash(a1) + ":" + nonce + ":" + clientNonce;
    const std::string uriText = uri.toString();
    const std::string a2 = method + ":" + uriText;
    // Without qop the answer is H(H(A1):nonce:H(A2)). With qop, nc, cnonce and the fixed qop auth
    // also enter the hash, in that order between nonce and H(A2).
    const std::string response =
        qop.empty() ? hash(hash(a1) + ":" + nonce + ":" + hash(a2))
                    : hash(hash(a1) + ":" + nonce + ":" + nonceCount + ":" + clientNonce + ":auth:" + hash(a2));

    // A fresh map: nothing of an earlier answer (qop, nc, cnonce, opaque) may outlive it.
    authorization.scheme = "Digest";
    // param is cleared too, because operator<< for AuthParams writes it between the scheme and the
    // parameters.
    authorization.param.clear();
    authorization.parameters.clear();
    StringMap& out = authorization.parameters;
    out["username"] = username;
    out["realm"] = realm;
    out["nonce"] = nonce;
    out["uri"] = uriText;
    out["algorithm"] = algorithm;
    if (!qop.empty()) {
        out["qop"] = "auth";
        out["nc"] = nonceCount;
        out["cnonce"] = clientNonce;
    }
    out["response"] = response;
    if (!opaque.empty())
        out["opaque"] = opaque;
}

}  // namespace DigestAuth
}  // namespace HTTP
}  // namespace Quarnel
