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
/* PeriodicInformTime as the device library stores it when it is set:
 * "YYYY-MM-DDTHH:MM:SS" in UTC, perhaps with a "Z". */
#define REC_PERIODIC_TIME 0x300022u
#define DEFAULT_UL_DIAG_URL "http://127.0.0.1/diag/upload"
#define DEFAULT_DL_DIAG_URL "http://127.0.0.1/diag/download.bin"

/* The diagnostics directory: /etc/Orvane/diagnostics/ unless
 * ORVANE_DIAG_DIR is set; the result ends with "/". */
const char *diag_dir();

int init_agent_conf();
int get_agent_conf(agent_conf *rec);
int set_agent_conf(const agent_conf *rec);

#endif
