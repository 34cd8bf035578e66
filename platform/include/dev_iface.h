/*
 * dev_iface: what the agent and the device function library share, and all
 * the device library sees of the agent.
 *
 * - the calling convention of the device functions the agent calls by the
 *   names its models give;
 * - the local command channel (a System V message queue) through which the
 *   library, orvane-notify and other programs report changes to the agent;
 * - the diagnostics and STUN settings records the agent exports (found by
 *   the library at call time with dlsym, so it also loads into a program
 *   without them).
 *
 * Everything here is types, constants and inline code: neither side links
 * the other for it.
 */
#ifndef ORVANE_DEV_IFACE_H
#define ORVANE_DEV_IFACE_H

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <unistd.h>

/* The version of this interface (the calling convention, the records and
 * the command channel below): a device library is built for one version and
 * rebuilt when it changes. orvane-dev.pc carries it as its abi_version. */
#define ORVANE_DEV_ABI_VERSION 1

#define CLI_KEY_PATH_DEFAULT "/etc/Orvane/conf/param.xml"
#define CLI_KEY_PROJECT 255
#define CLI_TEXT_LEN 256
#define CLI_MAX_ARGS 99 /* names of command 2, pairs of command 6 */
/* Owner only: the agent and the programs that report to it run as one user. */
#define CLI_QUEUE_MODE 0600

struct cli_msg {
    long type;
    char text[CLI_TEXT_LEN];
};

/* The file whose key names the queue. */
inline const char *cli_key_path()
{
    const char *env = getenv("ORVANE_MQ_PATH");
    return env && *env ? env : CLI_KEY_PATH_DEFAULT;
}

/* Whether the queue is this user's alone: created and owned by the
 * effective user, with mode CLI_QUEUE_MODE. A queue that another local user
 * made first under the same key would let that user read, forge or delete
 * the agent's commands (its creator keeps the owner's rights). */
inline bool cli_queue_is_own(int qid)
{
    msqid_ds ds;
    if (msgctl(qid, IPC_STAT, &ds) != 0)
        return false;
    uid_t me = geteuid();
    return ds.msg_perm.uid == me && ds.msg_perm.cuid == me &&
           (ds.msg_perm.mode & 0777) == CLI_QUEUE_MODE;
}

/* The queue's identifier, or -1 (errno set). With create (the agent), a
 * missing queue is made and a queue that is not the user's own is removed
 * and made anew (EPERM when it cannot be removed); without (the senders), a
 * missing queue is an error (ENOENT) and one that is not the user's own is
 * refused (EPERM). */
inline int cli_queue_open(bool create)
{
    key_t key = ftok(cli_key_path(), CLI_KEY_PROJECT);
    if (key == static_cast<key_t>(-1))
        return -1;
    if (!create) {
        int qid = msgget(key, 0);
        if (qid < 0)
            return -1;
        if (!cli_queue_is_own(qid)) {
            errno = EPERM;
            return -1;
        }
        return qid;
    }
    /* A few rounds: a squatter may make its queue again between our removal
     * and our creation; IPC_EXCL makes sure the one we keep is ours. */
    for (int round = 0; round < 5; round++) {
        int qid = msgget(key, IPC_CREAT | IPC_EXCL | CLI_QUEUE_MODE);
        if (qid >= 0)
            return qid;
        if (errno != EEXIST)
            return -1;
        qid = msgget(key, 0);
        if (qid < 0) {
            if (errno == ENOENT)
                continue; /* removed meanwhile: make it */
            return -1;
        }
        /* Our own queue keeps the commands sent while the agent was down. */
        if (cli_queue_is_own(qid))
            return qid;
        if (msgctl(qid, IPC_RMID, nullptr) != 0 && errno != EIDRM && errno != EINVAL) {
            errno = EPERM;
            return -1;
        }
    }
    errno = EPERM;
    return -1;
}

/* Queues one command line without waiting for room; 0, or -1 (errno set;
 * EMSGSIZE for a text longer than 255 characters). */
inline int cli_queue_send(int qid, const char *text)
{
    cli_msg m = {};
    m.type = 1;
    size_t len = strlen(text);
    if (len >= CLI_TEXT_LEN) {
        errno = EMSGSIZE;
        return -1;
    }
    memcpy(m.text, text, len);
    return msgsnd(qid, &m, len + 1, IPC_NOWAIT);
}

/* Opens the existing queue and sends text; 0 or -1 (errno set). */
inline int cli_notify(const char *text)
{
    int qid = cli_queue_open(false);
    return qid < 0 ? -1 : cli_queue_send(qid, text);
}

