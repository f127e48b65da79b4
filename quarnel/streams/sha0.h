#pragma once
// SHA-0, the Secure Hash Algorithm as first published (FIPS 180, 1993). Storage object identifiers are
// SHA-0 digests, and current OpenSSL no longer offers it, so it lives here. The context has the layout
// and size (96 bytes) of OpenSSL's SHA context, so a saved running state looks the same.

#include <cstddef>
#include <cstdint>

namespace Quarnel {

struct Sha0Context {
    uint32_t h[5];
    uint32_t lengthLow;   // message length in bits, low word
    uint32_t lengthHigh;  // message length in bits, high word
    uint32_t block[16];   // the partial block, as bytes
    uint32_t blockUsed;   // bytes held in block
};
static_assert(sizeof(Sha0Context) == 96);

constexpr size_t SHA0_DIGEST_LENGTH = 20;

void sha0Init(Sha0Context &ctx);
void sha0Update(Sha0Context &ctx, const void *data, size_t len);
// Writes the 20-byte digest and leaves the context spent; copy it first to go on hashing.
void sha0Final(Sha0Context &ctx, unsigned char *digest);

}  // namespace Quarnel
