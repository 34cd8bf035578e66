/*
 * retry: the wait ranges of failed sessions and the retry event. The
 * ACS's settings (CWMPRetryMinimumWaitInterval, CWMPRetryIntervalMultiplier)
 * are read from the store at each retry, so a change holds at once.
 */
#include "session/retry.h"

#include "runtime/global_res.h"
#include "runtime/logger.h"
#include "session/event.h"

#include <dev_iface.h>
#include <tavel.h>

#include <atomic>
#include <cstdlib>
#include <sys/time.h>

static const char LOG_UNIT[] = "comm";

std::atomic<int> retry_interval{0};

int my_pow(int a, int n)
{
    int r = 1;
    for (int i = 0; i < n; i++)
        r *= a;
    return r;
}

int get_random_time(int low, int high)
{
    static std::atomic<unsigned> counter{0};
    unsigned c = ++counter;
    timeval tv;
    gettimeofday(&tv, nullptr);
    unsigned ms = static_cast<unsigned>(tv.tv_usec / 1000);
    unsigned seed = (((static_cast<unsigned>(tv.tv_sec) & 0xffff) + ms) ^ ms) + c;
    unsigned state = seed;
    long r = rand_r(&state) & 0x7fffffff;
    return low + static_cast<int>(static_cast<double>(r) / 2147483647.0 * (high - low + 1)) -
           (r == 2147483647 ? 1 : 0);
}

int session_retry_range(int attempt, int growth_limit, int min_wait, int multiplier, int *low,
                        int *high)
{
    if (attempt < 1)
        attempt = 1;
    if (growth_limit < 1 || growth_limit > RETRY_GROWTH_MAX)
        growth_limit = RETRY_GROWTH_MAX;
    if (min_wait < 1 || min_wait > RETRY_MIN_WAIT_MAX)
        min_wait = RETRY_MIN_WAIT_DEFAULT;
    if (multiplier < RETRY_MULTIPLIER_MIN || multiplier > RETRY_MULTIPLIER_MAX)
        multiplier = RETRY_MULTIPLIER_DEFAULT;
    int steps = attempt < growth_limit ? attempt : growth_limit;
    /* m * (k/1000)^(n-1) to m * (k/1000)^n, in doubles: 65535 * 65.535^10
     * is far beyond an int, so both ends are held below a day's worth. */
    const double cap = 86400.0 * 30;
    double lo = min_wait;
    for (int i = 1; i < steps && lo < cap; i++)
        lo = lo * multiplier / 1000.0;
    double hi = lo * multiplier / 1000.0;
    *low = static_cast<int>(lo < cap ? lo : cap);
    *high = static_cast<int>(hi < cap ? hi : cap);
    return 0;
}

/* The retry settings the ACS may have changed since the last retry. */
static void retry_settings(int *min_wait, int *multiplier)
{
    *min_wait = RETRY_MIN_WAIT_DEFAULT;
    *multiplier = RETRY_MULTIPLIER_DEFAULT;
    int h = open_tavel(0, 0);
    int v = 0;
    if (read_tavel(h, DEV_REC_RETRY_MIN_WAIT, &v, 4, 0) == 4)
        *min_wait = v;
    if (read_tavel(h, DEV_REC_RETRY_MULTIPLIER, &v, 4, 0) == 4)
        *multiplier = v;
    close_tavel(h);
}

int post_retry()
{
    /* A failed session is retried for as long as it takes (TR-069 session
     * retry); its events stay on the list for the retry to report. */
    int attempt = inform_retry.fetch_add(1) + 1;
    int min_wait, multiplier, low, high;
    retry_settings(&min_wait, &multiplier);
    session_retry_range(attempt, get_max_try_time(), min_wait, multiplier, &low, &high);
    retry_interval = get_random_time(low, high);
    if (add_event("M RETRY CONNECT", "") != 0)
        LOG(MOD_COMM, 1, "Retry event can't be queued\n");
    LOG(MOD_COMM, 2, "Retry %d in %d seconds (%d-%d)\n", attempt, retry_interval.load(), low, high);
    sem_post(&SEM_INFORM);
    return 0;
}
