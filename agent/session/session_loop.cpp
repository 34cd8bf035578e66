/*
 * session_loop: the main thread's event-session loop and the boot events.
 *
 * A session starts when SEM_INFORM is posted, no connection exists and an
 * unsent event waits. After a failed session ("M RETRY CONNECT" in the
 * list) the retry wait is slept out here without any lock another thread
 * needs; an event TR-069 wants acted on at once ends it early.
 */
#include "session/session_loop.h"

#include "model/TRF_param.h"
#include "model/dev_func.h"
#include "runtime/agent_conf.h"
#include "runtime/fr_conf.h"
#include "runtime/global_res.h"
#include "runtime/logger.h"
#include "runtime/periodic.h"
#include "runtime/session_gate.h"
#include "session/event.h"
#include "session/handler.h"
#include "session/retry.h"
#include "session/soapgen.h"
#include "transport/comm.h"
#include "transport/qbuf.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <pthread.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif

static const char LOG_UNIT[] = "event";

static pthread_mutex_t event_session_lock;

static char reboot_cmd_key[33];
static int flag_reboot;

int init_session_loop()
{
    if (pthread_mutex_init(&event_session_lock, nullptr) != 0) {
        LOG(MOD_EVENT, 1, "Init mutex %s failed\n", "event_session_lock");
        return -1;
    }
    return 0;
}

/* The retry back-off: slept out by the main thread without any lock another
 * thread needs. An event that TR-069 wants acted on at once (a connection
 * request, an active value change, a scheduled inform) ends it. */
static pthread_mutex_t backoff_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t backoff_cond;
static pthread_once_t backoff_once = PTHREAD_ONCE_INIT;
static bool backoff_woken;

static void init_backoff_cond()
{
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&backoff_cond, &attr);
    pthread_condattr_destroy(&attr);
}

static bool ends_backoff(const char *code)
{
    static const char *const urgent[] = {"6 CONNECTION REQUEST", "4 VALUE CHANGE", "3 SCHEDULED",
                                         "M ScheduleInform"};
    for (const char *u : urgent)
        if (strcmp(code, u) == 0)
            return true;
    return false;
}

static void wake_backoff();

static void note_event_added();

void event_added(const char *code)
{
    /* A bootstrap names a new ACS (a URL set by the ACS, by DHCP or by the
     * device): the failures counted against the old one need not be waited
     * out. (A bootstrap still pending does not skip the wait: it stays
     * unsent while no ACS answers.) */
    if (ends_backoff(code) || strcmp(code, "0 BOOTSTRAP") == 0)
        wake_backoff();
    note_event_added();
}

static void wake_backoff()
{
    pthread_once(&backoff_once, init_backoff_cond);
    pthread_mutex_lock(&backoff_lock);
    backoff_woken = true;
    pthread_cond_broadcast(&backoff_cond);
    pthread_mutex_unlock(&backoff_lock);
}

/* Waits the given seconds unless woken (also before the wait began, since
 * the last arm_backoff); true when woken. */
static bool backoff_wait(int seconds)
{
    pthread_once(&backoff_once, init_backoff_cond);
    timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += seconds > 0 ? seconds : 0;
    pthread_mutex_lock(&backoff_lock);
    while (!backoff_woken)
        if (pthread_cond_timedwait(&backoff_cond, &backoff_lock, &deadline) == ETIMEDOUT)
            break;
    bool woken = backoff_woken;
    pthread_mutex_unlock(&backoff_lock);
    return woken;
}

static void arm_backoff()
{
    pthread_once(&backoff_once, init_backoff_cond);
    pthread_mutex_lock(&backoff_lock);
    backoff_woken = false;
    pthread_mutex_unlock(&backoff_lock);
}

