/*
 * Host kernel layer: the uncached window's address arithmetic and the
 * coherent DMA pool.
 */
#include "kdma.h"
#include "kio.h"

#include <gtest/gtest.h>

#include <vector>

namespace
{

TEST(Kdma, AddressesConvertAsOnTheTarget)
{
    dma_addr_t h = 0;
    void *p = dma_alloc_coherent(nullptr, 100, &h, GFP_KERNEL);
    ASSERT_NE(p, nullptr);
    uintptr_t a = reinterpret_cast<uintptr_t>(p);
    EXPECT_LT(a, 0x7fff8000u); /* below the sanitizers' shadow, 32-bit reachable */
    EXPECT_EQ(kseg_addr(p) & ~KPLAT_PHYS_MASK, KSEG1);
    EXPECT_EQ(CPHYSADDR(p), h);
    EXPECT_EQ(KSEG1ADDR(h), kseg_addr(p));
    EXPECT_EQ(KSEG1ADDR(p), kseg_addr(p));
    EXPECT_EQ(kseg_ptr(KSEG1ADDR(h)), p);
    EXPECT_GE(h, 0x00100000u);
    // This test claims no device region, so the store and load reach the block's memory directly;
    // reading through KSEG1 | h proves that handle and pointer name the same word.
    writel(0x12345678u, p);
    EXPECT_EQ(readl(kseg_ptr(KSEG1 | h)), 0x12345678u);
    dma_free_coherent(nullptr, 100, p, h);
}

TEST(Kdma, BlocksAreDistinctAndTrackedUntilFreed)
{
    long base = kplat_dma_live_blocks();
    std::vector<std::pair<void *, dma_addr_t>> blocks;
    std::vector<u32> lens;
    // The sizes sit around page edges: 1 and 4096 bytes take one page each, 4097 takes two and
    // 20000 takes five (4.88 rounded up).
    for (u32 size : {1u, 4096u, 4097u, 20000u}) {
        dma_addr_t h;
        void *p = dma_alloc_coherent(nullptr, size, &h, GFP_ATOMIC);
        ASSERT_NE(p, nullptr);
        EXPECT_TRUE(kplat_dma_live_range(h, size));
        // Live ranges end at the size asked for, not at the page end, so one byte more fails even
        // for the 1-byte block with 4095 bytes of slack.
        EXPECT_FALSE(kplat_dma_live_range(h, size + 1));
        EXPECT_TRUE(kplat_dma_live_range(h + size - 1, 1));
        for (size_t i = 0; i < blocks.size(); i++)
            EXPECT_TRUE(h >= blocks[i].second + lens[i] || h + size <= blocks[i].second);
        blocks.emplace_back(p, h);
        lens.push_back(size);
    }
    EXPECT_EQ(kplat_dma_live_blocks(), base + 4);
    const size_t sizes[] = {1, 4096, 4097, 20000};
    for (size_t i = 0; i < blocks.size(); i++) {
        dma_free_coherent(nullptr, sizes[i], blocks[i].first, blocks[i].second);
        EXPECT_FALSE(kplat_dma_live_range(blocks[i].second, 1));
    }
    EXPECT_EQ(kplat_dma_live_blocks(), base);
    EXPECT_FALSE(kplat_dma_live_range(0x1fbd0000u, 4)); /* device space is no DMA memory */
}

TEST(Kdma, InjectedFailureReturnsNull)
{
    dma_addr_t h;
    // A count of 1 lets one allocation pass and drops to 0; the second call finds 0, resets it to
    // -1 and returns null, so the third succeeds.
    kplat_fail_dma_alloc_after(1);
    void *first = dma_alloc_coherent(nullptr, 64, &h, GFP_KERNEL);
    EXPECT_NE(first, nullptr);
    EXPECT_EQ(dma_alloc_coherent(nullptr, 64, &h, GFP_KERNEL), nullptr);
    void *third = dma_alloc_coherent(nullptr, 64, &h, GFP_KERNEL);
    EXPECT_NE(third, nullptr);
    dma_free_coherent(nullptr, 64, third, h);
    // h now holds the third block's handle, so the first one is worked out from its pointer; a
    // free with the wrong handle aborts.
    dma_free_coherent(nullptr, 64, first, CPHYSADDR(first));
}

} // namespace
