#include "quarnel/openssl_providers.h"

#include <openssl/err.h>
#include <openssl/provider.h>

#include <stdexcept>
#include <string>

#include "quarnel/exception.h"

namespace Quarnel {

namespace {

OSSL_PROVIDER* load(const char* name) {
    if (OSSL_PROVIDER* provider = OSSL_PROVIDER_load(nullptr, name)) return provider;
    char reason[256] = "";
    ERR_error_string_n(ERR_get_error(), reason, sizeof reason);
    ERR_clear_error();
    QUARNEL_THROW(std::runtime_error(std::string("OpenSSL provider \"") + name + "\" not loaded: " + reason));
}

// Holds the providers until exit. Made after OpenSSL initialised itself, so it is released before
// OpenSSL's own clean-up runs; a cipher still in use keeps its provider alive by its own reference.
struct Providers {
    OSSL_PROVIDER* defaultProvider = load("default");
    OSSL_PROVIDER* legacyProvider = load("legacy");
    ~Providers() {
        OSSL_PROVIDER_unload(legacyProvider);
        OSSL_PROVIDER_unload(defaultProvider);
    }
};

}  // namespace

void loadOpenSSLProviders() {
    // A failed attempt throws out of the initialisation, so a later call tries again.
    static Providers providers;
}

}  // namespace Quarnel
