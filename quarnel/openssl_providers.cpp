#include "quarnel/openssl_providers.h"

#include <openssl/err.h>
#include <openssl/provider.h>

#include <mutex>
#include <stdexcept>
#include <string>

#include "quarnel/exception.h"

namespace Quarnel {

namespace {

void load(const char* name) {
    if (OSSL_PROVIDER_load(nullptr, name)) return;
    char reason[256] = "";
    ERR_error_string_n(ERR_get_error(), reason, sizeof reason);
    ERR_clear_error();
    QUARNEL_THROW(std::runtime_error(std::string("OpenSSL provider \"") + name + "\" not loaded: " + reason));
}

}  // namespace

void loadOpenSSLProviders() {
    static std::once_flag once;
    // A failed attempt leaves the flag unset, so a later call tries again.
    std::call_once(once, [] {
        load("default");
        load("legacy");
    });
}

}  // namespace Quarnel