namespace cli_detail
{
/* Splits text at spaces (runs count as one) into at most max tokens;
 * returns the number found, max + 1 when there are more. */
inline int split(char *text, char **tokens, int max)
{
    int n = 0;
    for (char *save = nullptr, *t = strtok_r(text, " ", &save); t;
         t = strtok_r(nullptr, " ", &save)) {
        if (n == max)
            return max + 1;
        tokens[n++] = t;
    }
    return n;
}

/* A decimal integer in the range of an int. */
inline bool is_integer(const char *t)
{
    const char *d = *t == '-' ? t + 1 : t;
    if (!*d || strlen(d) > 10)
        return false;
    for (; *d; d++)
        if (*d < '0' || *d > '9')
            return false;
    long long v = strtoll(t, nullptr, 10);
    return v >= -2147483647LL - 1 && v <= 2147483647LL;
}

inline bool is_object_path(const char *t)
{
    return t[strlen(t) - 1] == '.';
}

inline int refuse(char *why, size_t width, const char *text)
{
    if (why && width)
        snprintf(why, width, "%s", text);
    return -1;
}
} // namespace cli_detail

/*
 * The largest rotation size of the agent's cpe.log, in KiB: cpe.log and
 * cpe.log.bak together never hold much more than twice this, so a log left
 * running can't fill the partition it shares with the agent's files. The
 * device sets it with ORVANE_LOG_SIZE_MAX (a whole number of KiB of 1 or
 * more); 64 otherwise.
 */
#define LOG_SIZE_MAX_DEFAULT 64

inline int log_size_max_kib()
{
    const char *env = getenv("ORVANE_LOG_SIZE_MAX");
    if (!env || !*env)
        return LOG_SIZE_MAX_DEFAULT;
    char *end = nullptr;
    long v = strtol(env, &end, 10);
    return *end == '\0' && v >= 1 && v <= 1024 * 1024 ? static_cast<int>(v) : LOG_SIZE_MAX_DEFAULT;
}

/*
 * Whether the agent accepts a command line: 0, or -1 with the reason in why.
 * Commands: "1"; "2" name...; "3" level mode size module (size at most
 * log_size_max_kib()); "4" n; "5" seconds;
 * "6" table. number ...; "7" instance. ...; "8" 0|1; "9" seconds.
 * Numbers are decimal; a command line holds at most 255 characters.
 */
inline int cli_check_command(const char *line, char *why, size_t width)
{
    using namespace cli_detail;
    if (strlen(line) >= CLI_TEXT_LEN)
        return refuse(why, width, "the command is longer than 255 characters");
    char text[CLI_TEXT_LEN];
    strcpy(text, line);
    char *tok[2 * CLI_MAX_ARGS + 2];
    int n = split(text, tok, 2 * CLI_MAX_ARGS + 1);
    if (n == 0)
        return refuse(why, width, "empty command");
    if (strlen(tok[0]) != 1 || tok[0][0] < '1' || tok[0][0] > '9')
        return refuse(why, width, "unknown command");
    int args = n - 1;
    char **arg = tok + 1;
    switch (tok[0][0]) {
    case '1':
        return args == 0 ? 0 : refuse(why, width, "command 1 takes no arguments");
    case '2':
        if (args < 1 || args > CLI_MAX_ARGS)
            return refuse(why, width, "command 2 takes 1 to 99 parameter names");
        for (int i = 0; i < args; i++)
            if (is_object_path(arg[i]))
                return refuse(why, width, "command 2 takes parameter names, not object paths");
        return 0;
    case '3':
        if (args != 4)
            return refuse(why, width, "command 3 takes four integers: level mode size module");
        for (int i = 0; i < 4; i++)
            if (!is_integer(arg[i]))
                return refuse(why, width, "command 3 takes four integers: level mode size module");
        /* The size is bounded so that the log can't fill its partition. */
        if (atoi(arg[2]) < 0 || atoi(arg[2]) > log_size_max_kib())
            return refuse(why, width,
                          "command 3 takes a log size of 0 (unchanged) to the device's limit in "
                          "KiB");
        return 0;
    case '4':
        return args == 1 && is_integer(arg[0]) && atoi(arg[0]) >= 0
                   ? 0
                   : refuse(why, width, "command 4 takes one integer of 0 or more");
    case '5':
        return args == 1 && is_integer(arg[0]) && atoi(arg[0]) >= 1
                   ? 0
                   : refuse(why, width, "command 5 takes an interval of 1 second or more");
    case '6':
        if (args < 2 || args % 2 != 0 || args > 2 * CLI_MAX_ARGS)
            return refuse(why, width, "command 6 takes 1 to 99 pairs of a table path and a number");
        for (int i = 0; i < args; i += 2)
            if (!is_object_path(arg[i]) || !is_integer(arg[i + 1]) || atoi(arg[i + 1]) < 1)
                return refuse(why, width,
                              "command 6 takes pairs of a table path ending in \".\" and an "
                              "instance number of 1 or more");
        return 0;
    case '7':
        if (args < 1)
            return refuse(why, width, "command 7 takes instance paths");
        for (int i = 0; i < args; i++)
            if (!is_object_path(arg[i]))
                return refuse(why, width, "command 7 takes instance paths ending in \".\"");
        return 0;
    case '8':
        return args == 1 && (!strcmp(arg[0], "0") || !strcmp(arg[0], "1"))
                   ? 0
                   : refuse(why, width, "command 8 takes 0 or 1");
    case '9':
        return args == 1 && is_integer(arg[0]) && atoi(arg[0]) >= 0
                   ? 0
                   : refuse(why, width, "command 9 takes a time in seconds since 1970");
    }
    return refuse(why, width, "unknown command");
}

