/*
 * Host kernel layer: the uncached window and the coherent DMA page pool.
 * One mutex guards the page map; the window itself is reserved once and never
 * released (device memory outlives every module on the target too).
 */
#include "kdma.h"

#include <sys/mman.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define POISON(p, n) ((void)(p), (void)(n))
#define UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace
{

constexpr u32 kWindowSize = 0x20000000u;
constexpr u32 kPoolPhys = 0x00100000u;
constexpr u32 kPoolSize = 32u << 20;
constexpr u32 kPage = 4096u;
constexpr u32 kPages = kPoolSize / kPage;

std::once_flag window_once;
std::mutex pool_lock;
std::vector<u32> block_pages; /* at a block's first page: its page count; 0 elsewhere */
std::vector<u32> block_bytes; /* at a block's first page: the size asked for */
std::vector<bool> page_used;
u32 lowest_free; /* no free page below this index */
long live_blocks;
std::atomic<long> fail_after{-1};

char *win(u32 phys)
{
    return reinterpret_cast<char *>(static_cast<uintptr_t>(KSEG1 | phys));
}

void map_window()
{
    void *want = win(0);
    void *p = mmap(want, kWindowSize, PROT_NONE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
    if (p != want) {
        fprintf(stderr, "kplat: cannot reserve the uncached window at %p\n", want);
        abort();
    }
    if (mprotect(win(kPoolPhys), kPoolSize, PROT_READ | PROT_WRITE) != 0) {
        fprintf(stderr, "kplat: cannot map the DMA pool\n");
        abort();
    }
    POISON(win(kPoolPhys), kPoolSize);
    block_pages.assign(kPages, 0);
    block_bytes.assign(kPages, 0);
    page_used.assign(kPages, false);
}

bool run_free(u32 first, u32 n)
{
    if (first + n > kPages)
        return false;
    for (u32 i = 0; i < n; i++)
        if (page_used[first + i])
            return false;
    return true;
}

} // namespace

void kplat_window_init()
{
    std::call_once(window_once, map_window);
}

int kplat_map_ram(u32 phys, u32 len)
{
    kplat_window_init();
    u32 start = phys & ~(kPage - 1);
    u32 end = (phys + len + kPage - 1) & ~(kPage - 1);
    if (end > kWindowSize || (start < kPoolPhys + kPoolSize && end > kPoolPhys))
        return -1;
    return mprotect(win(start), end - start, PROT_READ | PROT_WRITE) == 0 ? 0 : -1;
}

void *dma_alloc_coherent(struct device *, size_t size, dma_addr_t *handle, gfp_t)
{
    kplat_window_init();
    long f = fail_after.load();
    while (f >= 0) {
        if (fail_after.compare_exchange_weak(f, f == 0 ? -1 : f - 1)) {
            if (f == 0)
                return nullptr;
            break;
        }
    }
    if (size == 0 || size > kPoolSize)
        return nullptr;
    u32 n = static_cast<u32>((size + kPage - 1) / kPage);
    std::lock_guard<std::mutex> g(pool_lock);
    /* lowest fit: recently freed, already touched pages are handed out
     * again first, as the kernel's page allocator prefers hot pages */
    while (lowest_free < kPages && page_used[lowest_free])
        lowest_free++;
    for (u32 first = lowest_free; first + n <= kPages; first++) {
        if (!run_free(first, n))
            continue;
        for (u32 i = 0; i < n; i++)
            page_used[first + i] = true;
        block_pages[first] = n;
        block_bytes[first] = static_cast<u32>(size);
        live_blocks++;
        u32 phys = kPoolPhys + first * kPage;
        char *p = win(phys);
        UNPOISON(p, size);
        memset(p, 0x5a, size); /* coherent memory is not zeroed: callers must not assume it */
        if (handle)
            *handle = phys;
        return p;
    }
    return nullptr;
}

void dma_free_coherent(struct device *, size_t size, void *vaddr, dma_addr_t handle)
{
    u32 phys = kseg_addr(vaddr) - KSEG1;
    std::lock_guard<std::mutex> g(pool_lock);
    u32 first = (phys - kPoolPhys) / kPage;
    if (phys < kPoolPhys || phys >= kPoolPhys + kPoolSize || phys % kPage != 0 ||
        block_pages[first] == 0 || handle != phys || block_bytes[first] != size) {
        fprintf(stderr, "kplat: bad dma_free_coherent(%zu, %p, 0x%08x)\n", size, vaddr, handle);
        abort();
    }
    u32 n = block_pages[first];
    for (u32 i = 0; i < n; i++)
        page_used[first + i] = false;
    block_pages[first] = 0;
    block_bytes[first] = 0;
    if (first < lowest_free)
        lowest_free = first;
    live_blocks--;
    POISON(win(phys), n * kPage);
}

bool kplat_dma_live_range(u32 phys, u32 len)
{
    std::lock_guard<std::mutex> g(pool_lock);
    if (page_used.empty() || phys < kPoolPhys || phys >= kPoolPhys + kPoolSize)
        return false;
    u32 page = (phys - kPoolPhys) / kPage;
    /* walk back to the start of the block holding this page */
    u32 first = page;
    while (page_used[first] && block_pages[first] == 0 && first > 0)
        first--;
    if (!page_used[first] || block_pages[first] == 0 || first + block_pages[first] <= page)
        return false;
    u32 block_start = kPoolPhys + first * kPage;
    return static_cast<u64>(phys) + len <= static_cast<u64>(block_start) + block_bytes[first];
}

long kplat_dma_live_blocks()
{
    std::lock_guard<std::mutex> g(pool_lock);
    return live_blocks;
}

void kplat_fail_dma_alloc_after(long n)
{
    fail_after.store(n);
}
