/*
 * auth: HTTP Basic and Digest (RFC 2617) authorization lines and the Digest
 * computation, shared by the ACS session, file transfers and the connection
 * request server.
 *
 * The global `digest_auth` is the ACS session's challenge record: the HTTP
 * parser fills it from a challenge and the request generator completes and
 * uses it, both on the session handler thread. File transfers keep records
 * of the same layout of their own. Credentials never reach the log.
 */
#ifndef ORVANE_AUTH_H
#define ORVANE_AUTH_H

#include "md5.h"

#include <cstddef>

#define HASHLEN 16
#define HASHHEXLEN 32
typedef unsigned char HASH[HASHLEN];
typedef char HASHHEX[HASHHEXLEN + 1];

/* The Digest record, 1005 bytes, field widths as kept on the device. */
struct digest_auth {
    char nonce[200];
    char cnonce[200];
    char username[76];
    char realm[100];
    char password[48];
    char algorithm[40];
    char nc[9];
    char method[20];
    char qop[12];
    char uri[200];
    char opaque[100];
};
typedef struct digest_auth digest_auth_rec;

extern digest_auth_rec digest_auth;

/* Longest "user:password" a Basic line carries (its encoding fits 128 bytes). */
#define BASIC_CRED_MAX 93
/* Room for any Basic or Digest line built from the records above. */
#define AUTH_LINE_SIZE 2048

/* "Authorization: Basic <base64(user:password)>" without line end into dst
 * (size bytes). 0, or -1 when the credentials exceed BASIC_CRED_MAX or the
 * line does not fit. */
int get_basic_auth_info(char *dst, size_t size, const char *user, const char *password);

/* Computes the response for the record and writes the Digest line, every
 * attribute present even when empty, without line end. 0, or -1 when the
 * line does not fit. qop auth-int hashes an empty body. */
int get_digest_auth_info(const digest_auth_rec *rec, char *dst, size_t size);

/* H(entity-body) of qop auth-int (RFC 7616 3.4.3): the body's MD5 in
 * hexadecimal (of an empty body when it has none). */
void digest_entity_hash(const char *body, size_t len, HASHHEX out);
/* get_digest_auth_info for the request-target uri, which may be longer
 * than the record's field, and the entity hash (nullptr: an empty body). */
int digest_answer_line(const digest_auth_rec *rec, const char *uri, const HASHHEX entity, char *dst,
                       size_t size);

void CvtHex(const HASH bin, HASHHEX hex);
void DigestCalcHA1(const char *alg, const char *user, const char *realm, const char *password,
                   const char *nonce, const char *cnonce, HASHHEX ha1);
void DigestCalcResponse(const HASHHEX ha1, const char *nonce, const char *nc, const char *cnonce,
                        const char *qop, const char *method, const char *uri, const HASHHEX entity,
                        HASHHEX response);

/* A fresh 32-character lower-case hexadecimal client nonce. */
void gen_cnonce(HASHHEX out);

#endif
