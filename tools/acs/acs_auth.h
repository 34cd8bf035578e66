/*
 * HTTP authentication of the test ACS (RFC 2617): it issues Basic and Digest
 * challenges, keeps the nonces it issued, and checks a client's answer by
 * recomputing the Digest response; it also answers challenges as a client
 * (for connection requests sent to the CPE).
 *
 * MD5 comes from OpenSSL's libcrypto: this is a test peer, so it must not
 * share the product's own hash code. The nonce table is owned by the caller
 * (the ACS object) and guarded by its lock; the functions here keep no state.
 */
#ifndef ACS_AUTH_H
#define ACS_AUTH_H

#include <chrono>
#include <cstdint>
#include <map>
#include <string>

namespace acs_sim::detail
{

std::string md5_hex(const std::string &data);
std::string random_hex(size_t bytes);
std::string base64_encode(const std::string &in);
bool base64_decode(const std::string &in, std::string &out);

struct nonce_table {
    std::map<std::string, std::chrono::steady_clock::time_point> issued;
    std::map<std::string, int> connection; /* which connection got the nonce */
};

enum class auth_verdict { ok, missing, refused, stale };

struct digest_check {
    const std::string *authorization; /* header value, or nullptr */
    std::string method;
    std::string request_target;
    std::string user, password, realm, opaque;
    int nonce_lifetime_s = 0;
    /* highest nc seen per nonce on this connection; nc must grow (replay guard) */
    std::map<std::string, uint32_t> *nc_seen;
    int connection = 0;              /* the connection the request came on */
    bool bind_to_connection = false; /* refuse a nonce another connection got */
    /* What the challenge offered (digest_offer): the answer must use it. */
    std::string qop = "auth";
    std::string algorithm = "MD5";
    const std::string *body = nullptr; /* the request's body, hashed for qop auth-int */
};

/* How a Digest challenge is offered and written. */
struct digest_offer {
    std::string qop = "auth";          /* "auth" or "auth-int" */
    std::string algorithm = "MD5";     /* "MD5" or "MD5-sess" */
    bool blanks_around_equals = false; /* realm = "x" , nonce= "y" (RFC 7235 BWS) */
};

auth_verdict check_basic(const std::string *authorization, const std::string &user,
                         const std::string &password);
auth_verdict check_digest(const digest_check &c, nonce_table &nonces);

/* "Digest realm=..., qop=\"auth\", nonce=..., opaque=..., algorithm=MD5"; registers the nonce. */
std::string digest_challenge(const std::string &realm, const std::string &opaque, bool stale,
                             nonce_table &nonces, int connection = 0,
                             const digest_offer &offer = digest_offer());

/* Client side: Authorization value answering a WWW-Authenticate value, or "" when
 * the scheme is neither Basic nor Digest. */
std::string answer_challenge(const std::string &www_authenticate, const std::string &method,
                             const std::string &uri, const std::string &user,
                             const std::string &password, unsigned nc);

} // namespace acs_sim::detail

#endif
