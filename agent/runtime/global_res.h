/*
 * global_res: the process-wide settings, derived paths, semaphores and the
 * retry limit. Paths are filled once by init_conf_path before any thread
 * other than main exists and are read-only afterwards. `max_try_time` is
 * guarded by `try_time_lock`; `inform_retry` belongs to the session threads
 * (one session at a time).
 */
#ifndef ORVANE_GLOBAL_RES_H
#define ORVANE_GLOBAL_RES_H

#include <atomic>
#include <pthread.h>
#include <semaphore.h>
#include <ctime>

#define PATH_BUF 100

extern char conf_dir[PATH_BUF];
extern char log_dir[PATH_BUF];
extern char dl_conf_path[PATH_BUF];
extern char attri_conf_path[PATH_BUF];
extern char log_file_path[PATH_BUF];
extern char log_file_bak[PATH_BUF];
extern char param_conf_path[PATH_BUF];
extern char agent_conf_path[PATH_BUF];
extern char fr_conf_path[PATH_BUF];
extern char task_conf_path[PATH_BUF];
extern char stun_conf_path[PATH_BUF];

extern int tr181;
extern void *handle; /* the device function library */
extern std::atomic<int> inform_retry;

extern sem_t SEM_INFORM, SEM_SEND, SEM_RECV, SEM_CONNECTED, SEM_HANDLER_ABORT;
extern pthread_mutex_t tree_lock;

/* The device library's path: /lib/libdev.so unless ORVANE_LIBDEV is set. */
const char *libdev_path();

int init_conf_path();
time_t dev_get_cur_time();
int init_try_time();
void set_max_try_time(int n);
int get_max_try_time();
int reset_sys_sem();
int post_signal(pthread_t thread, int sig);

/* Bounded copy into a fixed-width text field: always terminated, never overruns. */
void copy_field(char *dst, size_t width, const char *src);
#define COPY_FIELD(dst, src) copy_field((dst), sizeof(dst), (src))

#endif