/* The op of a parameter function: read, write, and the agent's own read of
 * a secret (a value the XML marks hidden or secured reads back empty with
 * DEV_OP_READ; a client of the agent that must use it, such as the XMPP
 * log-in, reads it with DEV_OP_READ_SECRET, which the ACS never reaches). */
enum {
    DEV_OP_READ = 0,
    DEV_OP_WRITE = 1,
    DEV_OP_READ_SECRET = 2,
};

/* Result codes of parameter and object functions. */
enum {
    DEV_OK = 0,
    DEV_REBOOT = 1,
    DEV_DIAGNOSTIC = 2,
    DEV_BOOTSTRAP = 3,
    DEV_INVALID = -2,
};

/* Results of the diagnostic function: 0 when the requested tests ran to
 * their end, whatever they found (and any other failure): the ACS hears of
 * it with "8 DIAGNOSTICS COMPLETE". DEV_DIAG_CANCELED when every test it
 * began was cancelled or superseded by the ACS meanwhile (a new request
 * runs after its own session): nothing ended, so nothing is reported. */
#define DEV_DIAG_CANCELED 1

/* The calling convention of every device function, one type per kind. The
 * host device library declares each function it exports through these
 * types, so a definition of another signature fails to compile there. */
/* Parameter functions, obj_dev_func, the DeviceId functions, paramkey. */
typedef int (*dev_param_fn)(int op, void *value, int *locate);
/* obj_instance_func: at most max instance numbers of the table at locate. */
typedef int (*dev_instance_fn)(int *buf, int *locate, int max);
/* install, taskreb, factory_reset, diagnostic, downsys, downkil. */
typedef int (*dev_void_fn)(void);
/* wandev: the WAN address parameter's name, 100 bytes. */
typedef int (*dev_wandev_fn)(char *name);
/* downpar: image kind (0 firmware, 1 web content, 2 configuration). */
typedef int (*dev_image_kind_fn)(const char *image, int length, int kind);
/* taskwst, taskweb, taskfla. */
typedef int (*dev_image_fn)(const char *image, int length);
/* upfig, uplog: the file into buf (size bytes); the byte count (any bytes),
 * or 0 for text up to its first NUL, or -1. */
typedef int (*dev_file_fn)(char *buf, int size);
/* trcmd. */
typedef int (*dev_command_fn)(const char *command);
/* Texts a library may export under the fixed names below (the agent looks
 * them up and goes without when they are missing): why the last image
 * check of the calling thread refused an image ("" when it passed), and
 * how firmware images are checked (logged once at start). */
typedef const char *(*dev_text_fn)(void);
#define DEV_IMAGE_REFUSAL_FN "dev_image_refusal"
#define DEV_FIRMWARE_POLICY_FN "dev_firmware_policy"

/* The TR-143 diagnostics records (the agent's diagnostics files). */
struct udpdiag_info {
    unsigned short enable;
    char interface[256];
    int udp_port;
    char source_ip[256];
    unsigned short echo_plus_enabled;
    unsigned short echo_plus_supported;
    int packets_received;
    int packets_responded;
    int bytes_received;
    int bytes_responded;
    char time_first_packet[32];
    char time_last_packet[32];
};

