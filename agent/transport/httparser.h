/*
 * httparser: classifies every HTTP response the ACS sends, stores the
 * session's cookies and records an authentication challenge.
 *
 * All state here belongs to the session handler thread, the only caller.
 * The cookies and `have_cookie_flag` live for one session (the handler
 * clears them with clear_session_cookies at session start); `auth_status`
 * and `digest_auth` (auth.h) survive sessions until a new challenge
 * replaces them. The parser never changes the text it is given.
 */
#ifndef ORVANE_HTTPARSER_H
#define ORVANE_HTTPARSER_H

#include <cstddef>

/* One cookie, 512 bytes. */
struct cookie {
    char name[64];
    char value[64];
    char path[128];
    char domain[128];
    char port[128];
};

#define MAX_COOKIE_NUM 20
/* Header lines are examined up to their first 511 characters. */
#define HTTP_LINE_SIZE 512

/* Used entries are contiguous from the first; an empty name ends the list. */
extern struct cookie session_cookie_array[MAX_COOKIE_NUM];
extern short have_cookie_flag;
extern short set_cookie; /* 1: last cookie header was Set-Cookie; 0: Set-Cookie2 */
extern short cookie_version;
extern int auth_status; /* 0 none, 1 Basic, 2 Digest */
/* Of the last response parsed: its challenge said stale=true (the answer
 * was right, only the nonce had expired). */
extern int challenge_stale;
/* Of the last response parsed: the ACS ends the connection after it
 * ("Connection: close", or HTTP/1.0 without keep-alive). */
extern int http_conn_close;
/* Of the last response parsed: its Location value, blanks around it
 * removed; empty when it has none or one longer than the field. */
#define HTTP_LOCATION_MAX 2048
extern char http_location[HTTP_LOCATION_MAX];
/* Of the last response parsed: its body is chunked (http_dechunk). */
extern int http_body_chunked;
/* Largest chunk size accepted; a message must fit one buffer anyway. */
#define HTTP_CHUNK_MAX 0x1000000UL
/* Largest Content-Length read as a number; beyond it the header is
 * unreadable. */
#define HTTP_LENGTH_MAX 0x7fffffffL

/* Result codes of parse_http_header. */
enum {
    HTTP_OK = 0,           /* 200, complete message with a body */
    HTTP_AUTH = 1,         /* 401, challenge recorded */
    HTTP_REDIRECT = 2,     /* 302 or 307 with a Location (http_location) */
    HTTP_NO_CONTENT = 3,   /* 204, or 200 with Content-Length 0 */
    HTTP_BAD_TYPE = 4,     /* 200 with an unknown Content-Type */
    HTTP_OTHER_STATUS = 6, /* any status not handled here */
    HTTP_REFUSED = 7,      /* cookie refused, or no end of headers with a length */
    HTTP_INCOMPLETE = 8,   /* body shorter than Content-Length */
    HTTP_PARSE_ERROR = 9,  /* anything unreadable */
};

/* Copies text up to the first CR or LF, at most size - 1 characters, into
 * dst and zero-terminates it; returns the length copied. */
int get_line(char *dst, size_t size, const char *text);

/* Classifies one complete-or-partial HTTP response (result codes above).
 * `uri` is the request path the ACS session uses (`acs_path`); a Digest
 * challenge records it as the digest URI. Bodies are framed as HTTP/1.1
 * says: chunked, Content-Length, or up to the end of the connection, which
 * the caller reports with at_close nonzero (then nothing is incomplete any
 * more: a message cut short is unreadable). A SOAP Fault with status 500
 * is a message like a 200 one. Cookies of every response are stored; one
 * that cannot be stored is logged and skipped. */
int parse_http_response(const char *text, const char *uri, int at_close);
/* Removes the complete interim (1xx) answers at the start of text in place,
 * so that the final answer stands first (its body is found from there);
 * the bytes removed. parse_http_response skips them too. */
size_t drop_interim_responses(char *text);
/* parse_http_response while the connection is still open. */
int parse_http_header(const char *text, const char *uri);
/* Decodes a complete chunked body in place, right after the headers; the
 * body length, or -1 when the text holds no complete chunked body. */
int http_dechunk(char *text);

/* A WWW-Authenticate value (after the colon): records a Basic or Digest
 * challenge for the request uri; HTTP_AUTH, or HTTP_PARSE_ERROR. */
int parse_challenge(const char *value, const char *uri);

/* Value of one Set-Cookie / Set-Cookie2 header; 0 or -1. */
int parse_cookie(const char *value);
int parse_Set_Cookie2(const char *value);
/* One cookie, name=value followed by at least one attribute; 0 or -1. */
int get_set_cookie2(const char *text);

/* Session start: no cookies, `have_cookie_flag` and `set_cookie` 0. */
void clear_session_cookies();

/* Session start, once the ACS URL is read (`http_host`, `conn_mode_flag`
 * of comm.h): Basic credentials are sent only in answer to a challenge of
 * the same session, so a Basic challenge is forgotten; a stored Digest
 * challenge is kept only for the host that sent it. */
void auth_begin_session();
/* Whether the recorded challenge may be answered on the current
 * connection: it came from this host, and Basic only over https. */
bool auth_may_answer();

#endif
