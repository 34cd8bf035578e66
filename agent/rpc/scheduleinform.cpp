/*
 * scheduleinform: ScheduleInform (a bounded set of pending requests that
 * one timer thread raises as "M ScheduleInform" and "3 SCHEDULED" when
 * each is due).
 *
 * sch_inform is the last request, written by the handler thread only; the
 * pending set keeps copies under sch_lock.
 */
#include "rpc/scheduleinform.h"

#include "runtime/global_res.h"
#include "runtime/logger.h"
#include "session/event.h"
#include "session/soapgen.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <semaphore.h>
#include <ctime>

// Handles two requests whose effect comes after the answer. Reboot saves its command key and
// queues a task. ScheduleInform parses a delay and a key, checks for a free place, builds the
// response and then puts the request in a pending array. One detached timer thread, started by the
// first request, sleeps until the earliest due time, takes that request out and raises its events.
// The handler and the timer share the array, its count and the condition variable, all under
// sch_lock.
static const char LOG_UNIT[] = "scheduleinform";

sch_inform_req sch_inform;

static bool all_digits(const char *text)
{
    // Looks at no more than 32 characters; the strtol check in the caller deals with anything
    // longer. Signs and leading blanks, which strtol would accept, are refused here, so "+5" and
    // "-5" both fail.
    size_t n = strnlen(text, 32);
    for (size_t i = 0; i < n; i++)
        if (text[i] < '0' || text[i] > '9')
            return false;
    return true;
}

int get_argument_val(mxml_node_t *method, sch_inform_req *request)
{
    mxml_node_t *c = mxmlGetFirstChild(method);
    if (!c) {
        LOG(MOD_SESSION, 1, "empty method body\n");
        return -1;
    }
    bool have_delay = false, have_key = false;
    for (; c && !(have_delay && have_key); c = mxmlGetNextSibling(c)) {
        if (mxmlGetType(c) != MXML_ELEMENT)
            continue;
        const char *name = mxmlGetElement(c);
        const char *text = mxmlGetOpaque(c);
        if (strcmp(name, "DelaySeconds") == 0) {
            if (!text || !*text) {
                LOG(MOD_SESSION, 1, "argument DelaySeconds is empty\n");
                return -1;
            }
            if (!all_digits(text)) {
                LOG(MOD_SESSION, 1, "ScheduleInform request argument is invalid!\n");
                return -1;
            }
            /* More digits than an int holds are refused like any bad number. */
            errno = 0;
            char *end;
            // Where long has 64 bits, "2147483648" is caught by the comparison with the int
            // maximum. Where it has 32 bits, strtol stops at that maximum and only ERANGE shows
            // the overflow, so errno must be cleared first.
            long v = strtol(text, &end, 10);
            if (*end != '\0' || errno == ERANGE || v > 0x7fffffffL) {
                LOG(MOD_SESSION, 1, "ScheduleInform request argument is invalid!\n");
                return -1;
            }
            request->delay_seconds = static_cast<int>(v);
            have_delay = true;
        } else if (strcmp(name, "CommandKey") == 0) {
            // The key may be empty, but its element has to be present.
            COPY_FIELD(request->command_key, text ? text : "");
            have_key = true;
        }
    }
    if (!have_delay || !have_key) {
        LOG(MOD_SESSION, 1, "Only have one argument or none in ACS request\n");
        return -1;
    }
    return 0;
}

/* Pending scheduled Informs: one timer thread waits for the earliest of
 * at most SCH_MAX_PENDING requests, so an ACS can't make the agent start a
 * thread per request. */
static pthread_mutex_t sch_lock = PTHREAD_MUTEX_INITIALIZER;
// Has no static initialiser because it must be set up for the monotonic clock; start_timer_locked
// does that before the thread exists.
static pthread_cond_t sch_changed;
static bool sch_timer_started;
// The first sch_count places are in use, in no particular order.
static struct {
    struct timespec due; /* CLOCK_MONOTONIC */
    sch_inform_req request;
} sch_pending[SCH_MAX_PENDING];
static int sch_count;

