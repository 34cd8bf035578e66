/*
 * conn_req_common: what the TCP and the UDP connection request paths share:
 * the credentials a request is checked against, and what an accepted
 * request does.
 *
 * TR-069 leaves the credentials to the ACS (ConnectionRequestUsername and
 * ConnectionRequestPassword). Until both are set no request is accepted: an
 * answer computed with empty values proves nothing about its sender.
 */
#ifndef ORVANE_CONN_REQ_COMMON_H
#define ORVANE_CONN_REQ_COMMON_H

#include <cstddef>

#define CR_CREDENTIAL_LEN 256

struct cr_credentials {
    char username[CR_CREDENTIAL_LEN];
    char password[CR_CREDENTIAL_LEN];
};

/* Reads the connection request credentials: 0 with both set; 1 when either
 * is empty or CWMP is switched off (requests are refused; logged once until
 * that changes); -1 when
 * they cannot be read. The caller wipes them with clear_cr_credentials. */
int get_cr_credentials(cr_credentials *out);
void clear_cr_credentials(cr_credentials *c);

/* An accepted connection request: raises "6 CONNECTION REQUEST" with an
 * empty command key and wakes the session machinery. */
void raise_connection_request();

#endif
