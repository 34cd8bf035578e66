/*
 * logger: entries to standard error, cpe.log or both, with rotation to
 * cpe.log.bak. `mut` guards the stream and the rotation; once a rotation
 * fails the stream stays closed until the agent restarts.
 */
#include "logger.h"

#include "global_res.h"

#include <dev_iface.h>

#include <cctype>
#include <cerrno>
#include <fcntl.h>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <pthread.h>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

static const char LOG_UNIT[] = "logger";

std::atomic<int> def_level{4};
std::atomic<int> log_out_mode{0};
std::atomic<int> log_size{30};
std::atomic<int> log_module{0};

static FILE *log_stream;
static pthread_mutex_t mut = PTHREAD_MUTEX_INITIALIZER;

/* Entries made before init_logger (the first start-up lines, written before
 * the command line and the paths are known) are kept here and written once
 * the logger is set up, where the settings of that moment say; a start that
 * fails before that prints them on standard error. */
static bool logger_initialised;
static std::string early_entries;
static const size_t EARLY_ENTRIES_MAX = 64 * 1024;

static void write_entries(const char *text, int mode)
{
    if (mode == 0 || mode == 2 || !log_stream) {
        fputs(text, stderr);
        fflush(stderr);
    }
    if ((mode == 1 || mode == 2) && log_stream) {
        fputs(text, log_stream);
        fflush(log_stream);
    }
}

static void flush_early_entries_at_exit()
{
    pthread_mutex_lock(&mut);
    if (!early_entries.empty())
        write_entries(early_entries.c_str(), 0);
    early_entries.clear();
    pthread_mutex_unlock(&mut);
}

/* The 24-character asctime form without its line end. */
static void time_text(char out[32])
{
    time_t now = time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    char buf[32];
    asctime_r(&tm, buf);
    buf[24] = '\0';
    snprintf(out, 32, "%s", buf);
}

/* Masks a value: a header value runs to the line end, any other value to
 * the next delimiter. Returns the end of the masked run. */
static char *mask_from(char *p, bool to_eol)
{
    while (*p == ' ' || *p == '\t')
        p++;
    while (*p && *p != '\r' && *p != '\n' &&
           (to_eol || (*p != '<' && *p != '&' && *p != ',' && *p != ';' && *p != '"' &&
                       *p != '\'' && *p != ' ')))
        *p++ = '*';
    return p;
}

void log_mask_secrets(char *text)
{
    static const char *const keys[] = {"authorization:", "password"};
    for (const char *key : keys) {
        size_t klen = strlen(key);
        for (char *p = text; *p; p++) {
            if (strncasecmp(p, key, klen) != 0)
                continue;
            char *v = p + klen;
            if (key[klen - 1] != ':') {
                /* "password", "Password>", "password=", "password: " ... */
                while (*v && *v != '=' && *v != ':' && *v != '>' && *v != '\n' &&
                       (isalnum(static_cast<unsigned char>(*v)) || *v == '_' || *v == '"'))
                    v++;
                if (*v != '=' && *v != ':' && *v != '>')
                    continue;
                v++;
                if (*v == '"')
                    v++;
            }
            p = mask_from(v, key[klen - 1] == ':');
            if (!*p)
                break;
        }
    }
}

/* The log is the agent's alone: created 0600, and a log an earlier version
 * left open to others is closed to them before anything more goes in. */
static FILE *open_log_file(const char *path)
{
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return nullptr;
    struct stat st;
    if (fstat(fd, &st) != 0 || ((st.st_mode & 077) != 0 && fchmod(fd, 0600) != 0)) {
        close(fd);
        return nullptr;
    }
    FILE *f = fdopen(fd, "a");
    if (!f)
        close(fd);
    return f;
}

int init_logger()
{
    pthread_mutex_lock(&mut);
    log_stream = open_log_file(log_file_path);
    int err = errno;
    logger_initialised = true;
    if (!early_entries.empty()) {
        int mode = log_out_mode;
        write_entries(early_entries.c_str(), mode < 0 || mode > 2 ? 0 : mode);
        early_entries.clear();
        early_entries.shrink_to_fit();
    }
    pthread_mutex_unlock(&mut);
    if (!log_stream) {
        fprintf(stderr, "logger[155](init_logger):Create log file, %s\n", strerror(err));
        return -1;
    }
    return 0;
}

