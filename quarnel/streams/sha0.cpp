/*
 * Hashes in 64-byte blocks. sha0Update buffers input until a block is full, feeds whole blocks
 * straight to compress and keeps the bit length in two 32-bit words. sha0Final pads the last block
 * with 0x80, zeros and the big-endian bit length, then writes the five state words big-endian.
 * Calls go init, any number of updates, then final.
 */
#include "quarnel/streams/sha0.h"

#include <algorithm>
#include <cstring>

namespace Quarnel {

namespace {

// Called only with 5 and 30, so neither shift is by 32.
inline uint32_t rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

inline uint32_t loadBigEndian(const unsigned char *p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

// One 64-byte block. The message schedule has no rotation: that is the whole difference from SHA-1.
void compress(uint32_t h[5], const unsigned char *block) {
    uint32_t w[80];
    for (int t = 0; t < 16; ++t)
        w[t] = loadBigEndian(block + 4 * t);
    // Expands the 16 input words to 80.
    for (int t = 16; t < 80; ++t)
        w[t] = w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16];

    uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
    // Eighty rounds in four groups of 20, each group with its own mixing function and constant.
    for (int t = 0; t < 80; ++t) {
        uint32_t f, k;
        if (t < 20) {
            f = (b & c) | (~b & d);
            k = 0x5A827999;
        } else if (t < 40) {
            f = b ^ c ^ d;
            k = 0x6ED9EBA1;
        } else if (t < 60) {
            f = (b & c) | (b & d) | (c & d);
            k = 0x8F1BBCDC;
        } else {
            f = b ^ c ^ d;
            k = 0xCA62C1D6;
        }
        uint32_t temp = rotl(a, 5) + f + e + w[t] + k;
        e = d;
        d = c;
        c = rotl(b, 30);
        b = a;
        a = temp;
    }
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
    h[4] += e;
}

}  // namespace

void sha0Init(Sha0Context &ctx) {
    std::memset(&ctx, 0, sizeof(ctx));
    ctx.h[0] = 0x67452301;
    ctx.h[1] = 0xEFCDAB89;
    ctx.h[2] = 0x98BADCFE;
    ctx.h[3] = 0x10325476;
    ctx.h[4] = 0xC3D2E1F0;
}

void sha0Update(Sha0Context &ctx, const void *data, size_t len) {
    const unsigned char *p = static_cast<const unsigned char *>(data);
    unsigned char *block = reinterpret_cast<unsigned char *>(ctx.block);
    // The 64-bit bit count wraps modulo 2^64.
    uint64_t bits = (uint64_t(ctx.lengthHigh) << 32 | ctx.lengthLow) + uint64_t(len) * 8;
    ctx.lengthLow = uint32_t(bits);
    ctx.lengthHigh = uint32_t(bits >> 32);

    // Example: with 60 bytes held and len 10, 4 bytes complete the block and it is compressed; the
    // other 6 become the new partial block.
    if (ctx.blockUsed) {
        size_t n = std::min<size_t>(64 - ctx.blockUsed, len);
        std::memcpy(block + ctx.blockUsed, p, n);
        ctx.blockUsed += uint32_t(n);
        p += n;
        len -= n;
        if (ctx.blockUsed < 64)
            return;
        compress(ctx.h, block);
        ctx.blockUsed = 0;
    }
    // Whole blocks are hashed straight from the input without a copy.
    for (; len >= 64; p += 64, len -= 64)
        compress(ctx.h, p);
    std::memcpy(block, p, len);
    ctx.blockUsed = uint32_t(len);
}

void sha0Final(Sha0Context &ctx, unsigned char *digest) {
    unsigned char *block = reinterpret_cast<unsigned char *>(ctx.block);
    uint64_t bits = uint64_t(ctx.lengthHigh) << 32 | ctx.lengthLow;
    block[ctx.blockUsed++] = 0x80;
    // The 8-byte length needs bytes 56-63. With 56 bytes held the 0x80 makes 57, so this block is
    // zeroed and compressed and a fresh one carries the length. With 55 held it fits.
    if (ctx.blockUsed > 56) {
        std::memset(block + ctx.blockUsed, 0, 64 - ctx.blockUsed);
        compress(ctx.h, block);
        ctx.blockUsed = 0;
    }
    std::memset(block + ctx.blockUsed, 0, 56 - ctx.blockUsed);
    for (int i = 0; i < 8; ++i)
        block[56 + i] = uint8_t(bits >> (56 - 8 * i));
    compress(ctx.h, block);
    for (int i = 0; i < 5; ++i) {
        digest[4 * i] = uint8_t(ctx.h[i] >> 24);
        digest[4 * i + 1] = uint8_t(ctx.h[i] >> 16);
        digest[4 * i + 2] = uint8_t(ctx.h[i] >> 8);
        digest[4 * i + 3] = uint8_t(ctx.h[i]);
    }
    // Zeroing clears the chaining state and the partial input from the context.
    std::memset(&ctx, 0, sizeof(ctx));
}

}  // namespace Quarnel
