/*
 * voxlane rings and buffers: allocation headers and counters, the layout of
 * receive buffers and what a descriptor holds, ring set-up and tear-down,
 * and what happens when coherent memory runs out.
 */
#include "fixture.h"

#include "kdma.h"

namespace
{

// The tests below judge the driver by three views: descriptor words read through this helper,
// registers read with reg(), and the per-kind counters read with mem(). Word 0 holds the owner
// bit, the channel mask from bit 16 and the sample count; the words after it hold one bus address
// for each channel and stay 0 for unused channels.
u32 word(PcmDescriptor *d, int w)
{
    return descGet(d, w);
}

// Word 1 is the bus address of channel 0's area, which is also the start of the payload. Going
// through KSEG1 gives the uncached view of it. Needs an armed descriptor, since word 1 is 0 before
// that.
u8 *payloadOf(PcmDescriptor *d)
{
    return static_cast<u8 *>(kseg_ptr(KSEG1ADDR(word(d, 1))));
}

TEST_F(Voxlane, KmallocKeepsHeaderAndCountsByKind)
{
    // Loading has already counted the rings, so the checks are made against these starting values
    // and not against 0.
    const int base[4] = {mem(0), mem(1), mem(2), mem(3)};
    u8 *p = static_cast<u8 *>(pcmKmalloc(100, GFP_KERNEL, MEM_TXBUF));
    ASSERT_NE(p, nullptr);
    // The allocation header sits in the 32 bytes before the returned pointer. Its second word is
    // the full block size, 100 + 32 = 132.
    u32 hdr = kseg_addr(p) - 32;
    EXPECT_EQ(readl(kseg_ptr(hdr)), CPHYSADDR(hdr)); /* the DMA handle */
    EXPECT_EQ(readl(kseg_ptr(hdr + 4)), 132u);
    for (int i = 0; i < 100; i++)
        ASSERT_EQ(p[i], 0) << i;
    EXPECT_EQ(mem(0), base[0] + 1);

    pcmKfree(nullptr, MEM_TXBUF);
    EXPECT_EQ(mem(0), base[0] + 1);
    pcmKfree(p, MEM_TXBUF);
    EXPECT_EQ(mem(0), base[0]);

    // With 0 the very next coherent allocation fails. A failed call must not have touched its
    // counter, which the loop at the end checks for each of the four kinds.
    kplat_fail_dma_alloc_after(0);
    EXPECT_EQ(pcmKmalloc(10, GFP_ATOMIC, MEM_RXBUF), nullptr);
    kplat_fail_dma_alloc_after(0);
    EXPECT_EQ(pcmRecvBufAlloc(GFP_ATOMIC), nullptr);
    kplat_fail_dma_alloc_after(-1);
    for (int k = 0; k < 4; k++)
        EXPECT_EQ(mem(k), base[k]) << "kind " << k;
}

TEST_F(Voxlane, ReceiveBufferLayoutWithDefaults)
{
    pcmRecv();
    EXPECT_EQ(rxIdx, 0); /* fifteen armed, back at the start */
    EXPECT_EQ(mem(MEM_RXBUF), 15);
    for (int i = 0; i < RING_SIZE; i++) {
        PcmDescriptor *d = rxDesc(i);
        EXPECT_EQ(word(d, 0), DESC_OWN | (0x03u << 16) | 160u) << i;
        EXPECT_NE(word(d, 1), 0u);
        EXPECT_EQ(word(d, 2), word(d, 1) + 160u); /* channel 1 starts 160 bytes in */
        for (int w = 3; w < DESC_WORDS; w++)
            EXPECT_EQ(word(d, w), 0u) << i << "/" << w;
    }
    u8 *p = payloadOf(rxDesc(0));
    /* 0x11 from the receive header to 32 bytes before the end of the 320 */
    for (int i = -32; i < 320 - 32; i++)
        ASSERT_EQ(p[i], 0x11) << i;
    for (int i = 320 - 32; i < 320; i++)
        ASSERT_EQ(p[i], 0) << i;
    // Two 32-byte headers precede the payload: the allocation header, then the receive header.
    // That is why the block starts 64 bytes back and its recorded size is 320 + 64 = 384.
    u32 blk = kseg_addr(p) - 64;
    EXPECT_EQ(readl(kseg_ptr(blk + 4)), 320u + 64u);
    EXPECT_EQ(readl(kseg_ptr(blk)), CPHYSADDR(blk));
}

TEST_F(Voxlane, WideChannelMovesTheNextArea)
{
    ConfigNode cfg = defaults();
    cfg.chWide[0] = 1;
    apply(cfg);
    pcmRecv();
    PcmDescriptor *d = rxDesc(3);
    // A wide channel takes two bytes a sample, so channel 0 covers 2 * 160 = 320 bytes and channel
    // 1 starts there. Adding channel 1's 160 makes the 480 bytes of payload checked next.
    EXPECT_EQ(word(d, 2) - word(d, 1), 320u);
    EXPECT_EQ(readl(kseg_ptr(kseg_addr(payloadOf(d)) - 64 + 4)), 480u + 64u);
    EXPECT_EQ(word(d, 3), 0u);
}

TEST_F(Voxlane, RxDescSetVaildArmsInTurnAndWraps)
{
    /* after load the receive ring is empty and rxIdx is 0 */
    for (int i = 0; i < RING_SIZE; i++) {
        void *p = pcmRecvBufAlloc(GFP_KERNEL);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(rxDescSetVaild(160, kseg_addr(p)), 1);
        EXPECT_EQ(rxIdx, (i + 1) % RING_SIZE);
        EXPECT_EQ(word(rxDesc(i), 1), CPHYSADDR(p));
        EXPECT_TRUE(word(rxDesc(i), 0) & DESC_OWN);
    }
    EXPECT_EQ(rxIdx, 0);
    /* the sixteenth finds descriptor 0 still owned by the engine: refused,
     * its slots untouched, the new buffer stays with the caller */
    u32 before = word(rxDesc(0), 1);
    void *p = pcmRecvBufAlloc(GFP_KERNEL);
    clearLog();
    EXPECT_EQ(rxDescSetVaild(160, kseg_addr(p)), 0);
    EXPECT_TRUE(logged("full- 0x"));
    EXPECT_EQ(word(rxDesc(0), 1), before);
    EXPECT_EQ(rxIdx, 0);
    pcmRecvChBufFree(p);
    /* arming an owned descriptor directly changes nothing either */
    u32 w0 = word(rxDesc(1), 0);
    // Here 1 comes back although word 0 stays as it was, whereas 1 from rxDescSetVaild went with a
    // newly armed descriptor. The two results cannot be read alike.
    EXPECT_EQ(rxDescSet(20, 1), 1);
    EXPECT_EQ(word(rxDesc(1), 0), w0);
}

TEST_F(Voxlane, DescFreeAndInitRenewBothRings)
{
    pcmRecv();
    EXPECT_EQ(mem(MEM_TXDESC), 1);
    EXPECT_EQ(mem(MEM_RXDESC), 1);
    // Besides the two rings this gives back the fifteen armed receive buffers; otherwise the
    // MEM_RXBUF count would stay at 15.
    descFree();
    EXPECT_EQ(txRing, 0u);
    EXPECT_EQ(rxRing, 0u);
    for (int k = 0; k < 4; k++)
        EXPECT_EQ(mem(k), 0) << k;
    ASSERT_EQ(descInit(), 0);
    EXPECT_EQ(mem(MEM_TXDESC), 1);
    EXPECT_EQ(mem(MEM_RXDESC), 1);
    EXPECT_EQ(reg(TX_RING_BASE), CPHYSADDR(txRing));
    EXPECT_EQ(reg(RX_RING_BASE), CPHYSADDR(rxRing));
    EXPECT_EQ(reg(TXRX_RING_SIZE_OFF), 0x9fu);
    for (int i = 0; i < RING_SIZE; i++)
        for (int w = 0; w < DESC_WORDS; w++)
            ASSERT_EQ(word(rxDesc(i), w), 0u);
}

TEST_F(Voxlane, MissingRingIsNeitherProgrammedNorUsed)
{
    kplat_fail_dma_alloc_after(1); /* transmit ring yes, receive ring no */
    pcmRestart(0);
    kplat_fail_dma_alloc_after(-1);
    EXPECT_TRUE(logged("pcm ring alloc failed"));
    // It is both rings or neither: when the second allocation fails, the transmit ring already
    // obtained is released again and both base registers stay 0.
    EXPECT_EQ(txRing, 0u);
    EXPECT_EQ(rxRing, 0u);
    EXPECT_EQ(mem(MEM_TXDESC), 0);
    EXPECT_EQ(mem(MEM_RXDESC), 0);
    EXPECT_EQ(reg(TX_RING_BASE), 0u);
    EXPECT_EQ(reg(RX_RING_BASE), 0u);
    EXPECT_EQ(reg(TXRX_DMA) & 3u, 0u);

    u8 *buf = static_cast<u8 *>(pcmSendBufAlloc(320));
    u8 *bufs[8] = {buf, buf + 160};
    int status = 0;
    EXPECT_EQ(pcmSend(bufs, 160, &status), 0);
    EXPECT_EQ(status, PCM_SEND_RING_FULL);
    // A refused send leaves the buffer with the caller, who has to free it.
    pcmTxBufKfree(buf);
    pcmRecv();
    EXPECT_EQ(reg(TXRX_DMA) & 3u, 0u);
    EXPECT_EQ(mem(MEM_RXBUF), 0);
    // Clocking the controller shows that it really is idle: an engine running without a ring would
    // be expected to show up as bus errors.
    runPeriods(2);
    EXPECT_EQ(pcmsim_get_stats().bus_errors, 0u);

    pcmRestart(0);
    EXPECT_NE(txRing, 0u);
    // Once memory is back, a plain restart is enough to recover. The field reads 1, not 3, as
    // pcmRecv has not been called since.
    EXPECT_EQ(reg(TXRX_DMA) & 3u, 1u);
}

TEST_F(Voxlane, QueueLinksBuffersInArrivalOrder)
{
    // Address 0 is ignored, so the queue stays empty.
    rxBufEnq(0, 160);
    EXPECT_EQ(queueSizeGet(), 0);
    EXPECT_EQ(rxBufNextGet(0), 0u);
    u8 *p[3];
    for (auto &b : p) {
        b = static_cast<u8 *>(pcmRecvBufAlloc(GFP_KERNEL));
        // Buffers go in by physical address, yet the lookups below take and return kseg addresses.
        // The 77 is stamped into the buffer and read back after dequeuing.
        rxBufEnq(CPHYSADDR(b), 77);
    }
    EXPECT_EQ(queueSizeGet(), 3);
    EXPECT_EQ(rxBufNextGet(kseg_addr(p[0])), kseg_addr(p[1]));
    EXPECT_EQ(rxBufNextGet(kseg_addr(p[2])), 0u);
    for (auto &b : p) {
        void *got = pcmRecvChBufDequeue();
        EXPECT_EQ(got, b);
        EXPECT_EQ(pcmRecvSampleSizeGet(got), 77u);
        // The first buffer pointed to the second while queued; 0 here shows that dequeuing clears
        // the link. Size and link must be read before the buffer is freed.
        EXPECT_EQ(rxBufNextGet(kseg_addr(got)), 0u);
        pcmRecvChBufFree(got);
    }
    EXPECT_EQ(pcmRecvChBufDequeue(), nullptr);
    EXPECT_EQ(pcmRecvSampleSizeGet(nullptr), 0u);
    pcmRecvChBufFree(nullptr);
    pcmTxBufKfree(nullptr);
    EXPECT_EQ(mem(MEM_RXBUF), 0);
}

} // namespace
