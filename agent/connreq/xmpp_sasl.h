/*
 * xmpp_sasl: the client side of SASL SCRAM-SHA-1 (RFC 5802) and PLAIN
 * (RFC 4616) for the XMPP connection. The messages are the bare SASL
 * texts; the caller carries them Base64-encoded in the stream's <auth>,
 * <response> and <success> elements.
 *
 * SCRAM proves the password without sending it and proves the server knows
 * it too: scram_verify_server refuses a server that only pretends to.
 * Every key derived from the password is wiped with the state.
 */
#ifndef ORVANE_XMPP_SASL_H
#define ORVANE_XMPP_SASL_H

#include "transport/sha1.h"

#include <string>

/* Iteration counts accepted from a server: below the lower one the salted
 * password is too cheap to guess at; above the upper one a hostile server
 * could make the device spend seconds of CPU on one log-in. */
#define SCRAM_ITERATIONS_MIN 1024
#define SCRAM_ITERATIONS_MAX 100000

struct scram_state {
    std::string client_first_bare; /* "n=user,r=nonce" */
    std::string nonce;             /* the client's part of the nonce */
    unsigned char server_signature[SHA1_DIGEST_LEN];
    bool have_signature;
};

/* The client-first message ("n,,n=...,r=...") for user; nonce nullptr
 * draws a random one (tests give a fixed one). 0, or -1 without a random
 * source. */
int scram_client_first(scram_state *s, const char *user, const char *nonce, std::string *out);
/* The client-final message answering server_first for password; 0, or -1
 * when server_first is malformed, does not extend our nonce or asks for an
 * iteration count outside the accepted range. */
int scram_client_final(scram_state *s, const char *password, const std::string &server_first,
                       std::string *out);
/* True when server_final ("v=...") carries the signature only a server
 * that knows the password can compute. */
bool scram_verify_server(const scram_state *s, const std::string &server_final);
void scram_wipe(scram_state *s);

/* The PLAIN message: NUL, user, NUL, password. */
std::string sasl_plain(const char *user, const char *password);

/* Clears a string's bytes before it is released. */
void wipe_string(std::string *s);

#endif
