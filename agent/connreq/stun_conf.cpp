/*
 * stun_conf: reading and writing stun.conf.
 */
#include "connreq/stun_conf.h"

#include "runtime/atomic_file.h"
#include "runtime/global_res.h"
#include "runtime/logger.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <string>
#include <unistd.h>

static const char LOG_UNIT[] = "stun_conf";

static const char STUN_CONF_FMT[] = "%s\n%d\n%d\n%s\n%d\n%s\n%s\n%d\n%d\n%d\n%d\n%d\n%d\n%d\n";

static pthread_mutex_t stun_conf_lock = PTHREAD_MUTEX_INITIALIZER;

void stun_conf_defaults(stun_info *rec)
{
    memset(rec, 0, sizeof(*rec));
    rec->notify_limit = 10;
    rec->stun_enable = 1;
    rec->server_port = 3478;
    rec->max_keepalive = 10;
    rec->keepalive = 10;
    rec->nat_detected = 0;
    rec->retry_limit = 3;
    rec->resp_timeout = 2;
    rec->backoff = 30;
    rec->local_port = 50001;
}

static int read_locked(stun_info *rec)
{
    if (access(stun_conf_path, F_OK) != 0) {
        LOG(MOD_STUN, 1, "File %s not exist\n", stun_conf_path);
        return -1;
    }
    FILE *f = fopen(stun_conf_path, "r");
    if (!f) {
        LOG(MOD_STUN, 1, "Can't open file %s\n", stun_conf_path);
        return -1;
    }
    char buf[STUN_CONF_READ_MAX + 1];
    size_t n = fread(buf, 1, STUN_CONF_READ_MAX, f);
    fclose(f);
    if (n == 0) {
        LOG(MOD_STUN, 1, "Read file %s error\n", stun_conf_path);
        return -1;
    }
    buf[n] = '\0';
    memset(rec, 0, sizeof(*rec));
    char *text_fields[] = {rec->udp_conn_req_addr, nullptr,      nullptr, rec->server_addr, nullptr,
                           rec->username,          rec->password};
    size_t text_widths[] = {sizeof(rec->udp_conn_req_addr), 0, 0,
                            sizeof(rec->server_addr),       0, sizeof(rec->username),
                            sizeof(rec->password)};
    int *numbers[] = {nullptr,           &rec->notify_limit,
                      nullptr,           nullptr,
                      &rec->server_port, nullptr,
                      nullptr,           &rec->max_keepalive,
                      &rec->keepalive,   &rec->nat_detected,
                      &rec->retry_limit, &rec->resp_timeout,
                      &rec->backoff,     &rec->local_port};
    int line = 0;
    char *p = buf;
    while (*p) {
        char *end = strchr(p, '\n');
        if (end)
            *end = '\0';
        if (line >= STUN_CONF_LINES) {
            LOG(MOD_STUN, 1, "get stun.conf ERROR!\n");
            return -1;
        }
        if (line == 2)
            rec->stun_enable = static_cast<unsigned short>(atoi(p));
        else if (line < 7 && text_fields[line])
            copy_field(text_fields[line], text_widths[line], p);
        else
            *numbers[line] = atoi(p);
        line++;
        if (!end)
            break;
        p = end + 1;
    }
    return 0;
}

static int write_locked(const stun_info *rec)
{
    int n = snprintf(nullptr, 0, STUN_CONF_FMT, rec->udp_conn_req_addr, rec->notify_limit,
                     rec->stun_enable, rec->server_addr, rec->server_port, rec->username,
                     rec->password, rec->max_keepalive, rec->keepalive, rec->nat_detected,
                     rec->retry_limit, rec->resp_timeout, rec->backoff, rec->local_port);
    if (n <= 0)
        return -1;
    std::string text(static_cast<size_t>(n), '\0');
    snprintf(text.data(), text.size() + 1, STUN_CONF_FMT, rec->udp_conn_req_addr, rec->notify_limit,
             rec->stun_enable, rec->server_addr, rec->server_port, rec->username, rec->password,
             rec->max_keepalive, rec->keepalive, rec->nat_detected, rec->retry_limit,
             rec->resp_timeout, rec->backoff, rec->local_port);
    /* The STUN password is a plain line: owner-only, and wiped after use. */
    int rc = replace_file(stun_conf_path, text.data(), text.size(), 0600);
    int err = errno;
    memset(text.data(), 0, text.size());
    if (rc != 0) {
        LOG(MOD_STUN, 1, "Can't write %s: %s\n", stun_conf_path, strerror(err));
        return -1;
    }
    return 0;
}

extern "C" int get_stun_conf(stun_info *rec)
{
    pthread_mutex_lock(&stun_conf_lock);
    int rc = read_locked(rec);
    pthread_mutex_unlock(&stun_conf_lock);
    return rc;
}

extern "C" int set_stun_conf(const stun_info *rec)
{
    pthread_mutex_lock(&stun_conf_lock);
    int rc = write_locked(rec);
    pthread_mutex_unlock(&stun_conf_lock);
    return rc;
}

extern "C" int update_stun_conf(int (*edit)(stun_info *rec, void *arg), void *arg)
{
    pthread_mutex_lock(&stun_conf_lock);
    stun_info rec;
    int rc = read_locked(&rec);
    if (rc == 0)
        rc = edit(&rec, arg);
    if (rc == 0)
        rc = write_locked(&rec);
    memset(&rec, 0, sizeof(rec));
    pthread_mutex_unlock(&stun_conf_lock);
    return rc;
}

extern "C" int init_stun_conf()
{
    stun_info rec;
    if (access(stun_conf_path, F_OK) == 0) {
        int rc = get_stun_conf(&rec);
        memset(&rec, 0, sizeof(rec));
        if (rc == 0)
            return 0;
        /* Settings the ACS may set again; a file that can't be read must
         * not keep the STUN client (or the start) from running. */
        LOG(MOD_STUN, 1, "%s damaged: its settings dropped, the defaults written\n",
            stun_conf_path);
    }
    stun_conf_defaults(&rec);
    if (set_stun_conf(&rec) != 0) {
        LOG(MOD_STUN, 1, "Set agent info error!\n");
        return -1;
    }
    return 0;
}
