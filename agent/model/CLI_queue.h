/*
 * CLI_queue: the local command channel as its senders and its reader see it.
 *
 * Other programs of the gateway (the web pages, configuration tools, the
 * device library, orvane-notify) tell the agent about changes it cannot see
 * through one System V message queue. Its key is ftok() of a fixed file
 * (the agent's param.xml, ORVANE_MQ_PATH overrides it) with the project
 * identifier 255. A message is a type word followed by at most 256 bytes of
 * text: one NUL-terminated command line of at most 255 characters.
 *
 * Everything here is inline so that the agent, the command-line tool and
 * the device library share one definition of the format and of what the
 * agent accepts, without linking each other.
 */
#ifndef ORVANE_CLI_QUEUE_H
#define ORVANE_CLI_QUEUE_H

#include "runtime/log_limit.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/ipc.h>
#include <sys/msg.h>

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

/* The queue's identifier, or -1 (errno set). With create, a missing queue is
 * made; without, a missing queue is an error (ENOENT). */
inline int cli_queue_open(bool create)
{
    key_t key = ftok(cli_key_path(), CLI_KEY_PROJECT);
    if (key == static_cast<key_t>(-1))
        return -1;
    return msgget(key, create ? (IPC_CREAT | CLI_QUEUE_MODE) : 0);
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
            return refuse(why, width, "command 3 takes a log size of 0 (unchanged) to the "
                                      "device's limit in KiB");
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

#endif
