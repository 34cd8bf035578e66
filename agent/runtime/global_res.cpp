/*
 * global_res: process-wide settings and helpers shared by every unit.
 */
#include "global_res.h"

#include "logger.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>

// Holds the paths, semaphores and retry limit that the units share, with helpers that copy text
// and signal threads. init_conf_path checks conf_dir and log_dir and then builds the file paths
// from them, so both directories and tr181 must be set before it runs. The retry limit has a lock
// of its own, which init_try_time sets up and the getter and setter take.
static const char LOG_UNIT[] = "global_res";

char conf_dir[PATH_BUF];
char log_dir[PATH_BUF];
char dl_conf_path[PATH_BUF];
char attri_conf_path[PATH_BUF];
char log_file_path[PATH_BUF];
char log_file_bak[PATH_BUF];
char param_conf_path[PATH_BUF];
char agent_conf_path[PATH_BUF];
char fr_conf_path[PATH_BUF];
char task_conf_path[PATH_BUF];
char stun_conf_path[PATH_BUF];

int tr181;
void *handle;
std::atomic<int> inform_retry{0};

sem_t SEM_INFORM, SEM_SEND, SEM_RECV, SEM_CONNECTED, SEM_HANDLER_ABORT;
pthread_mutex_t tree_lock;

static int max_try_time = 10;
static pthread_mutex_t try_time_lock;

/* The longest file name appended to a directory. */
static const size_t longest_name = sizeof("tasklist_conf.conf") - 1;

// width is the whole size of dst, terminator included: "abcdef" into width 4 stores "abc". A null
// src counts as empty text, and a zero width writes nothing.
void copy_field(char *dst, size_t width, const char *src)
{
    if (width == 0)
        return;
    if (!src)
        src = "";
    size_t n = strnlen(src, width - 1);
    memcpy(dst, src, n);
    dst[n] = '\0';
}

const char *libdev_path()
{
    const char *p = getenv("ORVANE_LIBDEV");
    // A variable that is set but empty counts as unset.
    return (p && *p) ? p : "/lib/libdev.so";
}

/* A directory must be absolute, end with "/", leave room for every file
 * name, and open. */
static int check_dir(const char *dir, const char *wrong_form)
{
    size_t len = strlen(dir);
    // The length is tested first, so dir[len - 1] never reads before the text. longest_name is 18,
    // and >= keeps one byte for the terminator: a directory of 10 characters needs a PATH_BUF of
    // at least 29.
    if (len == 0 || dir[0] != '/' || dir[len - 1] != '/' || len + longest_name >= PATH_BUF) {
        printf("%s\n", wrong_form);
        return -1;
    }
    DIR *d = opendir(dir);
    if (!d) {
        printf("can not open directory: %s\n", dir);
        return -1;
    }
    closedir(d);
    return 0;
}

/* Directory plus file name; the caller has checked that it fits. */
static void join_path(char *dst, const char *dir, const char *name)
{
    size_t dl = strnlen(dir, PATH_BUF - 1);
    // Bounded by what dir left over, so dl + nl is at most PATH_BUF - 1 and the terminator still
    // fits.
    size_t nl = strnlen(name, PATH_BUF - 1 - dl);
    memcpy(dst, dir, dl);
    memcpy(dst + dl, name, nl);
    dst[dl + nl] = '\0';
}

int init_conf_path()
{
    if (check_dir(conf_dir, "the path of configure file directory should be /dir/.") != 0)
        return -1;
    if (check_dir(log_dir, "the path of log file directory should be /dir/.") != 0)
        return -1;
    join_path(dl_conf_path, conf_dir, "dl.conf");
    join_path(attri_conf_path, conf_dir, "attri.conf");
    join_path(log_file_path, log_dir, "cpe.log");
    join_path(log_file_bak, log_dir, "cpe.log.bak");
    // The choice is made once here; changing tr181 later doesn't alter the path.
    join_path(param_conf_path, conf_dir, tr181 ? "param_tr181.xml" : "param.xml");
    join_path(agent_conf_path, conf_dir, "agent.conf");
    join_path(fr_conf_path, conf_dir, "fr.conf");
    join_path(task_conf_path, conf_dir, "tasklist_conf.conf");
    join_path(stun_conf_path, conf_dir, "stun.conf");
    return 0;
}

time_t dev_get_cur_time()
{
    time_t now = time(nullptr);
    if (now == static_cast<time_t>(-1))
        LOG(MOD_TRF, 1, "Can't get current time\n");
    return now;
}

int init_try_time()
{
    inform_retry = 0;
    if (pthread_mutex_init(&try_time_lock, nullptr) != 0)
        return -1;
    return 0;
}

void set_max_try_time(int n)
{
    pthread_mutex_lock(&try_time_lock);
    max_try_time = n;
    pthread_mutex_unlock(&try_time_lock);
}

int get_max_try_time()
{
    pthread_mutex_lock(&try_time_lock);
    int n = max_try_time;
    pthread_mutex_unlock(&try_time_lock);
    return n;
}

// Destroying and initialising again drops posts left over from earlier use, which would let the
// next wait return at once. No thread may be waiting on these three during the call. SEM_INFORM
// and SEM_CONNECTED keep their counts.
int reset_sys_sem()
{
    sem_destroy(&SEM_SEND);
    sem_init(&SEM_SEND, 0, 0);
    sem_destroy(&SEM_RECV);
    sem_init(&SEM_RECV, 0, 0);
    sem_destroy(&SEM_HANDLER_ABORT);
    sem_init(&SEM_HANDLER_ABORT, 0, 0);
    return 0;
}

int post_signal(pthread_t thread, int sig)
{
    // An all-zero thread id stands for no thread, and pthread_kill must not be given one.
    if (thread == pthread_t{})
        return -1;
    if (pthread_kill(thread, sig) != 0) {
        LOG(MOD_RES, 1, "Can't send signal %d\n", sig);
        return -1;
    }
    return 0;
}
