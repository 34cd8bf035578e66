/*
 * auth: Basic and Digest authorization. The Digest computation follows the
 * reference algorithm of RFC 2617 section 3.5 so that standard servers
 * (lighttpd, Apache) accept the result. Intermediate buffers holding
 * credentials are wiped before returning.
 */
#include "auth.h"

#include "base64.h"
#include "runtime/global_res.h"
#include "runtime/logger.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <strings.h>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

// Builds HTTP Authorization lines and the hashes behind them. A Basic line joins user and password
// with a colon and encodes them through Base64Enc. A Digest line goes from a private copy of the
// caller's record through DigestCalcHA1, then DigestCalcResponse, into one formatted string. The
// caller fills the record first, nonce count and client nonce included; gen_cnonce supplies a
// value for the latter but stores it only where its caller points.
static const char LOG_UNIT[] = "auth";

digest_auth_rec digest_auth;

// Writes the high half of each byte first, so 0x3f becomes "3f". The digits must stay lower-case:
// this text is hashed again for the response, and upper-case would give a different digest.
void CvtHex(const HASH bin, HASHHEX hex)
{
    static const char digits[] = "0123456789abcdef";
    for (int i = 0; i < HASHLEN; i++) {
        hex[2 * i] = digits[bin[i] >> 4];
        hex[2 * i + 1] = digits[bin[i] & 0x0f];
    }
    hex[HASHHEXLEN] = '\0';
}

static void md5_text(MD5Context *ctx, const char *s)
{
    // A null string adds nothing to the hash, just as an empty one does.
    if (s)
        MD5Update(ctx, s, strlen(s));
}

void DigestCalcHA1(const char *alg, const char *user, const char *realm, const char *password,
                   const char *nonce, const char *cnonce, HASHHEX ha1)
{
    MD5Context ctx;
    HASH h;
    MD5Init(&ctx);
    md5_text(&ctx, user);
    MD5Update(&ctx, ":", 1);
    md5_text(&ctx, realm);
    MD5Update(&ctx, ":", 1);
    md5_text(&ctx, password);
    MD5Final(h, &ctx);
    /* Algorithm names are case-insensitive (RFC 7616 3.3): "MD5-sess" as
     * servers write it is the session variant too. */
    if (alg && strcasecmp(alg, "md5-sess") == 0) {
        MD5Init(&ctx);
        MD5Update(&ctx, h, HASHLEN);
        MD5Update(&ctx, ":", 1);
        md5_text(&ctx, nonce);
        MD5Update(&ctx, ":", 1);
        md5_text(&ctx, cnonce);
        MD5Final(h, &ctx);
    }
    CvtHex(h, ha1);
    memset(h, 0, sizeof(h));
}

void DigestCalcResponse(const HASHHEX ha1, const char *nonce, const char *nc, const char *cnonce,
                        const char *qop, const char *method, const char *uri, const HASHHEX entity,
                        HASHHEX response)
{
    MD5Context ctx;
    HASH h;
    HASHHEX ha2;
    MD5Init(&ctx);
    md5_text(&ctx, method);
    MD5Update(&ctx, ":", 1);
    md5_text(&ctx, uri);
    // Only the exact text "auth-int" brings the entity hash into the second digest; otherwise it
    // covers method and uri alone, as in "GET:/acs".
    if (qop && strcmp(qop, "auth-int") == 0) {
        MD5Update(&ctx, ":", 1);
        MD5Update(&ctx, entity, HASHHEXLEN);
    }
    MD5Final(h, &ctx);
    CvtHex(h, ha2);

    MD5Init(&ctx);
    MD5Update(&ctx, ha1, HASHHEXLEN);
    MD5Update(&ctx, ":", 1);
    md5_text(&ctx, nonce);
    MD5Update(&ctx, ":", 1);
    // With a qop the hashed text is ha1:nonce:nc:cnonce:qop:ha2; without one it shrinks to
    // ha1:nonce:ha2, the older RFC 2069 form.
    if (qop && *qop) {
        md5_text(&ctx, nc);
        MD5Update(&ctx, ":", 1);
        md5_text(&ctx, cnonce);
        MD5Update(&ctx, ":", 1);
        md5_text(&ctx, qop);
        MD5Update(&ctx, ":", 1);
    }
    MD5Update(&ctx, ha2, HASHHEXLEN);
    MD5Final(h, &ctx);
    CvtHex(h, response);
}

