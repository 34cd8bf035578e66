/*
 * command_channel: the local command channel's thread p_CLI. Other
 * programs of the gateway tell the agent what it cannot see through one
 * System V message queue (model/CLI_queue.h); each command is applied to
 * the tree under tree_lock. The queue is persistent, so commands sent while
 * the agent is down wait for it.
 */
#include "connreq/command_channel.h"

#include "model/CLI.h"
#include "model/CLI_queue.h"
#include "model/TRF_param.h"
#include "runtime/agent_conf.h"
#include "runtime/event_hook.h"
#include "runtime/global_res.h"
#include "runtime/logger.h"
#include "runtime/periodic.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

static const char LOG_UNIT[] = "CLI";

/* The fixed periodic-inform parameters of the active data model. */
static void periodic_name(char *out, size_t width, const char *leaf)
{
    snprintf(out, width, "%s.ManagementServer.%s", tr181 ? "Device" : "InternetGatewayDevice",
             leaf);
}

/* val_changed for one fixed name; asks for a session on an active change. */
static int one_changed(const char *leaf)
{
    char name[PARAM_PATH_LEN];
    periodic_name(name, sizeof(name), leaf);
    const char *names[] = {name};
    int rc = val_changed(names, 1);
    if (rc == 2)
        sem_post(&SEM_INFORM);
    return rc < 0 ? -1 : 0;
}

int process_mq(const char *line)
{
    char why[128];
    if (cli_check_command(line, why, sizeof(why)) != 0) {
        char first[CLI_TEXT_LEN] = {};
        sscanf(line, "%255s", first);
        if (strlen(first) != 1 || first[0] < '1' || first[0] > '9')
            LOG(MOD_CLI, 1, "Receive wrong MQ string.\n");
        else
            LOG(MOD_CLI, 1, "Refused command: %s\n", why);
        return -1;
    }
    char text[CLI_TEXT_LEN];
    COPY_FIELD(text, line);
    char *tok[2 * CLI_MAX_ARGS + 2];
    int n = cli_detail::split(text, tok, 2 * CLI_MAX_ARGS + 1);
    char **arg = tok + 1;
    int args = n - 1;
    switch (tok[0][0]) {
    case '1':
        LOG(MOD_CLI, 3, "ACL_changed\n");
        if (post_event("0 BOOTSTRAP", "") != 0)
            return -1;
        sem_post(&SEM_INFORM);
        return 0;
    case '2': {
        int rc = val_changed(arg, args);
        if (rc == 2)
            sem_post(&SEM_INFORM);
        return rc < 0 ? -1 : 0;
    }
    case '3':
        return set_logger(atoi(arg[0]), atoi(arg[1]), atoi(arg[2]), atoi(arg[3]));
    case '4':
        set_max_try_time(atoi(arg[0]));
        return 0;
    case '5':
        set_g_period_iv(atoi(arg[0]));
        /* Kept as the ACS's setting is, so it reads back and outlives a restart. */
        if (keep_periodic_setting('5', atoi(arg[0])) != 0)
            LOG(MOD_CLI, 1, "Periodic inform interval not stored: it holds until a restart\n");
        /* The schedule keeps its reference time with the new interval. */
        set_flag_periodtime_change(1);
        return one_changed("PeriodicInformInterval");
    case '6':
        for (int i = 0; i < args; i += 2) {
            if (add_multi_obj(arg[i], atoi(arg[i + 1])) != 0) {
                LOG(MOD_CLI, 1, "Add object %s failed\n", arg[i]);
                return -1;
            }
        }
        return 0;
    case '7':
        for (int i = 0; i < args; i++) {
            if (del_multi_obj(arg[i]) != 0) {
                LOG(MOD_CLI, 1, "Del object %s failed\n", arg[i]);
                return -1;
            }
        }
        return 0;
    case '8':
        set_g_period_enable(atoi(arg[0]));
        if (keep_periodic_setting('8', atoi(arg[0])) != 0)
            LOG(MOD_CLI, 1, "Periodic inform enable not stored: it holds until a restart\n");
        return one_changed("PeriodicInformEnable");
    case '9':
        set_g_period_time(static_cast<unsigned>(atoi(arg[0])));
        if (keep_periodic_setting('9', atoi(arg[0])) != 0)
            LOG(MOD_CLI, 1, "Periodic inform time not stored: it holds until a restart\n");
        set_flag_periodtime_change(1);
        return one_changed("PeriodicInformTime");
    }
    return -1;
}

