/*
 * fetch: the file-server client of Download and Upload. It reads the URL
 * (the one URL reader), connects (plain or TLS), answers the server's
 * challenge (Basic, or Digest with the request-target as its uri and the
 * qop chosen from the offered list), and follows redirects by the one
 * redirect policy (transport/redirect). The RPCs keep what is theirs:
 * what is fetched or sent, and what becomes of it.
 */
#ifndef ORVANE_FETCH_H
#define ORVANE_FETCH_H

#include "transport/comm.h"
#include "transport/redirect.h"
#include "transport/url.h"

#include <cstddef>
#include <string>

/* A file server as its URL names it, and the connection to it. */
struct trf_target {
    char host[128];
    /* The Host header: an IPv6 address in brackets, ":port" when the port
     * is not the scheme's. */
    char host_header[140];
    peer_addrs peers;
    /* The request-target: the URL's path with its query. */
    char path[URL_PATH_MAX];
    int port, scheme, no_port;
    int sock, mode;
};
int trf_split_url(const char *url, trf_target *t);
int trf_connect(trf_target *t);
void trf_close(trf_target *t);

/* The Basic line for the credentials with its line end ("" when it
 * cannot be built). */
std::string fetch_basic_line(const char *user, const char *password);

enum fetch_answer_result {
    FETCH_ANSWER_OK = 0,
    FETCH_ANSWER_UNUSABLE = -1, /* no challenge, or one no answer could satisfy */
    FETCH_ANSWER_BASIC = -2,    /* the server asks for Basic: fetch_basic_line, over https only */
};
/* The Authorization line (no line end) answering the Digest challenge of a
 * 401's head, for method and the request-target; body is the request's
 * body (hashed for qop auth-int). */
fetch_answer_result fetch_digest_answer(const char *head, size_t head_len, const char *method,
                                        const char *target, const char *user, const char *password,
                                        const std::string &body, char *line, size_t size);

#endif
