/*
 * Simulated PCM controller on its own, driven through its registers and
 * hand-built rings: reset values, status acknowledgement, the time-slot
 * layout on the bus and address checking.
 */
#include "kdelay.h"
#include "kdma.h"
#include "kio.h"
#include "pcmsim.h"

#include <gtest/gtest.h>

#include <cstring>

namespace
{

u32 rd(u32 off)
{
    return readl(kseg_ptr(KSEG1ADDR(PCMSIM_PHYS + off)));
}
void wr(u32 off, u32 v)
{
    writel(v, kseg_ptr(KSEG1ADDR(PCMSIM_PHYS + off)));
}

struct Block {
    u8 *p = nullptr;
    dma_addr_t phys = 0;
    size_t size = 0;
    explicit Block(size_t n) : size(n)
    {
        p = static_cast<u8 *>(dma_alloc_coherent(nullptr, n, &phys, GFP_KERNEL));
        memset(p, 0, n);
    }
    ~Block() { dma_free_coherent(nullptr, size, p, phys); }
    u32 *word(size_t i) { return reinterpret_cast<u32 *>(p) + i; }
};

class PcmSim : public ::testing::Test
{
  protected:
    void SetUp() override { pcmsim_power_on(); }
    void TearDown() override { pcmsim_power_off(); }

