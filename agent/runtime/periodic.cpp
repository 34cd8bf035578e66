/*
 * periodic: the periodic inform settings, each under its own mutex.
 */
#include "runtime/periodic.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace
{
std::mutex enable_lock, iv_lock, time_lock, change_lock;
int g_period_enable;
int g_period_iv;
unsigned g_period_time;
int flag_periodtime_change;
/* Signalled (under change_lock) when the settings change, so that the
 * timer does not sleep out an interval that no longer holds. */
std::condition_variable change_cond;

template <typename T> T get(std::mutex &m, const T &v)
{
    std::lock_guard<std::mutex> g(m);
    return v;
}

template <typename T> void set(std::mutex &m, T &field, T v)
{
    std::lock_guard<std::mutex> g(m);
    field = v;
}
} // namespace

int get_g_period_enable()
{
    return get(enable_lock, g_period_enable);
}

void set_g_period_enable(int v)
{
    set(enable_lock, g_period_enable, v);
}

int get_g_period_iv()
{
    return get(iv_lock, g_period_iv);
}

void set_g_period_iv(int v)
{
    set(iv_lock, g_period_iv, v);
}

unsigned get_g_period_time()
{
    return get(time_lock, g_period_time);
}

void set_g_period_time(unsigned v)
{
    set(time_lock, g_period_time, v);
}

int get_flag_periodtime_change()
{
    return get(change_lock, flag_periodtime_change);
}

void set_flag_periodtime_change(int v)
{
    std::lock_guard<std::mutex> g(change_lock);
    flag_periodtime_change = v;
    if (v)
        change_cond.notify_all();
}

bool wait_periodic_change(long long seconds)
{
    return wait_periodic_change_ms(seconds > 0 ? seconds * 1000 : 0);
}

bool wait_periodic_change_ms(long long ms)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms > 0 ? ms : 0);
    std::unique_lock<std::mutex> g(change_lock);
    change_cond.wait_until(g, deadline, [] { return flag_periodtime_change == 1; });
    return flag_periodtime_change == 1;
}