int check_event()
{
    /* Armed before the list is looked at: an urgent event added from here
     * on wakes the wait, one added before is seen in the list. */
    arm_backoff();
    pthread_mutex_lock(&event_list_lock);
    bool needed = false, retry = false, urgent = false;
    for (event_list_node *n = event_list_head.next; n != &event_list_head; n = n->next) {
        if (strcmp(n->code, "M RETRY CONNECT") == 0)
            retry = true;
        else if (n->sent == 0) {
            needed = true;
            urgent = urgent || ends_backoff(n->code);
        }
    }
    pthread_mutex_unlock(&event_list_lock);
    if (!retry)
        return needed ? 0 : -1;
    if (urgent) {
        LOG(MOD_EVENT, 3, "Retry wait skipped: an event is to be reported at once\n");
    } else if (backoff_wait(retry_interval)) {
        LOG(MOD_EVENT, 3, "Retry wait ended early: an event is to be reported at once\n");
    }
    return 0;
}

/*
 * The previous session (if any) has ended here. Its threads built and freed
 * the messages in their own malloc arenas, and glibc keeps freed pages of
 * an arena resident for reuse: a whole-tree answer of a large model would
 * leave megabytes behind for good. Hand every free page back before idling,
 * and the pages of the message buffers that wait on the empty queue.
 */
static void release_session_memory()
{
    buf_queue_release_pages(&empty_qbuf_list);
#ifdef __GLIBC__
    malloc_trim(0);
#endif
}

/*
 * Every added event is counted and signalled, so that a session held back
 * for the notification throttle goes at once when something else is to be
 * reported.
 */
static pthread_mutex_t added_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t added_cond;
static pthread_once_t added_once = PTHREAD_ONCE_INIT;
static unsigned long events_added;

static void init_added_cond()
{
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&added_cond, &attr);
    pthread_condattr_destroy(&attr);
}

static void note_event_added()
{
    pthread_once(&added_once, init_added_cond);
    pthread_mutex_lock(&added_lock);
    events_added++;
    pthread_cond_broadcast(&added_cond);
    pthread_mutex_unlock(&added_lock);
}

static long long mono_seconds()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec;
}

/* True when every event still to be reported is "4 VALUE CHANGE": a
 * session for an active notification alone, which the throttle may hold
 * back (a retry or any other event goes at once and carries it). */
static bool only_value_change_pending()
{
    pthread_mutex_lock(&event_list_lock);
    bool change = false, other = false;
    for (event_list_node *n = event_list_head.next; n != &event_list_head; n = n->next) {
        if (strcmp(n->code, "4 VALUE CHANGE") == 0)
            change = change || n->sent == 0;
        else if (n->sent == 0 || strcmp(n->code, "M RETRY CONNECT") == 0)
            other = true;
    }
    pthread_mutex_unlock(&event_list_lock);
    return change && !other;
}

/* The end of the last successful session (monotonic seconds; -1: none in
 * this run), and whether a session was started since it was taken. */
static long long last_session_end = -1;
static bool session_started;

/* Holds a session that only carries an active notification until
 * DefaultActiveNotificationThrottle seconds have passed since the end of
 * the last successful session (TR-069); any other event ends the wait. */
static void throttle_wait()
{
    int throttle = notification_throttle();
    if (throttle <= 0 || last_session_end < 0 || !only_value_change_pending())
        return;
    long long due = last_session_end + throttle;
    if (mono_seconds() >= due)
        return;
    LOG(MOD_EVENT, 3, "Active notification held for %lld s by the notification throttle\n",
        due - mono_seconds());
    pthread_once(&added_once, init_added_cond);
    timespec deadline = {static_cast<time_t>(due), 0};
    pthread_mutex_lock(&added_lock);
    for (;;) {
        unsigned long seen = events_added;
        pthread_mutex_unlock(&added_lock);
        if (!only_value_change_pending()) {
            pthread_mutex_lock(&added_lock);
            break;
        }
        pthread_mutex_lock(&added_lock);
        if (seen == events_added &&
            pthread_cond_timedwait(&added_cond, &added_lock, &deadline) == ETIMEDOUT)
            break;
    }
    pthread_mutex_unlock(&added_lock);
}

