/*
 * conn_req_server: the TCP connection request server, thread p_CRS.
 *
 * The ACS asks for a session with an HTTP GET of "/0", authenticated with
 * Digest (RFC 2617) against the agent's connection request credentials. An
 * accepted request raises "6 CONNECTION REQUEST" and posts SEM_INFORM.
 *
 * The server faces the outside: one connection at a time, every read is
 * bounded in bytes and time, each connection is closed after one answer.
 * The nonce state (s_nonce and its birth and use marks) belongs to the
 * p_CRS thread alone; tests drive str_process on their own thread while no
 * server thread runs.
 */
#ifndef ORVANE_CONN_REQ_SERVER_H
#define ORVANE_CONN_REQ_SERVER_H

#include <cstddef>

/* Bytes of a request that are examined; the rest is never read. */
#define CRS_REQUEST_MAX 1024
/* A client has this long to deliver its request head. */
#define CRS_IO_TIMEOUT_S 5
/* A challenge's nonce is honoured this long, and for one accepted answer. */
#define CRS_NONCE_LIFETIME_S 60
#define CRS_NONCE_LEN 63
#define CRS_FIELD_LEN 100

extern const char *s_realm;
extern const char *s_algorithm;
extern const char *s_qop;
extern const char *s_domain;
extern const char *s_display_text;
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
 * written, -1 otherwise (nothing or part of an answer written). */
int str_process(int fd);

/* "METHOD SP PATH SP ..." of a request line; 0 for a GET of "/0". */
int parse_first_line(const char *line);
/* Parses the parameters after "Digest"; 0, or -1 when the value is no
 * Digest authorization. */
int parse_authorization_line(const char *value, crs_authorization *out);

/* Runs the firewall command that opens port through the device library;
 * the device function's result (0 success), -1 when it cannot be bound. */
int call_sys_cmd(int port);

/* Forgets the current nonce (the state of a freshly started server). */
void crs_reset_nonce();

#endif
