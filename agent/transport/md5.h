/*
 * md5: the MD5 message digest of RFC 1321, used by HTTP Digest
 * authentication (ACS session, file transfers, connection requests).
 *
 * A context belongs to its caller; the functions keep no state of their own
 * and are safe on any thread.
 */
#ifndef ORVANE_MD5_H
#define ORVANE_MD5_H

#include <cstddef>
#include <cstdint>

#define MD5_DIGEST_LEN 16

struct MD5Context {
    uint32_t state[4];
    uint64_t count; /* bytes hashed so far */
    unsigned char buffer[64];
};

void MD5Init(MD5Context *ctx);
void MD5Update(MD5Context *ctx, const void *data, size_t len);
/* Writes the 16-byte digest and clears the context. */
void MD5Final(unsigned char digest[MD5_DIGEST_LEN], MD5Context *ctx);

#endif
