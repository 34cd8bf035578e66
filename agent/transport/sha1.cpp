/*
 * sha1: FIPS 180-1 SHA-1 and RFC 2104 HMAC-SHA1. Words are loaded and stored
 * big-endian byte by byte, independent of the host's byte order. Key
 * material is wiped from the stack before returning.
 */
#include "sha1.h"

#include <cstring>

namespace
{

// n must stay between 1 and 31; the callers here use 1, 5 and 30.
inline uint32_t rotl(uint32_t x, int n)
{
    return (x << n) | (x >> (32 - n));
}

void transform(uint32_t state[5], const unsigned char block[64])
{
    uint32_t w[80];
    for (int i = 0; i < 16; i++)
        w[i] = uint32_t(block[4 * i]) << 24 | uint32_t(block[4 * i + 1]) << 16 |
               uint32_t(block[4 * i + 2]) << 8 | uint32_t(block[4 * i + 3]);
    // Each further word mixes four earlier ones, the farthest 16 back, so the first 16 must be
    // loaded before this loop.
    for (int i = 16; i < 80; i++)
        w[i] = rotl(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
    for (int i = 0; i < 80; i++) {
        uint32_t f, k;
        if (i < 20) {
            f = (b & c) | (~b & d);
            k = 0x5a827999;
        } else if (i < 40) {
            f = b ^ c ^ d;
            k = 0x6ed9eba1;
        } else if (i < 60) {
            f = (b & c) | (b & d) | (c & d);
            k = 0x8f1bbcdc;
        } else {
            f = b ^ c ^ d;
            k = 0xca62c1d6;
        }
        // Computed from all five old values before the shifting below overwrites them; it becomes
        // the new a.
        uint32_t t = rotl(a, 5) + f + e + k + w[i];
        e = d;
        d = c;
        c = rotl(b, 30);
        b = a;
        a = t;
    }
    // The block's result is added to the state it started from, modulo 2^32, which chains each
    // block to the ones before it.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
}

} // namespace

void SHA1Init(SHA1Context *ctx)
{
    ctx->state[0] = 0x67452301;
    ctx->state[1] = 0xefcdab89;
    ctx->state[2] = 0x98badcfe;
    ctx->state[3] = 0x10325476;
    ctx->state[4] = 0xc3d2e1f0;
    ctx->count = 0;
}

void SHA1Update(SHA1Context *ctx, const void *data, size_t len)
{
    const unsigned char *in = static_cast<const unsigned char *>(data);
    // Bytes waiting from earlier calls, read before count moves on. Whatever does not fill a block
    // stays in the buffer, so a message may be passed in pieces of any size.
    size_t used = ctx->count % 64;
    ctx->count += len;
    if (used) {
        size_t take = 64 - used < len ? 64 - used : len;
        memcpy(ctx->buffer + used, in, take);
        in += take;
        len -= take;
        if (used + take < 64)
            return;
        transform(ctx->state, ctx->buffer);
    }
    for (; len >= 64; in += 64, len -= 64)
        transform(ctx->state, in);
    if (len)
        memcpy(ctx->buffer, in, len);
}

// Pads with 0x80 and zeroes, appends the bit length, then writes the state out high byte first.
// The context is zeroed afterwards and needs SHA1Init before another use.
int SHA1Final(SHA1Context *ctx, unsigned char digest[SHA1_DIGEST_LEN])
{
    // Saved first, since the padding passed through SHA1Update also raises count.
    uint64_t bits = ctx->count * 8;
    static const unsigned char pad[64] = {0x80};
    size_t used = ctx->count % 64;
    // Fills up to byte 56 of a block, leaving room for the length: 3 waiting bytes take 53, 60
    // take 60 and run into a second block.
    SHA1Update(ctx, pad, used < 56 ? 56 - used : 120 - used);
    unsigned char len[8];
    // High byte first: a 3-byte message has 24 bits, giving seven zero bytes and then 0x18.
    for (int i = 0; i < 8; i++)
        len[i] = static_cast<unsigned char>(bits >> (56 - 8 * i));
    SHA1Update(ctx, len, 8);
    for (int i = 0; i < 5; i++) {
        digest[4 * i] = static_cast<unsigned char>(ctx->state[i] >> 24);
        digest[4 * i + 1] = static_cast<unsigned char>(ctx->state[i] >> 16);
        digest[4 * i + 2] = static_cast<unsigned char>(ctx->state[i] >> 8);
        digest[4 * i + 3] = static_cast<unsigned char>(ctx->state[i]);
    }
    memset(ctx, 0, sizeof(*ctx));
    return SHA1_DIGEST_LEN;
}

// Hashes the message behind the key XORed with 0x36, then that digest behind the key XORed with
// 0x5c. out is written only after msg and key have been read.
int hmac_sha1(const void *msg, size_t msg_len, const void *key, size_t key_len,
              unsigned char out[SHA1_DIGEST_LEN])
{
    unsigned char k[SHA1_BLOCK_LEN] = {0};
    SHA1Context ctx;
    // A key over 64 bytes is replaced by its 20-byte digest; one of exactly 64 is used as it is.
    // The rest of k stays zero.
    if (key_len > SHA1_BLOCK_LEN) {
        SHA1Init(&ctx);
        SHA1Update(&ctx, key, key_len);
        SHA1Final(&ctx, k);
    } else if (key_len) {
        memcpy(k, key, key_len);
    }
    unsigned char pad[SHA1_BLOCK_LEN];
    unsigned char inner[SHA1_DIGEST_LEN];
    for (int i = 0; i < SHA1_BLOCK_LEN; i++)
        pad[i] = k[i] ^ 0x36;
    SHA1Init(&ctx);
    SHA1Update(&ctx, pad, sizeof(pad));
    SHA1Update(&ctx, msg, msg_len);
    SHA1Final(&ctx, inner);
    for (int i = 0; i < SHA1_BLOCK_LEN; i++)
        pad[i] = k[i] ^ 0x5c;
    // Needed again because SHA1Final zeroed the context. Reusing pad is fine: the inner hash
    // consumed it as one whole block.
    SHA1Init(&ctx);
    SHA1Update(&ctx, pad, sizeof(pad));
    SHA1Update(&ctx, inner, sizeof(inner));
    SHA1Final(&ctx, out);
    memset(k, 0, sizeof(k));
    memset(pad, 0, sizeof(pad));
    return SHA1_DIGEST_LEN;
}
