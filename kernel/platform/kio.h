/*
 * Host kernel layer: uncached loads and stores, memory barriers and the
 * memory-mapped register hook for simulated devices.
 *
 * readl/writel take segment addresses (see kdma.h). An address inside a
 * region a simulated device has claimed goes to that device's handlers; any
 * other address is memory shared with a device (descriptors, buffer headers)
 * and is read with acquire and written with release ordering, which is what
 * an uncached access followed or preceded by `sync` gives on the target.
 * Invariant: regions are claimed before a driver touches them and released
 * after it is done; the claimed bounds are atomics so any context may test
 * them.
 */
#ifndef KPLAT_KIO_H
#define KPLAT_KIO_H

#include "ktypes.h"

#include <atomic>
#include <cstdint>

typedef u32 (*kplat_mmio_read)(u32 phys, void *ctx);
typedef void (*kplat_mmio_write)(u32 phys, u32 value, void *ctx);

/* Claims [phys, phys + len) for a device; 0, or -1 when it overlaps a claim. */
int kplat_mmio_claim(u32 phys, u32 len, kplat_mmio_read rd, kplat_mmio_write wr, void *ctx);
void kplat_mmio_release(u32 phys);

extern std::atomic<uintptr_t> kplat_mmio_lo, kplat_mmio_hi;
u32 kplat_mmio_readl(uintptr_t addr);
void kplat_mmio_writel(uintptr_t addr, u32 value);

static inline u32 readl(const volatile void *addr)
{
    uintptr_t a = reinterpret_cast<uintptr_t>(addr);
    if (a >= kplat_mmio_lo.load(std::memory_order_relaxed) &&
        a < kplat_mmio_hi.load(std::memory_order_relaxed))
        return kplat_mmio_readl(a);
    return __atomic_load_n(const_cast<const u32 *>(static_cast<const volatile u32 *>(addr)),
                           __ATOMIC_ACQUIRE);
}

static inline void writel(u32 value, volatile void *addr)
{
    uintptr_t a = reinterpret_cast<uintptr_t>(addr);
    if (a >= kplat_mmio_lo.load(std::memory_order_relaxed) &&
        a < kplat_mmio_hi.load(std::memory_order_relaxed)) {
        kplat_mmio_writel(a, value);
        return;
    }
    __atomic_store_n(const_cast<u32 *>(static_cast<volatile u32 *>(addr)), value, __ATOMIC_RELEASE);
}

/* Full barrier: MIPS `sync`. ThreadSanitizer cannot model fences; there
 * every shared access above is already acquire/release, so a compiler
 * barrier keeps the order it checks. */
#if defined(__SANITIZE_THREAD__)
#define KPLAT_FENCE() __atomic_signal_fence(__ATOMIC_SEQ_CST)
#else
#define KPLAT_FENCE() __atomic_thread_fence(__ATOMIC_SEQ_CST)
#endif
static inline void mb()
{
    KPLAT_FENCE();
}
static inline void wmb()
{
    KPLAT_FENCE();
}
static inline void rmb()
{
    KPLAT_FENCE();
}

#endif
