#pragma once

namespace Quarnel {

// Loads OpenSSL's "default" provider and, beside it, the "legacy" one that holds Blowfish. Loading one
// provider by hand stops OpenSSL from loading the default on its own, hence both. Runs once per process;
// throws std::runtime_error naming the provider that could not be loaded.
void loadOpenSSLProviders();

}  // namespace Quarnel
