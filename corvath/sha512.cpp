/*
 * Digests the whole string in one EVP_Digest call into a 64-byte buffer; an OpenSSL failure is
 * thrown as OpenSSLException.
 */
#include "corvath/sha512.h"

#include <openssl/evp.h>

#include "quarnel/exception.h"
#include "quarnel/openssl_exception.h"

namespace Corvath {

std::string sha512(const std::string& bytes) {
    unsigned char digest[64];
    if (!EVP_Digest(bytes.data(), bytes.size(), digest, nullptr, EVP_sha512(), nullptr))
        QUARNEL_THROW(Quarnel::OpenSSLException());
    return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

}  // namespace Corvath
