/*
 * auth_params: the one reader of HTTP authentication parameters, for the
 * ACS session's challenges, the file servers' challenges and the
 * connection request server's Authorization lines.
 *
 * A challenge or a credentials value is an auth-scheme followed by a list
 * of auth-params (RFC 7235 2.1): token BWS "=" BWS ( token / quoted-string ),
 * separated by commas with optional blanks and empty elements. Names
 * compare without case; a quoted-string's value is its text with the
 * backslash escapes undone. Digest (RFC 7616) is read on top of it: the
 * qop is chosen from the offered list, the algorithm may be a token or a
 * quoted string.
 */
#ifndef ORVANE_AUTH_PARAMS_H
#define ORVANE_AUTH_PARAMS_H

#include <cstddef>
#include <string>
#include <vector>

struct auth_param {
    std::string name;
    std::string value;
};

/* The scheme at the start of value (blanks before it skipped) into scheme
 * and where its parameters begin into *params; false when there is no
 * scheme token. */
bool auth_scheme(const char *value, std::string *scheme, const char **params);

/* Reads the auth-param list of one challenge or credentials value (the
 * text after the scheme, up to a NUL or line end). Stops before a second
 * challenge in the same line ("Basic realm=..."). 0, or -1 when the list
 * is malformed (then out holds what came before the fault). */
int auth_params_parse(const char *text, std::vector<auth_param> *out);

/* The value of the named parameter (case-insensitive), or nullptr. */
const std::string *auth_param_value(const std::vector<auth_param> &params, const char *name);

/* What a Digest challenge asks for. */
struct digest_challenge {
    std::string realm, nonce, opaque;
    std::string algorithm; /* as offered; empty when unnamed (MD5) */
    std::string qop;       /* the one chosen: "auth", "auth-int", or empty */
    bool qop_offered = false;
    bool stale = false;
};

enum digest_challenge_result {
    DIGEST_CHALLENGE_OK = 0,
    DIGEST_CHALLENGE_MALFORMED = -1,
    /* An algorithm other than MD5 and MD5-sess, or a qop list without
     * "auth" and "auth-int": no answer could be right. */
    DIGEST_CHALLENGE_UNSUPPORTED = -2,
};

/* Reads the parameters of a Digest challenge (the text after "Digest"). */
digest_challenge_result digest_challenge_parse(const char *params, digest_challenge *out);

#endif