int event_session()
{
    pthread_mutex_lock(&event_session_lock);
    while (sem_wait(&SEM_CONNECTED) != 0 && errno == EINTR) {
    }
    sem_post(&SEM_CONNECTED);
    /* An InformResponse clears the retry count: the session that just
     * ended was a successful one. */
    if (session_started && inform_retry == 0)
        last_session_end = mono_seconds();
    session_started = false;
    release_session_memory();
    while (sem_wait(&SEM_INFORM) != 0 && errno == EINTR) {
    }
    if (check_event() != 0) {
        pthread_mutex_unlock(&event_session_lock);
        return 0;
    }
    /* With CWMP switched off the events wait for it to be switched on. */
    if (!cwmp_enabled()) {
        LOG(MOD_EVENT, 2, "CWMP is disabled (EnableCWMP false): no session opened\n");
        pthread_mutex_unlock(&event_session_lock);
        return 0;
    }
    throttle_wait();
    /* A transfer carried out between sessions ends before the ACS is
     * connected; the session's handler gives the gate back at its end. */
    session_gate_enter();
    if (start_comm() != 0) {
        post_retry();
        LOG(MOD_EVENT, 1, "Initialize comm failed.\n");
        LOG(MOD_EVENT, 1, "Start session failed.\n");
        session_gate_leave();
        pthread_mutex_unlock(&event_session_lock);
        return -1;
    }
    session_started = true;
    if (init_handler() != 0) {
        LOG(MOD_EVENT, 1, "Initialize handler failed.\n");
        LOG(MOD_EVENT, 1, "Start session failed.\n");
        session_gate_leave();
        pthread_mutex_unlock(&event_session_lock);
        return -1;
    }
    pthread_mutex_unlock(&event_session_lock);
    return 0;
}

int init_iv()
{
    agent_conf conf;
    if (get_agent_conf(&conf) != 0)
        return -1;
    set_g_period_iv(conf.periodic_interval);
    set_g_period_enable(conf.periodic_enable);
    const char *t = strcmp(conf.periodic_time, PERIODIC_TIME_UNSET) == 0 ? "2001-01-01T00:00:00"
                                                                         : conf.periodic_time;
    long long secs = strtimetosec(t);
    if (secs == -1)
        return -1;
    set_g_period_time(static_cast<unsigned>(secs));
    COPY_FIELD(reboot_cmd_key, conf.reboot_cmd_key);
    flag_reboot = conf.flag_reboot;
    set_max_try_time(conf.max_try_time);
    return 0;
}

int init_event()
{
    int fr = read_fr_conf(fr_conf_path);
    if (fr == -1)
        return -1;
    /* Also a reset that could not be recorded as done: it was carried out
     * as far as the device could. */
    if (fr == FR_DONE || fr == FR_UNDER_WAY) {
        if (add_event("0 BOOTSTRAP", "") != 0)
            return -1;
        /* Not cleared on a full partition: the next start bootstraps again,
         * which an ACS accepts; a start that fails is never managed. */
        if (write_fr_conf(fr_conf_path, 0) != 0)
            LOG(MOD_EVENT, 1, "fr.conf not cleared\n");
    }
    /* A device whose store can't take the installation mark (full, read
     * only) is still managed: unsure, it bootstraps, which an ACS accepts;
     * a start that gives up is never managed again. */
    int first = dev_func(first_install_func);
    if (first != 0 && first != 1)
        LOG(MOD_EVENT, 1,
            "First install check failed: %d (the install mark can't be stored): "
            "taken as a first install\n",
            first);
    if (first != 1) {
        if (add_event("0 BOOTSTRAP", "") != 0)
            return -1;
    }
    if (flag_reboot == 1) {
        if (add_event("M Reboot", reboot_cmd_key) != 0)
            return -1;
        agent_conf conf;
        if (get_agent_conf(&conf) != 0)
            return -1;
        conf.flag_reboot = 0;
        if (set_agent_conf(&conf) != 0)
            LOG(MOD_EVENT, 1, "agent.conf not written: the reboot flag is cleared in memory\n");
    }
    if (add_event("1 BOOT", "") != 0)
        return -1;
    sem_post(&SEM_INFORM);
    for (;;)
        if (event_session() != 0)
            LOG(MOD_EVENT, 1, "call event_session() failed.\n");
}
