/*
 * conn_req_server: the TCP connection request server, thread p_CRS.
 *
 * The ACS asks for a session with an HTTP GET of "/0", authenticated with
 * Digest (RFC 2617) against the agent's connection request credentials. An
 * accepted request raises "6 CONNECTION REQUEST" and posts SEM_INFORM.
 *
 * The server faces the outside. It serves many connections at once from
 * one poll loop, on IPv4 and IPv6: a client that sends nothing holds only
 * its own slot, for CRS_HEAD_TIMEOUT_MS at most, and one source (an IPv4
 * address, an IPv6 /64) holds at most CRS_CONNS_PER_SOURCE of them. When
 * all slots are taken, the source holding most of them gives up its oldest,
 * and a connection whose request head has come whole is answered, never
 * closed for a newcomer. Every read is bounded in bytes and time, each
 * connection is closed after one answer.
 *
 * Nonces are checked without a table (the time they were made and a MAC
 * over it), so any number of challenges to others leave an answer good for
 * CRS_NONCE_LIFETIME_S; each is good for one accepted answer (the last
 * CRS_NONCES_KEPT accepted ones are remembered). One source gets at most
 * CRS_CHALLENGE_BURST challenges at once and CRS_CHALLENGES_PER_S after
 * that; further requests are told 503 (TR-069's answer to a request beyond
 * the rate the CPE takes). Wrong answers are
 * limited per source (CRS_FAIL_BURST, then one per CRS_FAIL_REFILL_MS) and
 * from all sources together (CRS_FAIL_BURST_ALL, one per
 * CRS_FAIL_REFILL_ALL_MS); beyond them an answer is not checked but told
 * 503, unless its source has not failed lately. A 503 costs one write of
 * a fixed text; the count of them is logged once a second.
 *
 * The nonce and source state belongs to the p_CRS thread alone; tests drive
 * str_process on their own thread while no server thread runs.
 */
#ifndef ORVANE_CONN_REQ_SERVER_H
#define ORVANE_CONN_REQ_SERVER_H

#include <cstddef>

/* Bytes of a request that are examined; the rest is never read. */
#define CRS_REQUEST_MAX 1024
/* A client has this long to deliver its request head. */
#define CRS_HEAD_TIMEOUT_MS 2000
/* Connections served at once, and of them from one source address. */
#define CRS_CONNS_MAX 64
#define CRS_CONNS_PER_SOURCE 8
/* Accepted nonces remembered until they expire. */
#define CRS_NONCES_KEPT 64
/* Challenges one source address gets: a burst, then a steady rate. */
#define CRS_CHALLENGE_BURST 10
#define CRS_CHALLENGES_PER_S 5
/* Wrong answers one source may give: a burst, then one per period. */
#define CRS_FAIL_BURST 5
#define CRS_FAIL_REFILL_MS 2000
/* Wrong answers of all sources together. */
#define CRS_FAIL_BURST_ALL 20
#define CRS_FAIL_REFILL_ALL_MS 200
/* Sources whose challenges and wrong answers are followed. */
#define CRS_SOURCES_KEPT 64
/* A challenge's nonce is honoured this long, and for one accepted answer. */
#define CRS_NONCE_LIFETIME_S 60
#define CRS_NONCE_LEN 63
/* A nonce's parts: the time it was made (hexadecimal milliseconds), random
 * characters up to CRS_NONCE_HEAD_CHARS, then the MAC over them. */
#define CRS_NONCE_TIME_CHARS 12
#define CRS_NONCE_HEAD_CHARS 36
#define CRS_NONCE_MAC_CHARS (CRS_NONCE_LEN - CRS_NONCE_HEAD_CHARS)
#define CRS_FIELD_LEN 100

extern const char *s_realm;
extern const char *s_algorithm;
extern const char *s_qop;
extern const char *s_domain;
extern const char *s_display_text;
/* The nonce of the last challenge sent. */
extern char s_nonce[CRS_NONCE_LEN + 1];
extern char s_date[32];
/* Seconds a nonce lives (CRS_NONCE_LIFETIME_S; tests shorten it). */
extern int crs_nonce_lifetime_s;

/* Authorization parameters of a request, each cut to 99 characters. */
struct crs_authorization {
    char username[CRS_FIELD_LEN];
    char realm[CRS_FIELD_LEN];
    char qop[CRS_FIELD_LEN];
    char algorithm[CRS_FIELD_LEN];
    char uri[CRS_FIELD_LEN];
    char nonce[CRS_FIELD_LEN];
    char nc[CRS_FIELD_LEN];
    char cnonce[CRS_FIELD_LEN];
    char response[CRS_FIELD_LEN];
};

/* Starts p_CRS, detached; 0, or -1 (logged by cause). */
int init_CRS();
/* Starts one detached thread of this subsystem; a failure is logged with
 * the thread's name and cause. 0 / -1. */
int start_connreq_thread(void *(*body)(void *), const char *name);
void *conn_req_ser(void *);

/* Serves one accepted connection: 0 when a whole acceptance or challenge was
 * written, -1 otherwise (nothing or part of an answer written). Reads the
 * head itself, for CRS_HEAD_TIMEOUT_MS at most. */
int str_process(int fd);
/* Answers a request head already read (len bytes of buf, NUL-terminated)
 * on fd, whose peer is peer (nullptr or a non-IP address: no challenge
 * rate applies); as str_process. */
int crs_answer(int fd, char *buf, int len, const struct sockaddr *peer);

/* Opens the listening sockets on port: IPv4 and, where the system has it,
 * IPv6 (IPv6 only, beside the IPv4 one). Fills fds, returns how many (0 when
 * none could be opened; a busy IPv4 port is retried every 3 s). */
int crs_listen(int port, int fds[2]);
/* Serves the listening sockets until a fatal accept error. */
void crs_serve(const int *lfds, int count);

/* "METHOD SP PATH SP ..." of a request line; 0 for a GET of "/0". */
int parse_first_line(const char *line);
/* Parses the parameters after "Digest"; 0, or -1 when the value is no
 * Digest authorization. */
int parse_authorization_line(const char *value, crs_authorization *out);

/* Runs the firewall command that opens port through the device library;
 * the device function's result (0 success), -1 when it cannot be bound. */
int call_sys_cmd(int port);

/* Forgets every nonce, its key and every source (the state of a freshly
 * started server). */
void crs_reset_nonce();

#endif
