/*
 * stun_conf: the STUN settings file stun.conf, 14 lines.
 *
 * The file is replaced whole (temporary file and rename, owner-only: it
 * holds the STUN password), so a reader never sees half of it. Writers on
 * different threads (the STUN thread reporting its address, the device
 * library applying an ACS's SetParameterValues) edit it through
 * update_stun_conf, which reads, edits and writes under one mutex: neither
 * loses the other's change. The functions are exported for the device
 * library, which serves the ManagementServer STUN parameters from here.
 */
#ifndef ORVANE_STUN_CONF_H
#define ORVANE_STUN_CONF_H

#define STUN_CONF_READ_MAX 4096
#define STUN_CONF_LINES 14

struct stun_info {
    char udp_conn_req_addr[256]; /* 1: "%s:%d" as last reported */
    int notify_limit;            /* 2: kept as written */
    unsigned short stun_enable;  /* 3: 1 runs the client */
    char server_addr[258];       /* 4: empty means the ACS host */
    int server_port;             /* 5 */
    char username[256];          /* 6: USERNAME */
    char password[256];          /* 7: key of MESSAGE-INTEGRITY */
    int max_keepalive;           /* 8: kept as written */
    int keepalive;               /* 9: seconds between good responses and the next request */
    int nat_detected;            /* 10 */
    int retry_limit;             /* 11 */
    int resp_timeout;            /* 12: seconds */
    int backoff;                 /* 13: first back-off wait, seconds */
    int local_port;              /* 14 */
};

extern "C" {
/* Writes the defaults when stun.conf is missing; 0 / -1. */
int init_stun_conf();
int get_stun_conf(stun_info *rec);
int set_stun_conf(const stun_info *rec);
/* Reads stun.conf, lets edit change the record, writes it back, all under
 * the file's mutex. edit returns 0 to write, anything else to leave the
 * file as it was (returned). 0 / -1 / edit's refusal. */
int update_stun_conf(int (*edit)(stun_info *rec, void *arg), void *arg);
}

/* The defaults of a missing file. */
void stun_conf_defaults(stun_info *rec);

#endif
