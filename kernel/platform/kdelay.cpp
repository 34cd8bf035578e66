/*
 * Host kernel layer: busy-wait delays on the monotonic clock. The only state
 * is the requested-delay total, an atomic counter.
 */
#include "kdelay.h"

#include <atomic>
#include <chrono>

namespace
{
std::atomic<unsigned long long> total_ns{0};

void spin_for(unsigned long long ns)
{
    total_ns.fetch_add(ns, std::memory_order_relaxed);
    auto until = std::chrono::steady_clock::now() + std::chrono::nanoseconds(ns);
    while (std::chrono::steady_clock::now() < until) {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    }
}
} // namespace

void udelay(unsigned long usecs)
{
    spin_for(static_cast<unsigned long long>(usecs) * 1000ull);
}

void mdelay(unsigned long msecs)
{
    spin_for(static_cast<unsigned long long>(msecs) * 1000000ull);
}

void ndelay(unsigned long nsecs)
{
    spin_for(nsecs);
}

unsigned long long kplat_delay_total_us()
{
    return total_ns.load(std::memory_order_relaxed) / 1000ull;
}
