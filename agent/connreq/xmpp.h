/*
 * xmpp: connection requests over XMPP, for a device that no inbound TCP or
 * UDP packet reaches (behind carrier-grade NAT). The device keeps one
 * client connection to an XMPP server; the ACS, logged in to the same
 * server, sends it a connectionRequest IQ, and an accepted one raises
 * "6 CONNECTION REQUEST" as the TCP and UDP paths do.
 *
 * What the connection is comes from the model: ManagementServer's
 * ConnReqXMPPConnection names a Device.XMPP.Connection instance (Username,
 * Password, Domain, Resource, UseTLS, KeepAliveInterval, the retry
 * settings and its Server table); ConnReqAllowedJabberIDs lists who may
 * send requests. The thread p_xmpp reads them before every connection and
 * every few seconds while connected, so a change made by the ACS takes
 * effect without a restart.
 *
 * The stream is RFC 6120 over TCP: STARTTLS whenever the server offers it
 * (required when UseTLS is true; the server's certificate is checked as
 * the ACS's is), SASL SCRAM-SHA-1, or PLAIN over TLS only, resource
 * binding, presence, white-space keep-alives. A lost connection is retried
 * with the model's back-off. Nothing else in the agent waits on this
 * thread: it only raises events.
 */
#ifndef ORVANE_XMPP_H
#define ORVANE_XMPP_H

#include <cstddef>

#define XMPP_TEXT_MAX 256
#define XMPP_SERVERS_MAX 4
#define XMPP_ALLOWED_MAX 1024
#define XMPP_DEFAULT_PORT 5222
/* How often the settings are read again while connected, in seconds. */
#define XMPP_SETTINGS_CHECK_S 5
/* Bound of each step of connecting (TCP, TLS, one answer of the server). */
#define XMPP_STEP_TIMEOUT_S 10

struct xmpp_server {
    char address[XMPP_TEXT_MAX];
    unsigned port;
    unsigned priority;
};

/* What one connection needs, read from the model. */
struct xmpp_settings {
    bool enabled; /* a referenced, enabled connection */
    int instance; /* the Device.XMPP.Connection instance */
    char username[XMPP_TEXT_MAX];
    char password[XMPP_TEXT_MAX];
    char domain[XMPP_TEXT_MAX];
    char resource[XMPP_TEXT_MAX];
    bool use_tls;
    int keepalive_s; /* -1: none */
    unsigned connect_attempts;
    unsigned retry_initial_s;
    unsigned retry_multiplier; /* thousandths */
    unsigned retry_max_s;
    bool server_table; /* ServerConnectAlgorithm "ServerTable"; else the domain */
    xmpp_server servers[XMPP_SERVERS_MAX];
    int server_count;
    char allowed[XMPP_ALLOWED_MAX]; /* ConnReqAllowedJabberIDs */
};

/* Starts p_xmpp, detached; 0 or -1 (logged). */
int init_xmpp();

/* Reads the settings from the model (takes tree_lock); 0, or -1 when the
 * model has no XMPP connection at all. */
int xmpp_read_settings(xmpp_settings *out);
/* Wipes the password. */
void xmpp_clear_settings(xmpp_settings *s);

/* True when from (a full JID) may send connection requests under allowed
 * (a comma-separated list of bare and full JIDs; empty allows everyone). */
bool xmpp_jid_allowed(const char *allowed, const char *from);

/* Wait before retry attempt (0 the first) in seconds, drawn from the
 * range the retry settings give that attempt. */
unsigned xmpp_retry_wait(const xmpp_settings *s, unsigned attempt);

/* The state the model reports (Status, JabberID, TLSEstablished,
 * LastChangeDate of the connection in use), exported to the device
 * library. instance is the connection's instance number (0 none). */
extern "C" int cwmp_xmpp_state(int *instance, char *status, size_t status_size, char *jid,
                               size_t jid_size, int *tls, char *last_change,
                               size_t last_change_size);

#endif
