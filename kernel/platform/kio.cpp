/*
 * Host kernel layer: the table of device register regions. A small fixed
 * table guarded by one mutex for claims; lookups copy the entry under it.
 */
#include "kio.h"
#include "kdma.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

// Empty bounds: no address is both at least 1 and below 0, so readl and writel go straight to
// memory until a region is claimed.
std::atomic<uintptr_t> kplat_mmio_lo{1};
std::atomic<uintptr_t> kplat_mmio_hi{0};

namespace
{
struct region {
    u32 phys = 0;
    // 0 marks a free slot, which is why a claim of length 0 is refused.
    u32 len = 0;
    kplat_mmio_read rd = nullptr;
    kplat_mmio_write wr = nullptr;
    void *ctx = nullptr;
};
constexpr int kRegions = 4;
region regions[kRegions];
std::mutex table_lock;

// Recomputes one span over all claims; the caller holds table_lock. Claims at 0x1000 and 0x3000,
// each 0x100 long, give KSEG1 + 0x1000 to KSEG1 + 0x3100, so an access at 0x2000 also leaves the
// inline path and find has to sort it out.
void update_bounds()
{
    uintptr_t lo = UINTPTR_MAX, hi = 0;
    for (auto &r : regions) {
        if (!r.len)
            continue;
        uintptr_t a = KSEG1 | r.phys;
        if (a < lo)
            lo = a;
        if (a + r.len > hi)
            hi = a + r.len;
    }
    if (hi == 0)
        lo = 1;
    kplat_mmio_lo.store(lo);
    kplat_mmio_hi.store(hi);
}

bool find(uintptr_t addr, region &out)
{
    u32 phys = static_cast<u32>(addr) & KPLAT_PHYS_MASK;
    std::lock_guard<std::mutex> g(table_lock);
    for (auto &r : regions)
        if (r.len && phys >= r.phys && phys - r.phys < r.len) {
            // Copied out so that the device handler can run after table_lock is released.
            out = r;
            return true;
        }
    return false;
}

[[noreturn]] void bus_error(uintptr_t addr)
{
    fprintf(stderr, "kplat: bus error at 0x%08lx (no device)\n", static_cast<unsigned long>(addr));
    abort();
}
} // namespace

int kplat_mmio_claim(u32 phys, u32 len, kplat_mmio_read rd, kplat_mmio_write wr, void *ctx)
{
    kplat_window_init();
    std::lock_guard<std::mutex> g(table_lock);
    region *freeslot = nullptr;
    for (auto &r : regions) {
        // Ranges are half-open: beside a claim of 0x1000 to 0x1100, a new one at 0x10f0 is refused
        // and one at 0x1100 fits.
        if (r.len && phys < r.phys + r.len && r.phys < phys + len)
            return -1;
        if (!r.len && !freeslot)
            freeslot = &r;
    }
    if (!freeslot || !len)
        return -1;
    *freeslot = region{phys, len, rd, wr, ctx};
    update_bounds();
    return 0;
}

void kplat_mmio_release(u32 phys)
{
    std::lock_guard<std::mutex> g(table_lock);
    for (auto &r : regions)
        if (r.len && r.phys == phys)
            r = region{};
    update_bounds();
}

u32 kplat_mmio_readl(uintptr_t addr)
{
    region r;
    if (!find(addr, r)) {
        /* between two claimed regions: plain memory */
        return __atomic_load_n(reinterpret_cast<const u32 *>(addr), __ATOMIC_ACQUIRE);
    }
    if (!r.rd)
        bus_error(addr);
    // The handler gets the full physical address, not an offset into its region.
    return r.rd(static_cast<u32>(addr) & KPLAT_PHYS_MASK, r.ctx);
}

void kplat_mmio_writel(uintptr_t addr, u32 value)
{
    region r;
    if (!find(addr, r)) {
        __atomic_store_n(reinterpret_cast<u32 *>(addr), value, __ATOMIC_RELEASE);
        return;
    }
    if (!r.wr)
        bus_error(addr);
    r.wr(static_cast<u32>(addr) & KPLAT_PHYS_MASK, value, r.ctx);
}
