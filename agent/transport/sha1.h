/*
 * sha1: SHA-1 (FIPS 180-1) and HMAC-SHA1 (RFC 2104), used to sign and check
 * STUN messages and UDP connection requests.
 *
 * A context belongs to its caller; nothing here keeps state between calls,
 * so every function is safe on any thread.
 */
#ifndef ORVANE_SHA1_H
#define ORVANE_SHA1_H

#include <cstddef>
#include <cstdint>

#define SHA1_DIGEST_LEN 20
#define SHA1_BLOCK_LEN 64

struct SHA1Context {
    uint32_t state[5];
    uint64_t count; /* bytes hashed so far */
    unsigned char buffer[SHA1_BLOCK_LEN];
};

void SHA1Init(SHA1Context *ctx);
void SHA1Update(SHA1Context *ctx, const void *data, size_t len);
/* Writes the 20-byte digest, clears the context and returns 20. */
int SHA1Final(SHA1Context *ctx, unsigned char digest[SHA1_DIGEST_LEN]);

/* HMAC-SHA1 with a 64-byte block; a key longer than a block is first
 * replaced by its SHA-1 digest. Writes 20 bytes to out and returns 20. */
int hmac_sha1(const void *msg, size_t msg_len, const void *key, size_t key_len,
              unsigned char out[SHA1_DIGEST_LEN]);

#endif
