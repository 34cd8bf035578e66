/*
 * stun_client: the STUN client, thread p_stun (TR-111 over RFC 3489
 * messages).
 *
 * One UDP socket on the configured local port serves both the Binding
 * Requests that keep the NAT binding open and the UDP connection requests
 * that the ACS sends through it (handed to the udp unit). The mapped
 * address and the NAT state are written to stun.conf and reported as
 * UDPConnectionRequestAddress and NATDetected value changes.
 *
 * All client state lives in one stun_state owned by the thread; the
 * functions below take it explicitly so that tests can drive them. The
 * thread runs for the agent's life: settings the ACS changes are taken up
 * at once (stun_settings_changed), and a client stopped by a failure is set
 * up again after a wait.
 */
#ifndef ORVANE_STUN_CLIENT_H
#define ORVANE_STUN_CLIENT_H

#include "connreq/stun_conf.h"

#include <cstddef>
#include <cstdint>
#include <netinet/in.h>

#define STUN_HEADER_LEN 20
#define STUN_DATAGRAM_MAX 2048
#define STUN_ID_LEN 16
#define STUN_HMAC_LEN 20
/* Transaction IDs of unanswered requests that a response may carry. */
#define STUN_IDS_KEPT 8

enum {
    STUN_BINDING_REQUEST = 0x0001,
    STUN_BINDING_RESPONSE = 0x0101,
    STUN_BINDING_ERROR_RESPONSE = 0x0111,
};

enum {
    STUN_ATTR_MAPPED_ADDRESS = 0x0001,
    STUN_ATTR_SOURCE_ADDRESS = 0x0004,
    STUN_ATTR_CHANGED_ADDRESS = 0x0005,
    STUN_ATTR_USERNAME = 0x0006,
    STUN_ATTR_MESSAGE_INTEGRITY = 0x0008,
    STUN_ATTR_ERROR_CODE = 0x0009,
    STUN_ATTR_UNKNOWN_ATTRIBUTES = 0x000A,
    STUN_ATTR_REFLECTED_FROM = 0x000B,
    STUN_ATTR_XOR_MAPPED_ADDRESS = 0x0020,
    STUN_ATTR_OPTIONAL_FIRST = 0x8000,
    STUN_ATTR_CONNECTION_REQUEST_BINDING = 0xC001,
    STUN_ATTR_BINDING_CHANGE = 0xC002,
};

/* The value TR-111 gives CONNECTION-REQUEST-BINDING (20 bytes). */
#define STUN_CRB_VALUE "dslforum.org/TR-111 "

struct stun_address {
    uint16_t port; /* host order */
    uint32_t addr; /* host order */
};

struct stun_message {
    uint16_t type;
    uint16_t length;
    unsigned char id[STUN_ID_LEN];
    bool has_mapped, has_source, has_changed, has_reflected, has_integrity;
    stun_address mapped, source, changed, reflected;
    unsigned char integrity[STUN_HMAC_LEN];
    bool has_error;
    int error_class, error_number;
    char reason[256];
    bool has_unknown;
    uint16_t unknown[20];
    int unknown_count;
};

struct stun_state {
    stun_info conf; /* settings read at the start */
    sockaddr_in server;
    sockaddr_in local;
    int sock;
    bool mark_binding_change;
    bool mark_integrity;
    int unanswered;
    int backoff;
    bool accepted; /* a response has been accepted */
    stun_address last_mapped;
    unsigned char ids[STUN_IDS_KEPT][STUN_ID_LEN]; /* of requests not yet answered */
    int id_count;
};

int init_stun();
void *stun_client(void *);
/* Tells the running client that stun.conf (or the ACS URL) changed: it
 * sets itself up again from the file at once. 0, or -1 when no client
 * runs that could take the change up. Any thread. */
int stun_settings_changed();

/* Builds the next Binding Request into buf (STUN_DATAGRAM_MAX); its length. */
int encode_binding_request_message(stun_state *st, unsigned char *buf);
/* 1 a UDP connection request that was accepted, 0 a well-formed STUN
 * response (in out), -1 anything else. */
int parse_msg(const unsigned char *buf, int len, stun_message *out);
/* 0 done (keep-alive wait), 1 send again at once, -1 refused. datagram is
 * the response as received (for its MESSAGE-INTEGRITY). */
int handle_stun_response(stun_state *st, const stun_message *msg, const unsigned char *datagram,
                         int len);
/* 0 address unchanged, 1 changed, -1 failure. */
int set_stun_value(const stun_address *mapped, stun_state *st, int nat);
/* 0 when the datagram's last 20 bytes are the HMAC-SHA1 of the rest but the
 * last 24 under the STUN password of stun.conf. */
int check_HMAC_from_server(const unsigned char *datagram, int len);

/* Whether a new UDPConnectionRequestAddress may be reported now (ms of the
 * monotonic clock; last_report -1: none yet) under a notification limit of
 * limit_s seconds (0: none). */
bool addr_report_due(long now, long last_report, int limit_s);

/* Seconds between keep-alive Binding Requests: STUNMinimumKeepAlivePeriod,
 * capped by a STUNMaximumKeepAlivePeriod of 1 or more. */
int keepalive_period(const stun_info &conf);

/* The thread's set-up: settings, server, socket; 0, 1 when STUN is
 * disabled, -1 on a failure (logged). */
int stun_setup(stun_state *st);

#endif
