/*
 * Host kernel layer: MIPS address segments and coherent DMA memory.
 *
 * On the target, KSEG1 (0xa0000000..0xbfffffff) is the uncached alias of the
 * first 512 MiB of physical memory: physical = address & 0x1fffffff and
 * uncached = physical | 0xa0000000. Drivers keep such addresses in 32-bit
 * words (descriptors, buffer headers, register tables), so the host keeps the
 * very same arithmetic with another segment base: a 512 MiB window reserved
 * at 0x40000000, below the range AddressSanitizer takes for its shadow
 * (0x7fff8000 up). On the host an uncached address is therefore a real
 * pointer value that still fits 32 bits; physical addresses are offsets in
 * the window and are what the simulated devices see.
 *
 * Coherent DMA blocks come from a page pool inside the window (physical
 * 0x00100000 up). Invariant: the page map is guarded by one mutex; a block
 * belongs to its caller from dma_alloc_coherent to dma_free_coherent, and a
 * free of anything that is not a live block start stops the program, as a
 * corrupted allocator would on the target. Under AddressSanitizer free pages
 * and the slack of each block past its requested size are poisoned.
 */
#ifndef KPLAT_KDMA_H
#define KPLAT_KDMA_H

#include "kcore.h"
#include "ktypes.h"

#include <cstddef>
#include <cstdint>

typedef u32 dma_addr_t;
struct device;

#if defined(__mips__)
#define KSEG1 0xa0000000u
#else
#define KSEG1 0x40000000u /* host window: same 512 MiB alignment, 32-bit reachable */
#endif
#define KPLAT_PHYS_MASK 0x1fffffffu

/* Physical address of a segment address (pointer or 32-bit word). */
#define CPHYSADDR(a) (static_cast<u32>((uintptr_t)(a)) & KPLAT_PHYS_MASK)
/* Uncached segment address, as a 32-bit word, of a physical or segment address. */
#define KSEG1ADDR(a) (CPHYSADDR(a) | KSEG1)

/* A 32-bit segment address as a CPU pointer. */
static inline void *kseg_ptr(u32 addr)
{
    return reinterpret_cast<void *>(static_cast<uintptr_t>(addr));
}
/* A CPU pointer into the window as its 32-bit segment address. */
static inline u32 kseg_addr(const void *p)
{
    return static_cast<u32>(reinterpret_cast<uintptr_t>(p));
}

void *dma_alloc_coherent(struct device *dev, size_t size, dma_addr_t *handle, gfp_t flag);
void dma_free_coherent(struct device *dev, size_t size, void *vaddr, dma_addr_t handle);

/* Test and simulator hooks. */
void kplat_window_init();                     /* idempotent; aborts if unmappable */
int kplat_map_ram(u32 phys, u32 len);         /* plain memory outside the pool */
bool kplat_dma_live_range(u32 phys, u32 len); /* inside one live coherent block */
long kplat_dma_live_blocks();
void kplat_fail_dma_alloc_after(long n); /* n-th next allocation fails; -1 never */

#endif