int get_basic_auth_info(char *dst, size_t size, const char *user, const char *password)
{
    char cred[BASIC_CRED_MAX + 1];
    int n = snprintf(cred, sizeof(cred), "%s:%s", user ? user : "", password ? password : "");
    // snprintf returns the length it wanted, so a cut shows as n above 93: a 40-character user
    // with a 52-character password gives 93 and passes, one character more is refused. dst is left
    // untouched here.
    if (n < 0 || n > BASIC_CRED_MAX) {
        memset(cred, 0, sizeof(cred));
        LOG(MOD_AUTH, 1, "Basic credentials too long\n");
        return -1;
    }
    char enc[BASE64_ENC_SIZE(BASIC_CRED_MAX)];
    Base64Enc(enc, cred, static_cast<size_t>(n));
    int w = snprintf(dst, size, "Authorization: Basic %s", enc);
    memset(cred, 0, sizeof(cred));
    memset(enc, 0, sizeof(enc));
    // A result equal to size already means the terminator had no room. The longest line is 21
    // characters of prefix plus 124 encoded, so 146 bytes hold any.
    if (w < 0 || static_cast<size_t>(w) >= size) {
        if (size)
            dst[0] = '\0';
        return -1;
    }
    return 0;
}

void digest_entity_hash(const char *body, size_t len, HASHHEX out)
{
    MD5Context ctx;
    HASH h;
    MD5Init(&ctx);
    if (body && len)
        MD5Update(&ctx, body, len);
    MD5Final(h, &ctx);
    CvtHex(h, out);
}

int digest_answer_line(const digest_auth_rec *rec, const char *uri, const HASHHEX entity, char *dst,
                       size_t size)
{
    /* The record's fields are fixed-width; read them bounded in case a
     * caller filled one to the brim without a terminator. */
    digest_auth_rec r;
    memcpy(&r, rec, sizeof(r));
    r.nonce[sizeof(r.nonce) - 1] = r.cnonce[sizeof(r.cnonce) - 1] = '\0';
    r.username[sizeof(r.username) - 1] = r.realm[sizeof(r.realm) - 1] = '\0';
    r.password[sizeof(r.password) - 1] = r.algorithm[sizeof(r.algorithm) - 1] = '\0';
    r.nc[sizeof(r.nc) - 1] = r.method[sizeof(r.method) - 1] = r.qop[sizeof(r.qop) - 1] = '\0';
    r.uri[sizeof(r.uri) - 1] = r.opaque[sizeof(r.opaque) - 1] = '\0';

    HASHHEX ha1, response;
    HASHHEX empty;
    if (!entity) {
        digest_entity_hash(nullptr, 0, empty);
        entity = empty;
    }
    DigestCalcHA1(r.algorithm, r.username, r.realm, r.password, r.nonce, r.cnonce, ha1);
    DigestCalcResponse(ha1, r.nonce, r.nc, r.cnonce, r.qop, r.method, uri, entity, response);
    memset(r.password, 0, sizeof(r.password));
    memset(ha1, 0, sizeof(ha1));
    int w = snprintf(dst, size,
                     "Authorization: Digest username=\"%s\", realm=\"%s\", qop=\"%s\", "
                     "algorithm=\"%s\", uri=\"%s\", nonce=\"%s\", nc=%s, cnonce=\"%s\", "
                     "response=\"%s\", opaque=\"%s\"",
                     r.username, r.realm, r.qop, r.algorithm, uri, r.nonce, r.nc, r.cnonce,
                     response, r.opaque);
    if (w < 0 || static_cast<size_t>(w) >= size) {
        if (size)
            dst[0] = '\0';
        LOG(MOD_AUTH, 1, "Digest line does not fit\n");
        return -1;
    }
    return 0;
}

int get_digest_auth_info(const digest_auth_rec *rec, char *dst, size_t size)
{
    char uri[sizeof(rec->uri)];
    copy_field(uri, sizeof(uri), rec->uri);
    return digest_answer_line(rec, uri, nullptr, dst, size);
}

void gen_cnonce(HASHHEX out)
{
    /* The kernel's random source when it is there; otherwise a hash of the
     * time, the process and a counter, which is still unique per request. */
    HASH raw;
    bool ok = false;
    int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        // A short read counts as failure; the fallback then overwrites all 16 bytes.
        ok = read(fd, raw, sizeof(raw)) == static_cast<ssize_t>(sizeof(raw));
        close(fd);
    }
    if (!ok) {
        // Shared by all threads, so two calls within one clock tick still hash different seeds.
        static std::atomic<unsigned> counter;
        struct timespec ts;
        clock_gettime(CLOCK_REALTIME, &ts);
        char seed[64];
        // The text is at most 53 characters, so it is never cut and n is its true length.
        int n = snprintf(seed, sizeof(seed), "%ld.%ld.%d.%u", static_cast<long>(ts.tv_sec),
                         ts.tv_nsec, static_cast<int>(getpid()), ++counter);
        MD5Context ctx;
        MD5Init(&ctx);
        MD5Update(&ctx, seed, static_cast<size_t>(n));
        MD5Final(raw, &ctx);
    }
    CvtHex(raw, out);
}