int logger(int, const char *file, int line, const char *function, const char *format, ...)
{
    char now[32];
    pthread_mutex_lock(&mut);
    time_text(now);
    if (!logger_initialised) {
        va_list ap;
        va_start(ap, format);
        char msg[1024];
        vsnprintf(msg, sizeof(msg), format, ap);
        va_end(ap);
        log_mask_secrets(msg);
        char entry[1200];
        snprintf(entry, sizeof(entry), "%s,%s[%d](%s): %s", now, file, line, function, msg);
        if (early_entries.empty())
            atexit(flush_early_entries_at_exit);
        if (early_entries.size() + strlen(entry) <= EARLY_ENTRIES_MAX)
            early_entries += entry;
        pthread_mutex_unlock(&mut);
        return 0;
    }
    /* Without cpe.log (it could not be opened, or a rotation failed) the
     * entry still goes to standard error, so a full partition does not
     * silence the agent; the caller hears it was not logged to the file. */
    bool no_file = !log_stream;
    struct stat st;
    if (no_file) {
        printf("%s,logger[72](logger):log file has not been open, must initial logger before use "
               "LOG(...)\n",
               now);
    } else if (stat(log_file_path, &st) != 0) {
        printf("%s,logger[71](logger):read log file failure\n", now);
    } else if (st.st_size > static_cast<off_t>(log_size) * 1024) {
        fclose(log_stream);
        log_stream = nullptr;
        if (rename(log_file_path, log_file_bak) != 0) {
            printf("%s,logger[81](logger):%s\n", now, strerror(errno));
            pthread_mutex_unlock(&mut);
            return -1;
        }
        log_stream = open_log_file(log_file_path);
        if (!log_stream) {
            fprintf(stderr, "%s, logger[89](logger): %s\n", now, strerror(errno));
            pthread_mutex_unlock(&mut);
            return -1;
        }
    }

    va_list ap;
    va_start(ap, format);
    va_list ap2;
    va_copy(ap2, ap);
    int n = vsnprintf(nullptr, 0, format, ap);
    va_end(ap);
    std::string msg(n > 0 ? static_cast<size_t>(n) : 0, '\0');
    if (n > 0)
        vsnprintf(msg.data(), msg.size() + 1, format, ap2);
    va_end(ap2);
    log_mask_secrets(msg.data());

    int mode = log_out_mode;
    if (mode == 0 || mode == 2 || (no_file && mode == 1)) {
        fprintf(stderr, "%s,%s[%d](%s): %s", now, file, line, function, msg.c_str());
        fflush(stderr);
    }
    if (no_file) {
        pthread_mutex_unlock(&mut);
        return -1;
    }
    if (mode == 1 || mode == 2) {
        fprintf(log_stream, "%s,%s[%d](%s): %s", now, file, line, function, msg.c_str());
        fflush(log_stream);
    }
    if (mode < 0 || mode > 2)
        fflush(nullptr);
    pthread_mutex_unlock(&mut);
    return 0;
}

int clamp_log_size(int size)
{
    int max = log_size_max_kib();
    if (size > max || size < 1) {
        int kept = size < 1 ? 1 : max;
        LOG(MOD_DLCONF, 2, "log size %d KiB out of 1..%d: %d used\n", size, max, kept);
        return kept;
    }
    return size;
}

int set_logger(int level, int mode, int size, int module)
{
    LOG(MOD_DLCONF, 4, "logger before: level %d, mode %d, size %d, module %d\n", def_level.load(),
        log_out_mode.load(), log_size.load(), log_module.load());
    def_level = level;
    log_out_mode = mode;
    log_module = module;
    if (size != 0)
        log_size = clamp_log_size(size);
    LOG(MOD_DLCONF, 4, "logger after: level %d, mode %d, size %d, module %d\n", def_level.load(),
        log_out_mode.load(), log_size.load(), log_module.load());
    return 0;
}

int exit_logger()
{
    LOG(MOD_INIT, 4, "Closed logger\n");
    pthread_mutex_lock(&mut);
    if (log_stream)
        fclose(log_stream);
    log_stream = nullptr;
    pthread_mutex_unlock(&mut);
    return 0;
}
