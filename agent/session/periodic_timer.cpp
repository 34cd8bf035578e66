/*
 * periodic_timer: the p_timer thread, which raises "2 PERIODIC" at each
 * instant of the periodic inform schedule (runtime/periodic holds its
 * settings). A change of the settings cuts the current wait short and the
 * next instant is computed again from the new ones.
 */
#include "session/periodic_timer.h"

#include "model/dev_func.h"
#include "runtime/global_res.h"
#include "runtime/logger.h"
#include "runtime/periodic.h"
#include "session/event.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <pthread.h>
#include <sys/select.h>
#include <ctime>

static const char LOG_UNIT[] = "event";

int set_timer(int seconds)
{
    timeval tv = {seconds > 0 ? seconds : 0, 0};
    /* A signal may cut the wait short; the rest is waited out. */
    while (select(0, nullptr, nullptr, nullptr, &tv) < 0) {
        if (errno != EINTR) {
            printf("Select error:%s\n", strerror(errno));
            return -1;
        }
    }
    return 0;
}

unsigned first_periodic_instant(unsigned now_u, unsigned t_u, int iv)
{
    long long now = now_u, t = t_u, i = iv;
    if (i <= 0)
        return now_u;
    if (t < now) {
        long long k = (now - t + i - 1) / i;
        if (k < 1)
            k = 1;
        return static_cast<unsigned>(t + k * i);
    }
    long long d = t - now;
    if (d == 0)
        return t_u;
    if (d == i)
        return now_u;
    if (d < i)
        return t_u;
    long long c = (d - i + i - 1) / i;
    return static_cast<unsigned>(t - i * c);
}

unsigned init_first_time()
{
    return first_periodic_instant(static_cast<unsigned>(dev_get_cur_time()), get_g_period_time(),
                                  get_g_period_iv());
}

/* A zero or negative interval gives no schedule at all: the timer waits for
 * new settings instead of spinning. */
static void wait_for_valid_interval()
{
    while (get_g_period_iv() <= 0) {
        set_timer(1);
        if (get_flag_periodtime_change())
            set_flag_periodtime_change(0);
    }
}

/* Seconds the wall clock stands ahead of the monotonic clock: a change of
 * it is the wall clock set (NTP after boot, an operator). */
static long long wall_offset()
{
    timespec mono = {};
    clock_gettime(CLOCK_MONOTONIC, &mono);
    return static_cast<long long>(dev_get_cur_time()) - mono.tv_sec;
}

/* The longest wait before the wall clock is looked at again: a clock set
 * meanwhile moves the schedule at most this late. */
static const long long WALL_CHECK_MS = 2000;

static long long wall_ms()
{
    timespec ts = {};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

/* Waits until the wall clock reaches target, the instant of the schedule.
 * When the wall clock is set meanwhile, the instant is taken again from
 * the schedule by the new clock (TR-069: PeriodicInformTime plus a
 * multiple of the interval by the true clock, however the clock moved).
 * True when a change of the settings cut the wait short. */
static bool wait_for_instant(unsigned *target)
{
    long long offset = wall_offset();
    for (;;) {
        long long moved = wall_offset() - offset;
        if (moved > 1 || moved < -1) {
            unsigned again = init_first_time();
            LOG(MOD_EVENT, 3, "The clock moved %lld s: next periodic time %u instead of %u\n",
                moved, again, *target);
            *target = again;
            offset = wall_offset();
        }
        long long left = static_cast<long long>(*target) * 1000 - wall_ms();
        if (left <= 0)
            return false;
        if (wait_periodic_change_ms(left < WALL_CHECK_MS ? left : WALL_CHECK_MS))
            return true;
    }
}

/* Sleeps until the next periodic instant. The settings may change during
 * the sleep; the instant is then computed again from the new ones.
 * Returns the instant reached. */
static unsigned wait_first_instant(bool changed)
{
    for (;;) {
        set_flag_periodtime_change(0);
        wait_for_valid_interval();
        unsigned first = init_first_time();
        if (changed)
            LOG(MOD_EVENT, 4, "Periodic time is changed. first period time is :%u\n", first);
        if (!wait_for_instant(&first))
            return first;
        changed = true;
    }
}

static void *func_timer(void *)
{
    unsigned instant = wait_first_instant(false);
    for (;;) {
        if (get_g_period_enable() == 1) {
            if (add_event("2 PERIODIC", "") == 0)
                sem_post(&SEM_INFORM);
        } else {
            LOG(MOD_EVENT, 4, "Time out, but priodic is disable.\n");
        }
        /* The next instant of the schedule, by the wall clock. */
        unsigned next = instant + static_cast<unsigned>(get_g_period_iv());
        if (wait_for_instant(&next))
            next = wait_first_instant(true);
        instant = next;
    }
    return nullptr;
}

int init_timer()
{
    pthread_t p_timer;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    int err = pthread_create(&p_timer, &attr, func_timer, nullptr);
    pthread_attr_destroy(&attr);
    if (err != 0) {
        LOG(MOD_EVENT, 1, "Create thread p_timer failed\n");
        return -1;
    }
    return 0;
}