    /* Rings of 15 descriptors of 9 words; layouts latched with a proper
     * 5 ms low phase of the valid bit. */
    void program(Block &tx, Block &rx, u32 txSlots0, u32 rxSlots0, u32 chmask)
    {
        wr(0x04, txSlots0);
        wr(0x14, rxSlots0);
        wr(0x00, rd(0x00) & ~(1u << 26));
        udelay(5000);
        wr(0x00, rd(0x00) | (1u << 26));
        wr(0x34, tx.phys);
        wr(0x38, rx.phys);
        wr(0x3c, 0x9f);
        wr(0x40, (chmask << 24) | 3u);
    }
};

TEST_F(PcmSim, RegistersComeOutOfResetWithTheirDefaults)
{
    for (const auto &r : pcmsim_regs) {
        EXPECT_EQ(pcmsim_peek(r.offset / 4), r.reset) << r.name;
        EXPECT_EQ(rd(r.offset), r.reset) << r.name;
    }
    EXPECT_EQ(pcmsim_regs[16].reset, 0x0f000000u);
    EXPECT_EQ(pcmsim_regs[0].mask, 0x1f7f1f1fu);
}

TEST_F(PcmSim, StatusIsAcknowledgedByReading)
{
    wr(0x28, 0x28);
    pcmsim_inject_isr(0x0a);
    EXPECT_EQ(pcmsim_peek(9), 0x0au);
    EXPECT_EQ(rd(0x24), 0x0au);
    EXPECT_EQ(rd(0x24), 0u);
    EXPECT_EQ(pcmsim_peek(10), 0x28u);
}

TEST_F(PcmSim, FramesFollowTheTimeSlotLayout)
{
    Block tx(15 * 36), rx(15 * 36), out(64), in(64);
    for (int i = 0; i < 16; i++) {
        out.p[i] = static_cast<u8>(0x10 + i);      /* channel 0: 16 samples, 8-bit */
        out.p[16 + i] = static_cast<u8>(0x80 + i); /* channel 1 */
    }
    /* transmit: ch0 at bit 0, ch1 at bit 8; receive: swapped, so the codec
     * loopback lands channel 1's samples in channel 0's area */
    program(tx, rx, 0x00080000u, 0x00000008u, 0x3);
    *tx.word(1) = out.phys;
    *tx.word(2) = out.phys + 16;
    __atomic_store_n(tx.word(0), (1u << 31) | (3u << 16) | 16u, __ATOMIC_RELEASE);
    *rx.word(1) = in.phys;
    *rx.word(2) = in.phys + 16;
    __atomic_store_n(rx.word(0), (1u << 31) | (3u << 16) | 16u, __ATOMIC_RELEASE);
    wr(0x2c, 1);
    pcmsim_run_frames(16);
    EXPECT_EQ(*tx.word(0) >> 31, 0u); /* handed back */
    EXPECT_EQ(*rx.word(0) >> 31, 0u);
    EXPECT_EQ(*rx.word(0) & 0x3ffu, 16u);
    EXPECT_EQ(memcmp(in.p, out.p + 16, 16), 0);
    EXPECT_EQ(memcmp(in.p + 16, out.p, 16), 0);
    EXPECT_EQ(pcmsim_peek(9) & 0x09u, 0x09u); /* transmit and receive done */
    EXPECT_EQ(pcmsim_get_stats().early_latch, 0u);
}

TEST_F(PcmSim, UnalignedSlotsCarrySamplesUnchanged)
{
    Block tx(15 * 36), rx(15 * 36), out(64), in(64);
    for (int i = 0; i < 16; i++)
        out.p[i] = static_cast<u8>(0x35 * i + 7); /* 8 samples, 16-bit */
    /* channel 0 is 16 bits wide at bit position 3 on both sides */
    program(tx, rx, 0x00001003u, 0x00001003u, 0x1);
    *tx.word(1) = out.phys;
    __atomic_store_n(tx.word(0), (1u << 31) | (1u << 16) | 8u, __ATOMIC_RELEASE);
    *rx.word(1) = in.phys;
    __atomic_store_n(rx.word(0), (1u << 31) | (1u << 16) | 8u, __ATOMIC_RELEASE);
    pcmsim_run_frames(8);
    EXPECT_EQ(memcmp(in.p, out.p, 16), 0);
}

TEST_F(PcmSim, ExhaustedReceiveRingWaitsForThePollingKick)
{
    Block tx(15 * 36), rx(15 * 36);
    program(tx, rx, 0x00080000u, 0x00080000u, 0x3);
    pcmsim_run_frames(5);
    EXPECT_EQ(pcmsim_peek(9) & (1u << 5), 1u << 5);
    u64 kicks = pcmsim_get_stats().rx_kicks;
    wr(0x30, 1);
    EXPECT_EQ(pcmsim_get_stats().rx_kicks, kicks + 1);
    EXPECT_EQ(pcmsim_get_stats().rx_lost, 5u);
}

TEST_F(PcmSim, BadBufferAddressIsABusError)
{
    Block tx(15 * 36), rx(15 * 36);
    program(tx, rx, 0x00080000u, 0x00080000u, 0x1);
    *tx.word(1) = 0x1f000000u; /* no memory there */
    __atomic_store_n(tx.word(0), (1u << 31) | (1u << 16) | 16u, __ATOMIC_RELEASE);
    pcmsim_run_frames(4);
    EXPECT_EQ(pcmsim_peek(9) & (1u << 6), 1u << 6);
    EXPECT_EQ(pcmsim_get_stats().bus_errors, 1u);
    EXPECT_EQ(pcmsim_get_stats().tx_done, 0u);
    EXPECT_EQ(*tx.word(0) >> 31, 1u); /* never taken */
}

TEST_F(PcmSim, StalledEngineClocksNothing)
{
    Block tx(15 * 36), rx(15 * 36);
    program(tx, rx, 0x00080000u, 0x00080000u, 0x3);
    pcmsim_stall(true);
    pcmsim_run_frames(10);
    EXPECT_EQ(pcmsim_get_stats().frames, 0u);
    pcmsim_stall(false);
    pcmsim_run_frames(10);
    EXPECT_EQ(pcmsim_get_stats().frames, 10u);
    /* held in soft reset: nothing either */
    wr(0x00, rd(0x00) & ~(1u << 24));
    pcmsim_run_frames(10);
    EXPECT_EQ(pcmsim_get_stats().frames, 10u);
}

TEST_F(PcmSim, ValidLatchNeedsFiveMillisecondsLow)
{
    wr(0x00, rd(0x00) & ~(1u << 26));
    wr(0x00, rd(0x00) | (1u << 26));
    EXPECT_EQ(pcmsim_get_stats().early_latch, 1u);
}

} // namespace