struct uldiag_info {
    char state[32];
    char interface[256];
    char url[256];
    unsigned short dscp;
    unsigned short ethernet_priority;
    int test_file_length;
    char rom_time[32];
    char bom_time[32];
    char eom_time[32];
    int total_bytes_sent;
    char tcp_open_request_time[32];
    char tcp_open_response_time[32];
};

struct dldiag_info {
    char state[32];
    char interface[256];
    char url[256];
    unsigned short dscp;
    unsigned short ethernet_priority;
    char rom_time[32];
    char bom_time[32];
    char eom_time[32];
    int test_bytes_received;
    int total_bytes_received;
    char tcp_open_request_time[32];
    char tcp_open_response_time[32];
};

extern "C" {
int init_udpdiag_info();
int init_uldiag_info();
int init_dldiag_info();
int get_udpdiag_info(udpdiag_info *rec);
int get_uldiag_info(uldiag_info *rec);
int get_dldiag_info(dldiag_info *rec);
int set_udpdiag_info(const udpdiag_info *rec);
int set_uldiag_info(const uldiag_info *rec);
int set_dldiag_info(const dldiag_info *rec);
}

/* The STUN settings (the agent's stun.conf, 14 lines). */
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

/* The agent's own address on its last connection to the ACS (IPv4 dotted,
 * IPv6 without brackets): the address the ACS reaches it at, which the
 * ConnectionRequestURL names. Found with dlsym like the records above.
 * 0, or -1 before the first connection (or when width is too small). */
extern "C" {
int cwmp_local_address(char *out, size_t width);
}

/* After the device library changed the instances of a table it keeps
 * (results of a diagnostic), it asks the agent to take them from the
 * table's obj_instance_func again (table path ending in "."): instances
 * gone are removed with their attributes, new ones added. Found with dlsym
 * like the records above; never to be called from a device function the
 * agent is calling (the agent holds its tree's lock then). 0 / -1. */
extern "C" {
int cwmp_sync_instances(const char *table_path);
}

/* The session retry settings (ManagementServer.CWMPRetryMinimumWaitInterval
 * and CWMPRetryIntervalMultiplier): 4-byte store records the device library
 * writes and the agent reads at every retry; absent, TR-069's defaults. */
#define DEV_REC_RETRY_MIN_WAIT 0x300024u
#define DEV_REC_RETRY_MULTIPLIER 0x300025u
#define RETRY_MIN_WAIT_DEFAULT 5
#define RETRY_MIN_WAIT_MAX 65535
#define RETRY_MULTIPLIER_DEFAULT 2000
#define RETRY_MULTIPLIER_MIN 1000
#define RETRY_MULTIPLIER_MAX 65535

/* ManagementServer.EnableCWMP: a 4-byte store record, absent meaning true.
 * While it holds 0 the agent opens no session and accepts no connection
 * request; the events wait. Only a LAN-side program writing the record (or
 * a factory reset, which removes it) turns CWMP on again, since no ACS can
 * reach the device meanwhile: the agent reads it before every session and
 * every connection request. */
#define DEV_REC_ENABLE_CWMP 0x300026u
/* ManagementServer.DefaultActiveNotificationThrottle: seconds a session
 * whose only news is an active value change waits after the end of the
 * last successful session (4-byte record, absent 0: no wait). */
#define DEV_REC_NOTIFY_THROTTLE 0x300027u

/* The ACS settings of the device's DHCP lease (TR-069: DHCPv4 option 43,
 * DHCPv6 option 17 of enterprise 3561, sub-options 1 to 4), as the DHCP
 * client hands them to the device library. The agent asks for them by the
 * fixed name DEV_DHCP_ACS_FN (a library without it has no DHCP discovery)
 * before each session, and only while it has no ACS URL of its own (store
 * record 0x300005): a URL set by the ACS or the store wins. */
#define DEV_DHCP_ACS_FN "dev_dhcp_acs"
struct dhcp_acs_info {
    char url[256];              /* sub-option 1; empty: none */
    char provisioning_code[65]; /* sub-option 2 */
    int retry_min_wait;         /* sub-option 3 (1 to 65535); 0: not given */
    int retry_multiplier;       /* sub-option 4 (1000 to 65535); 0: not given */
    int changed;                /* 1: url differs from the one handed out before */
};
/* 0 with info filled (url non-empty), -1 when the lease named no ACS. The
 * library applies the lease's other settings itself (the ProvisioningCode
 * it reports, the retry records DEV_REC_RETRY_*); the agent takes the URL
 * and sends "0 BOOTSTRAP" when changed is 1. */
typedef int (*dev_dhcp_acs_fn)(dhcp_acs_info *info);

#endif