/* The port the command thread occupies; ORVANE_CLI_PORT overrides it (0: any). */
static int cli_port()
{
    const char *env = getenv("ORVANE_CLI_PORT");
    return env && *env ? atoi(env) : 1234;
}

/* Holds the command channel's port on the loopback address: the device's
 * other programs know the agent is up by it, and nothing on the LAN can
 * reach it. Nothing is ever accepted. Another local program that holds the
 * port already only delays this thread, never the command queue. */
static void *func_CLI_port(void *)
{
    int port = cli_port();
    unsigned tries = 0;
    for (;;) {
        int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (sock < 0) {
            LOG(MOD_CLI, 1, "Create socket failed.\n");
            return nullptr;
        }
        int one = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        sockaddr_in addr = {};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<uint16_t>(port));
        if (bind(sock, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0) {
            if (listen(sock, 1) != 0) {
                LOG(MOD_CLI, 1, "Listen sockfd failed.\n");
                close(sock);
                return nullptr;
            }
            LOG(MOD_CLI, 4, "listen ok.\n");
            return nullptr; /* the socket stays open for the life of the process */
        }
        close(sock);
        /* Logged at the first failure and then once a minute, not every try. */
        if (tries++ % 20 == 0)
            LOG(MOD_CLI, 1, "Bind sockfd failed.\n");
        sleep(3);
    }
}

static void *func_CLI(void *)
{
    pthread_attr_t attr;
    pthread_t port_thread;
    bool started = false;
    if (pthread_attr_init(&attr) == 0) {
        started = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED) == 0 &&
                  pthread_create(&port_thread, &attr, func_CLI_port, nullptr) == 0;
        pthread_attr_destroy(&attr);
    }
    if (!started)
        LOG(MOD_CLI, 1, "The command port thread could not start; the queue is served\n");

    key_t key = ftok(cli_key_path(), CLI_KEY_PROJECT);
    if (key == static_cast<key_t>(-1)) {
        LOG(MOD_CLI, 1, "msgget failed.\n");
        return nullptr;
    }
    int found = msgget(key, 0);
    bool foreign = found >= 0 && !cli_queue_is_own(found);
    int qid = cli_queue_open(true);
    if (qid < 0) {
        if (errno == EPERM)
            LOG(MOD_CLI, 1,
                "The command queue of %s belongs to another user and cannot be replaced\n",
                cli_key_path());
        LOG(MOD_CLI, 1, "Creat message queue failed.\n");
        return nullptr;
    }
    if (foreign)
        LOG(MOD_CLI, 1,
            "The command queue of %s was not the agent's own (owner or mode): made anew\n",
            cli_key_path());
    for (;;) {
        cli_msg m;
        memset(&m, 0, sizeof(m));
        /* An oversized message is cut rather than left to block the queue. */
        ssize_t got = msgrcv(qid, &m, sizeof(m.text), 0, MSG_NOERROR);
        if (got < 0) {
            int err = errno;
            if (err == EINTR)
                continue;
            LOG(MOD_CLI, 1, "msgrcv failed.\n");
            if (err == EIDRM || err == EINVAL) {
                /* Someone removed the queue: make a new one. */
                sleep(1);
                int again = cli_queue_open(true);
                if (again >= 0)
                    qid = again;
            }
            continue;
        }
        m.text[got < CLI_TEXT_LEN ? got : CLI_TEXT_LEN - 1] = '\0';
        LOG(MOD_CLI, 3, "Receive MQ string: %s\n", m.text);
        pthread_mutex_lock(&tree_lock);
        int rc = process_mq(m.text);
        pthread_mutex_unlock(&tree_lock);
        if (rc == 0)
            LOG(MOD_CLI, 3, "Invoke process_mq() success\n");
        else
            LOG(MOD_CLI, 1, "Invoke process_mq() failed\n");
    }
    return nullptr;
}

int init_CLI()
{
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) {
        LOG(MOD_CLI, 1, "Thread attribute creation failed\n");
        return -1;
    }
    if (pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED) != 0) {
        LOG(MOD_CLI, 1, "Set detached attribute failed\n");
        pthread_attr_destroy(&attr);
        return -1;
    }
    pthread_t p_CLI;
    int err = pthread_create(&p_CLI, &attr, func_CLI, nullptr);
    pthread_attr_destroy(&attr);
    if (err != 0) {
        LOG(MOD_CLI, 1, "Create thread p_CLI failed\n");
        return -1;
    }
    return 0;
}
