/*
 * agent_conf: agent.conf and the three TR-143 diagnostics files.
 *
 * Each file is its record's fields, one per line, texts as they are and
 * numbers in decimal. Files are replaced whole through a temporary file and
 * a rename, so a reader on another thread never sees a half-written file;
 * every reader gets a fresh copy. Lines longer than their field are cut to
 * the field's width.
 */
#ifndef ORVANE_AGENT_CONF_H
#define ORVANE_AGENT_CONF_H

/* The diagnostics records, shared with the device library. */
#include <dev_iface.h>

struct agent_conf {
    char url[256];
    char username[256];
    char password[256];
    unsigned short periodic_enable;
    int periodic_interval;
    char periodic_time[24];
    char aux_text[36];
    int ser_port;
    char conn_username[256];
    char conn_password[256];
    int max_try_time;
    char reboot_cmd_key[33];
    int flag_reboot;
};

#define DIAG_TIME_DEFAULT "0000-00-00T00:00:00.000000"
#define PERIODIC_TIME_UNSET "0000-00-00T00:00:00"
/* 2001-01-01T00:00:00Z: the reference the schedule takes when none is set. */
#define PERIODIC_TIME_DEFAULT_SECONDS 978307200LL
/* PeriodicInformTime as the device library stores it when it is set:
 * "YYYY-MM-DDTHH:MM:SS" in UTC, perhaps with a fraction of a second (at
 * most three digits) and a "Z" as the ACS wrote them. */
#define REC_PERIODIC_TIME 0x300022u
#define DEFAULT_UL_DIAG_URL "http://127.0.0.1/diag/upload"
#define DEFAULT_DL_DIAG_URL "http://127.0.0.1/diag/download.bin"

/* The diagnostics directory: /etc/Orvane/diagnostics/ unless
 * ORVANE_DIAG_DIR is set; the result ends with "/". */
const char *diag_dir();

int init_agent_conf();
int get_agent_conf(agent_conf *rec);
int set_agent_conf(const agent_conf *rec);

/* Takes the ACS URL, Username, Password and the connection request
 * credentials from their store records into agent.conf, the rest of it
 * kept: what the ACS set through the device library holds from the next
 * use on, without a restart. 0, or -1 (agent.conf unchanged). */
int reload_agent_settings();

/* ManagementServer.EnableCWMP as the store holds it now (absent: true). */
bool cwmp_enabled();
/* ManagementServer.DefaultActiveNotificationThrottle in seconds (absent or
 * unreadable: 0). */
int notification_throttle();

/* A periodic inform setting the command channel gave: kept in its store
 * record as one the ACS set, so it reads back and holds after a restart. which is '5' (interval), '8' (enable) or '9' (reference
 * time, seconds since 1970). 0 or -1. */
int keep_periodic_setting(char which, long long value);

/* The connection request credentials the running agent holds now. */
struct conn_req_credentials {
    char username[256];
    char password[256];
};
/* 0, or -1 (both left empty). */
int get_conn_req_credentials(conn_req_credentials *out);

#endif