static bool before(const struct timespec &a, const struct timespec &b)
{
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

static void raise_scheduled(const sch_inform_req &req)
{
    /* TR-069 reports a ScheduleInform with both codes. */
    if (add_event("M ScheduleInform", req.command_key) == 0 && add_event("3 SCHEDULED", "") == 0) {
        LOG(MOD_SESSION, 3, "POST INFORM\n");
        sem_post(&SEM_INFORM);
    } else {
        LOG(MOD_SESSION, 1, "Add M ScheduleInform node in event list failed\n");
    }
}

// Holds sch_lock except while waiting and while raising events. After each wake it starts over and
// searches again, because a new request may be due sooner and a wait can also end without a
// signal.
void *func_delay_seconds(void *)
{
    pthread_mutex_lock(&sch_lock);
    for (;;) {
        if (sch_count == 0) {
            pthread_cond_wait(&sch_changed, &sch_lock);
            continue;
        }
        int first = 0;
        for (int i = 1; i < sch_count; i++)
            if (before(sch_pending[i].due, sch_pending[first].due))
                first = i;
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (before(now, sch_pending[first].due)) {
            // The due time stays valid while the lock is released: only this thread removes
            // entries, and new ones go into the place after the last.
            int rc = pthread_cond_timedwait(&sch_changed, &sch_lock, &sch_pending[first].due);
            if (rc != 0 && rc != ETIMEDOUT)
                LOG(MOD_SESSION, 1, "time wait fail!\n");
            continue;
        }
        // Copied out because the next line overwrites its place with the last entry. With 3
        // pending and first 0, entry 2 moves to place 0 and the count becomes 2.
        sch_inform_req due = sch_pending[first].request;
        sch_pending[first] = sch_pending[--sch_count];
        // The events are raised without the lock, so the handler thread can add a request
        // meanwhile.
        pthread_mutex_unlock(&sch_lock);
        raise_scheduled(due);
        pthread_mutex_lock(&sch_lock);
    }
    return nullptr;
}

/* Starts the timer thread once; called with sch_lock held. */
static int start_timer_locked()
{
    if (sch_timer_started)
        return 0;
    pthread_condattr_t cattr;
    pthread_attr_t attr;
    if (pthread_condattr_init(&cattr) != 0)
        return -1;
    // Due times are monotonic, so the condition must measure on the same clock; a change of the
    // wall clock then neither delays nor hastens an Inform.
    pthread_condattr_setclock(&cattr, CLOCK_MONOTONIC);
    int err = pthread_cond_init(&sch_changed, &cattr);
    pthread_condattr_destroy(&cattr);
    if (err != 0 || pthread_attr_init(&attr) != 0) {
        LOG(MOD_SESSION, 1, "time wait fail!\n");
        return -1;
    }
    // The timer loop never ends and no one joins it.
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t t;
    // The new thread blocks on sch_lock until the caller releases it, so it first sees the array
    // with the caller's request in it.
    err = pthread_create(&t, &attr, func_delay_seconds, nullptr);
    pthread_attr_destroy(&attr);
    if (err != 0) {
        // Undone so that the next request can initialise the condition again and retry; the
        // started flag stays false.
        pthread_cond_destroy(&sch_changed);
        LOG(MOD_SESSION, 1, "create delay thread failed: %s\n",
            err == EAGAIN   ? "lack of resources"
            : err == EINVAL ? "invalid arguments"
                            : "other");
        return -1;
    }
    sch_timer_started = true;
    return 0;
}

int schedule_pending_count()
{
    pthread_mutex_lock(&sch_lock);
    int n = sch_count;
    pthread_mutex_unlock(&sch_lock);
    return n;
}

int process_delay_time(sch_inform_req *request)
{
    pthread_mutex_lock(&sch_lock);
    if (start_timer_locked() != 0) {
        pthread_mutex_unlock(&sch_lock);
        return 0; /* answered already; no Inform follows */
    }
    if (sch_count == SCH_MAX_PENDING) {
        pthread_mutex_unlock(&sch_lock);
        LOG(MOD_SESSION, 1, "Too many scheduled Informs pending\n");
        return -1;
    }
    struct timespec due;
    // A delay of 0 is due at once, since the timer waits only while now is before due.
    clock_gettime(CLOCK_MONOTONIC, &due);
    due.tv_sec += request->delay_seconds;
    sch_pending[sch_count].due = due;
    sch_pending[sch_count].request = *request;
    sch_count++;
    // Wakes the timer even if it sleeps towards a later time, so it can pick the new request when
    // that is earlier. There is one waiter, so a signal is enough.
    pthread_cond_signal(&sch_changed);
    pthread_mutex_unlock(&sch_lock);
    return 0;
}

int process_schedule_inform(mxml_node_t *method)
{
    sch_inform_req req = {};
    if (get_argument_val(method, &req) != 0) {
        LOG(MOD_SESSION, 1, "parse schedule inform argument fail!\n");
        return gen_method_fault(xmlroot, "ScheduleInform", 9003) ? 0 : -1;
    }
    /* Only this thread adds requests, so a free place seen here is still
     * free below. */
    if (schedule_pending_count() >= SCH_MAX_PENDING) {
        LOG(MOD_SESSION, 1, "Too many scheduled Informs pending\n");
        return gen_method_fault(xmlroot, "ScheduleInform", 9004) ? 0 : -1;
    }
    sch_inform = req;
    if (!gen_soap_frame("ScheduleInformResponse")) {
        LOG(MOD_SESSION, 1, "Generate Schedule inform respose fail!\n");
        return -1;
    }
    // Queued only after the response exists, so a request whose answer could not be built raises
    // no Inform.
    return process_delay_time(&sch_inform);
}
