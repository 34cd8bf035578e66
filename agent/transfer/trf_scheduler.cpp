/*
 * trf_scheduler: the thread that carries out queued transfers at their
 * time. It holds no lock while it waits or moves a file: the queue is read
 * from the store each time, the wake-up is a condition variable of its
 * own, and the session gate is taken only after the transfer, around its
 * installation or report.
 */
#include "transfer/trf_scheduler.h"

#include "runtime/logger.h"
#include "runtime/session_gate.h"
#include "session/cpe_task_list.h"
#include "transfer/download.h"
#include "transfer/trf_state.h"
#include "transfer/upload.h"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <mutex>
#include <pthread.h>
#include <vector>

static const char LOG_UNIT[] = "trf_scheduler";

namespace
{

/* The frames a transfer left below this one held copies of its server's
 * password (records, request lines): cleared before the thread waits for
 * the next transfer. */
__attribute__((noinline)) void scrub_stack()
{
    unsigned char frames[256 * 1024];
    explicit_bzero(frames, sizeof(frames));
    __asm__ __volatile__("" : : "r"(frames) : "memory");
}

std::mutex wake_lock;
std::condition_variable wake_cv;
bool woken;
bool started;

/* Longest single sleep: a clock set while the agent sleeps (the device's
 * clock is set from the network after start) is noticed this late. */
const uint64_t MAX_SLEEP_MS = 60 * 1000;

/* Transfers whose run could not take them out of the queue (a store that
 * takes no write): not run again until the next start. */
std::vector<TR_download> given_up;

bool is_given_up(const TR_download *args)
{
    for (const TR_download &g : given_up)
        if (memcmp(&g, args, sizeof(g)) == 0)
            return true;
    return false;
}

/* A due time further off than its own delay means the clock went back
 * (a restart before the time was set): counted from now instead. */
uint64_t effective_due(const trf_pending &p, uint64_t now_ms)
{
    uint64_t delay_ms = static_cast<uint64_t>(p.args.delay_seconds) * 1000;
    if (p.due_ms > now_ms && p.due_ms - now_ms > delay_ms)
        return now_ms + delay_ms;
    return p.due_ms;
}

uint64_t monotonic_ms()
{
    timespec ts = {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

/* Due times on the monotonic clock of the transfers this process has seen:
 * DelaySeconds counts from the request, whatever the wall clock does
 * meanwhile (set back an hour, the transfer still runs on time). The
 * stored due time (wall clock) only places a transfer first seen after a
 * restart, and then at most its delay from now. */
struct mono_due {
    uint32_t kind;
    TR_download args;
    uint64_t due;
};
std::vector<mono_due> mono_dues;

uint64_t due_on_monotonic(const trf_pending &p, uint64_t wall_now, uint64_t mono_now)
{
    for (const mono_due &m : mono_dues)
        if (m.kind == p.kind && memcmp(&m.args, &p.args, sizeof(p.args)) == 0)
            return m.due;
    uint64_t delay_ms = static_cast<uint64_t>(p.args.delay_seconds) * 1000;
    uint64_t left = p.due_ms > wall_now ? p.due_ms - wall_now : 0;
    uint64_t due = mono_now + (left < delay_ms ? left : delay_ms);
    mono_dues.push_back({p.kind, p.args, due});
    return due;
}

/* The state with its due times on the monotonic clock; those no longer
 * pending are forgotten. */
trf_state on_monotonic(const trf_state &st, uint64_t mono_now)
{
    trf_state out = st;
    uint64_t wall_now = trf_now_ms();
    for (trf_pending &p : out.pending)
        p.due_ms = due_on_monotonic(p, wall_now, mono_now);
    std::vector<mono_due> kept;
    for (const mono_due &m : mono_dues)
        for (const trf_pending &p : st.pending)
            if (m.kind == p.kind && memcmp(&m.args, &p.args, sizeof(p.args)) == 0) {
                kept.push_back(m);
                break;
            }
    mono_dues.swap(kept);
    return out;
}

void sleep_until_woken(uint64_t ms)
{
    std::unique_lock<std::mutex> g(wake_lock);
    wake_cv.wait_for(g, std::chrono::milliseconds(ms), [] { return woken; });
    woken = false;
}

/* Carries out the pending transfer p (the device may restart inside). */
void run(const trf_pending &p)
{
    LOG(MOD_TRF, 2, "Carry out the queued %s %s\n",
        p.kind == TRF_KIND_UPLOAD ? "upload" : "download", p.args.command_key);
    if (p.kind == TRF_KIND_UPLOAD)
        run_pending_upload(&p, true);
    else
        resume_download(&p, true);
}

bool still_pending(const trf_pending &p)
{
    trf_state st;
    if (trf_state_load(&st) == TRF_LOAD_FAILED)
        return false;
    for (const trf_pending &q : st.pending)
        if (q.kind == p.kind && memcmp(&q.args, &p.args, sizeof(p.args)) == 0)
            return q.phase == TRF_WAITING;
    return false;
}

/* A transfer a restart cut waits for the first session after the start
 * (or its failed attempt): the ACS hears "1 BOOT" at once and is never
 * kept waiting for a slow file server, for up to the transfer deadline. */
void *scheduler_main(void *)
{
    session_gate_wait_turns(1);
    for (;;) {
        trf_state st;
        uint64_t wait_ms = 0;
        int i = -1;
        if (trf_state_load(&st) != TRF_LOAD_FAILED) {
            uint64_t mono_now = monotonic_ms();
            trf_state mono = on_monotonic(st, mono_now);
            i = trf_next_due(&mono, mono_now, &wait_ms);
        } else
            wait_ms = MAX_SLEEP_MS;
        if (i < 0 || wait_ms > 0) {
            sleep_until_woken(i < 0 || wait_ms > MAX_SLEEP_MS ? MAX_SLEEP_MS : wait_ms);
            continue;
        }
        trf_pending p = st.pending[static_cast<size_t>(i)];
        /* Carried out beside the sessions, which go on while a file server
         * is slow; the transfer takes the gate only to report its outcome
         * or to write the device. */
        run(p);
        if (still_pending(p)) {
            LOG(MOD_TRF, 1, "The transfer %s stays queued; not run again until restart\n",
                p.args.command_key);
            given_up.push_back(p.args);
        }
        explicit_bzero(&p.args, sizeof(p.args));
        scrub_stack();
    }
    return nullptr;
}

} // namespace

uint64_t trf_now_ms()
{
    timespec ts = {};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

int trf_next_due(const trf_state *st, uint64_t now_ms, uint64_t *wait_ms)
{
    int best = -1;
    uint64_t best_due = 0;
    for (size_t k = 0; k < st->pending.size(); k++) {
        const trf_pending &p = st->pending[k];
        /* One being installed belongs to the session that fetched it; one
         * cut while installed is reported at start-up. */
        if (p.phase != TRF_WAITING || is_given_up(&p.args))
            continue;
        uint64_t due = effective_due(p, now_ms);
        if (best < 0 || due < best_due) {
            best = static_cast<int>(k);
            best_due = due;
        }
    }
    *wait_ms = best >= 0 && best_due > now_ms ? best_due - now_ms : 0;
    return best;
}

void trf_scheduler_wake()
{
    {
        std::lock_guard<std::mutex> g(wake_lock);
        woken = true;
    }
    wake_cv.notify_all();
}

int trf_scheduler_start()
{
    if (started)
        return 0;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t t;
    int err = pthread_create(&t, &attr, scheduler_main, nullptr);
    pthread_attr_destroy(&attr);
    if (err != 0) {
        LOG(MOD_TRF, 1, "The transfer scheduler cannot start\n");
        return -1;
    }
    started = true;
    return 0;
}

int trf_queue_fault(const char *command_key, size_t *waiting)
{
    /* The upload of this session waits in the task list, the others in the
     * store. */
    *waiting = task_queued("trf_upload") ? 1 : 0;
    int queued = trf_pending_count();
    if (queued < 0)
        return 9002;
    if (static_cast<size_t>(queued) + *waiting >= TRF_MAX_QUEUED) {
        LOG(MOD_TRF, 1, "%zu transfers are queued; %s refused\n",
            static_cast<size_t>(queued) + *waiting, command_key);
        return 9004;
    }
    return 0;
}
