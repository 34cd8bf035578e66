/*
 * logger: every diagnostic line of the agent.
 *
 * LOG(module, level, fmt, ...) filters on the call site before anything is
 * evaluated; logger() writes one entry under the mutex `mut`, which is the
 * innermost lock of the process. The settings are read at every call and
 * may be changed at any time by set_logger (the local command channel).
 * Each source unit defines LOG_UNIT (its own name) before using LOG.
 *
 * Secrets never reach a line: logger() masks the value of Authorization
 * headers and of anything introduced as a password before it writes.
 */
#ifndef ORVANE_LOGGER_H
#define ORVANE_LOGGER_H

#include <atomic>

extern std::atomic<int> def_level;
extern std::atomic<int> log_out_mode;
extern std::atomic<int> log_size;
extern std::atomic<int> log_module;

int init_logger();
int logger(int level, const char *file, int line, const char *function, const char *format, ...)
    __attribute__((format(printf, 5, 6)));
/* A size of 0 keeps log_size; any other is bounded to 1..log_size_max_kib(). */
int set_logger(int level, int mode, int size, int module);
/* size bounded to 1..log_size_max_kib() (logged when it was not). */
int clamp_log_size(int size);
int exit_logger();

/* Masks secrets in place (exposed for tests and for callers that print). */
void log_mask_secrets(char *text);

#define LOG(module, level, ...)                                                                    \
    do {                                                                                           \
        if ((log_module == 0 || log_module == (module)) && def_level >= (level))                   \
            logger((level), LOG_UNIT, __LINE__, __func__, __VA_ARGS__);                            \
    } while (0)

/* Module numbers of the call sites. */
enum {
    MOD_MAIN = 0,
    MOD_AUTH = 1,
    MOD_CLI = 3,
    MOD_COMM = 4,
    MOD_TRF = 6,
    MOD_EVENT = 7,
    MOD_SESSION = 8,
    MOD_INIT = 9,
    MOD_RES = 11,
    MOD_DLCONF = 12,
    MOD_STUN = 13,
};

#endif
