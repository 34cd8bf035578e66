/*
 * log_limit: the largest rotation size of cpe.log, in KiB. cpe.log and
 * cpe.log.bak together never hold much more than twice this, so a log that
 * is left running can't fill the partition it shares with the agent's
 * files. The device sets it with ORVANE_LOG_SIZE_MAX (a whole number of KiB
 * of 1 or more); 64 otherwise.
 *
 * Inline so that the agent and the command-line tool share one definition.
 */
#ifndef ORVANE_LOG_LIMIT_H
#define ORVANE_LOG_LIMIT_H

#include <cstdlib>

#define LOG_SIZE_MAX_DEFAULT 64

inline int log_size_max_kib()
{
    const char *env = getenv("ORVANE_LOG_SIZE_MAX");
    if (!env || !*env)
        return LOG_SIZE_MAX_DEFAULT;
    char *end = nullptr;
    long v = strtol(env, &end, 10);
    return *end == '\0' && v >= 1 && v <= 1024 * 1024 ? static_cast<int>(v)
                                                       : LOG_SIZE_MAX_DEFAULT;
}

#endif
