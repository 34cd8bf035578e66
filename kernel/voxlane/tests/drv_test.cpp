/*
 * voxlane transmit, receive, interrupt and restart, through the simulated
 * controller and its loopback codec, with the stand-in voice driver on the
 * other side. The interrupt handler runs on the simulated interrupt context
 * while these tests act as the voice driver's process context.
 */
#include "fixture.h"

#include "kirq.h"

#include <cerrno>
#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace
{

const u8 kMixed[8] = {1, 0, 1, 0, 0, 1, 1, 0};

ConfigNode mixedEight(u32 samples)
{
    ConfigNode c;
    defaultConfigNodeSet(&c);
    c.chNum = 8;
    memcpy(c.chWide, kMixed, 8);
    c.sampleNum = samples;
    return c;
}

/* Sends period seq and clocks one period; the handler has run when it returns. */
void sendAndClock(const ConfigNode &cfg, u32 seq)
{
    int status = 0;
    ASSERT_EQ(dsp_send_period(cfg, seq, &status), 1) << "status " << status;
    pcmsim_run_frames(cfg.sampleNum);
}

TEST_F(Voxlane, SendFillsTheRingThenReportsFull)
{
    ConfigNode cfg = defaults();
    for (int i = 0; i < RING_SIZE; i++) {
        int status = -7;
        u8 *buf = static_cast<u8 *>(pcmSendBufAlloc(320));
        u8 *bufs[8] = {buf, buf + 160};
        ASSERT_EQ(pcmSend(bufs, 160, &status), 1) << i;
        EXPECT_EQ(status, -7); /* untouched on success */
        PcmDescriptor *d = txDesc(i);
        EXPECT_EQ(descGet(d, 0), DESC_OWN | (0x03u << 16) | 160u);
        EXPECT_EQ(descGet(d, 1), CPHYSADDR(buf));
        EXPECT_EQ(descGet(d, 2), CPHYSADDR(buf) + 160u);
    }
    EXPECT_EQ(txIdx, 0);
    EXPECT_EQ(pcmsim_get_stats().tx_kicks, 15u);
    int status = 0;
    u8 *extra = static_cast<u8 *>(pcmSendBufAlloc(320));
    u8 *bufs[8] = {extra, extra + 160};
    EXPECT_EQ(pcmSend(bufs, 160, &status), 0);
    EXPECT_EQ(status, PCM_SEND_RING_FULL);
    EXPECT_EQ(txIdx, 0);

    /* once played, every descriptor takes a new period and frees the old */
    runPeriods(15);
    EXPECT_EQ(pcmsim_get_stats().tx_done, 15u);
    ASSERT_EQ(pcmSend(bufs, 160, &status), 1);
    for (u32 i = 1; i < 15; i++)
        sendAndClock(cfg, i);
    EXPECT_EQ(mem(MEM_TXBUF), 15);
}

TEST_F(Voxlane, SendRejectsOversizedPeriodAndFlagsExtraBuffers)
{
    u8 *buf = static_cast<u8 *>(pcmSendBufAlloc(3 * 1020));
    u8 *two[8] = {buf, buf + 1020};
    int status = 0;
    EXPECT_EQ(pcmSend(two, 1021, &status), 0);
    EXPECT_EQ(status, PCM_SEND_SIZE_TOO_LARGE);
    EXPECT_EQ(txIdx, 0);
    EXPECT_EQ(descGet(txDesc(0), 0) & DESC_OWN, 0u);

    /* three buffers for two channels: queued all the same, status 2 */
    u8 *three[8] = {buf, nullptr, buf + 1020, nullptr, buf + 2040};
    EXPECT_EQ(pcmSend(three, 1020, &status), 0);
    EXPECT_EQ(status, PCM_SEND_TOO_MANY_BUFS);
    EXPECT_EQ(txIdx, 1);
    PcmDescriptor *d = txDesc(0);
    EXPECT_EQ(descGet(d, 0), DESC_OWN | (0x03u << 16) | 1020u);
    EXPECT_EQ(descGet(d, 3), CPHYSADDR(buf) + 2040u);
}

TEST_F(Voxlane, RegisteringTheCallbackTwiceKeepsTheFirst)
{
    static std::atomic<int> secondCalls{0};
    auto second = [](unsigned long) { secondCalls++; };
    EXPECT_EQ(pcmRecvFuncRegister(nullptr), 0);
    EXPECT_EQ(dsp.recvFuncRegister(dsp_recv_ready), 1);
    EXPECT_EQ(pcmRecvFuncRegister(second), 0);
    pcmRecv();
    unsigned long seen = dsp_wakeups();
    /* a completion with the descriptor at rxProcIdx still owned by the
     * engine: only the callback runs */
    pcmsim_inject_isr(ISR_RX_DONE);
    ASSERT_TRUE(kplat_irq_wait_idle(PCM_IRQ, 2000));
    EXPECT_EQ(dsp_wakeups(), seen + 1);
    EXPECT_EQ(secondCalls.load(), 0);
    EXPECT_EQ(queueSizeGet(), 0);
    EXPECT_EQ(rxProcIdx, 0);
    EXPECT_EQ(mem(MEM_RXBUF), 15);
    EXPECT_EQ(*dsp.intStart, 1);
}

TEST_F(Voxlane, EightMixedChannelsLoopBackInOrder)
{
    ConfigNode cfg = mixedEight(40);
    apply(cfg);
    ASSERT_EQ(dsp.recvFuncRegister(dsp_recv_ready), 1);
    dsp.recv();
    dsp_rx_check chk;
    const u32 periods = 2000;
    for (u32 i = 0; i < periods; i++) {
        sendAndClock(cfg, i);
        ASSERT_EQ(dsp_drain(cfg, &chk), 1) << "period " << i;
    }
    EXPECT_EQ(chk.periods, periods);
    EXPECT_EQ(chk.bad_samples, 0u);
    EXPECT_EQ(chk.bad_sizes, 0u);
    pcmsim_stats st = pcmsim_get_stats();
    EXPECT_EQ(st.rx_lost, 0u);
    EXPECT_EQ(st.bus_errors, 0u);
    EXPECT_EQ(mem(MEM_RXBUF), 15);
    EXPECT_EQ(mem(MEM_TXBUF), 15);
}

TEST_F(Voxlane, VoiceDriverThreadAgainstFreeRunningController)
{
    ConfigNode cfg = mixedEight(160);
    apply(cfg);
    ASSERT_EQ(dsp.recvFuncRegister(dsp_recv_ready), 1);
    dsp.recv();
    pcmsim_start();
    dsp_loop_result r = dsp_run_loop(cfg, 2000, 4, 120000);
    pcmsim_stop();
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.rx.periods, 2000u);
    EXPECT_EQ(r.rx.bad_samples, 0u);
    EXPECT_EQ(r.rx.bad_sizes, 0u);
    EXPECT_EQ(pcmsim_get_stats().rx_lost, 0u);
    EXPECT_GT(dsp_wakeups(), 0u);
}

TEST_F(Voxlane, ReceiveBufferSentBackIsFreedAsReceiveBuffer)
{
    ConfigNode cfg = defaults();
    ASSERT_EQ(dsp.recvFuncRegister(dsp_recv_ready), 1);
    dsp.recv();
    sendAndClock(cfg, 0);
    u8 *rx = static_cast<u8 *>(dsp.dequeue());
    ASSERT_NE(rx, nullptr);
    EXPECT_EQ(rx[0], dsp_pattern(0, 0, false, 0));

    /* echo: the received period goes out again as it is */
    u8 *bufs[8] = {rx, rx + 160};
    int status = 0;
    ASSERT_EQ(pcmSend(bufs, 160, &status), 1);
    pcmsim_run_frames(160);
    dsp_rx_check chk;
    ASSERT_EQ(dsp_drain(cfg, &chk), 1);
    EXPECT_EQ(chk.bad_samples, 0u); /* period 0 again, unchanged */

    /* thirteen more periods, then the send that reuses the echo's descriptor */
    for (u32 i = 1; i < 14; i++) {
        sendAndClock(cfg, i);
        dsp_drain(cfg, &chk);
    }
    u8 *next = static_cast<u8 *>(pcmSendBufAlloc(320));
    u8 *nb[8] = {next, next + 160};
    ASSERT_EQ(pcmSend(nb, 160, &status), 1); /* descriptor 0: the first period's buffer */
    u8 *last = static_cast<u8 *>(pcmSendBufAlloc(320));
    u8 *lb[8] = {last, last + 160};
    int rxBefore = mem(MEM_RXBUF), txBefore = mem(MEM_TXBUF);
    ASSERT_EQ(txIdx, 1);
    ASSERT_EQ(pcmSend(lb, 160, &status), 1); /* descriptor 1 held the echoed receive buffer */
    EXPECT_EQ(mem(MEM_RXBUF), rxBefore - 1);
    EXPECT_EQ(mem(MEM_TXBUF), txBefore);
    pcmsim_run_frames(2 * 160);
    dsp_drain(cfg, &chk);
}

/*
 * Sample bytes are the far end's: four of them equal to the receive magic,
 * just in front of channel 1's area, must not make the driver take that
 * area for the start of a receive buffer when the descriptor is reused.
 */
TEST_F(Voxlane, SamplesThatReadAsTheMagicDoNotDecideWhatIsFreed)
{
    ConfigNode cfg = defaults();
    ASSERT_EQ(dsp.recvFuncRegister(dsp_recv_ready), 1);
    dsp.recv();
    sendAndClock(cfg, 0);
    u8 *rx = static_cast<u8 *>(dsp.dequeue());
    ASSERT_NE(rx, nullptr);
    int status = 0;
    for (int i = 0; i < RING_SIZE; i++) {
        /* descriptor 0 echoes a receive buffer, the others carry transmit buffers */
        u8 *buf = i == 0 ? rx : static_cast<u8 *>(pcmSendBufAlloc(320));
        writel(RX_BUF_MAGIC, buf + 160 - RX_HDR_MAGIC);
        u8 *bufs[8] = {buf, buf + 160};
        ASSERT_EQ(pcmSend(bufs, 160, &status), 1) << i;
        pcmsim_run_frames(160);
    }
    for (int i = 0; i < RING_SIZE; i++) {
        u8 *buf = static_cast<u8 *>(pcmSendBufAlloc(320));
        u8 *bufs[8] = {buf, buf + 160};
        int rxBefore = mem(MEM_RXBUF), txBefore = mem(MEM_TXBUF);
        ASSERT_EQ(pcmSend(bufs, 160, &status), 1) << i;
        /* descriptor 0's echoed receive buffer goes back as what it is */
        EXPECT_EQ(mem(MEM_RXBUF), rxBefore - (i == 0 ? 1 : 0)) << i;
        EXPECT_EQ(mem(MEM_TXBUF), txBefore - (i == 0 ? 0 : 1)) << i;
        pcmsim_run_frames(160);
    }
    dsp_rx_check chk;
    dsp_drain(cfg, &chk);
}

TEST_F(Voxlane, QueueHoldsAtMostLimitPlusOne)
{
    ConfigNode cfg = defaults();
    cfg.sampleNum = 8;
    apply(cfg);
    ASSERT_EQ(dsp.recvFuncRegister(dsp_recv_ready), 1);
    dsp.recv();
    runPeriods(330, 8); /* nobody dequeues */
    EXPECT_EQ(queueSizeGet(), 301);
    EXPECT_EQ(mem(MEM_RXBUF), 301 + 15); /* the rest were dropped and freed */
    EXPECT_GE(pcmsim_get_stats().rx_done, 330u);
    int n = 0;
    while (void *p = dsp.dequeue()) {
        dsp.recvBufFree(p);
        n++;
    }
    EXPECT_EQ(n, 301);
}

TEST_F(Voxlane, WithoutCallbackCompletedBuffersAreDropped)
{
    dsp.recv();
    runPeriods(20);
    EXPECT_EQ(queueSizeGet(), 0);
    EXPECT_EQ(mem(MEM_RXBUF), 15);
    EXPECT_GE(pcmsim_get_stats().rx_done, 20u);
    EXPECT_EQ(pcmsim_get_stats().rx_lost, 0u);
}

TEST_F(Voxlane, ErrorInterruptStopsBothDirectionsAndRestartRecovers)
{
    ConfigNode cfg = defaults();
    ASSERT_EQ(dsp.recvFuncRegister(dsp_recv_ready), 1);
    dsp.recv();
    dsp_rx_check chk;
    sendAndClock(cfg, 0);
    dsp_drain(cfg, &chk);
    clearLog();
    /* error bits are not in INTMask: the handler finds them with the next
     * receive completion */
    pcmsim_inject_isr(0x100);
    sendAndClock(cfg, 1);
    bool seen = false;
    for (auto &l : logLines()) {
        unsigned long v;
        if (sscanf(l.c_str(), "ISR value: 0x%08lx \n", &v) == 1 && l.size() == 23) {
            seen = true;
            EXPECT_EQ(v & 0x7c0u, 0x100u);
        }
    }
    EXPECT_TRUE(seen);
    EXPECT_EQ(reg(TXRX_DMA) & 3u, 0u);

    /* nothing moves while stopped: the ring fills up */
    u64 rxDone = pcmsim_get_stats().rx_done;
    int sent = 0, status = 0;
    while (sent < 20 && dsp_send_period(cfg, 2 + sent, &status))
        sent++;
    EXPECT_EQ(sent, 15);
    EXPECT_EQ(status, PCM_SEND_RING_FULL);
    runPeriods(3);
    EXPECT_EQ(pcmsim_get_stats().rx_done, rxDone);

    pcmRestart(1);
    EXPECT_EQ(queueSizeGet(), 0);
    EXPECT_EQ(pcmIntStart, 1);
    EXPECT_EQ(reg(TXRX_DMA) & 3u, 1u);
    EXPECT_EQ(reg(PCM_INTMASK), 0x28u);
    EXPECT_EQ(mem(MEM_TXBUF), 0);
    EXPECT_EQ(mem(MEM_RXBUF), 0);
    EXPECT_EQ(txIdx + rxIdx + rxProcIdx, 0);

    dsp.recv();
    dsp_rx_check after;
    for (u32 i = 0; i < 30; i++) {
        sendAndClock(cfg, i);
        ASSERT_EQ(dsp_drain(cfg, &after), 1);
    }
    EXPECT_EQ(after.bad_samples, 0u);
}

TEST_F(Voxlane, FullRestartAppliesTheLoadRecordToRegistersOnly)
{
    ConfigNode cfg = defaults();
    cfg.chNum = 4;
    apply(cfg);
    EXPECT_EQ(reg(TXRX_DMA) >> 24, 0x0fu);
    pcmRestart(1);
    EXPECT_EQ(reg(TXRX_DMA) >> 24, 0x03u);
    EXPECT_EQ(curConfigNode.chNum, 4);
    pcmRestart(0);
    EXPECT_EQ(reg(TXRX_DMA) >> 24, 0x03u);
}

TEST_F(Voxlane, SweepRecoversAnExhaustedRing)
{
    ConfigNode cfg = defaults();
    ASSERT_EQ(dsp.recvFuncRegister(dsp_recv_ready), 1);
    dsp.recv();
    /* the handler is kept out long enough for the engine to fill the whole
     * ring and find no descriptor */
    disable_irq(PCM_IRQ);
    runPeriods(17);
    EXPECT_GT(pcmsim_get_stats().rx_lost, 0u);
    clearLog();
    enable_irq(PCM_IRQ);
    ASSERT_TRUE(kplat_irq_wait_idle(PCM_IRQ, 2000));
    EXPECT_EQ(queueSizeGet(), 15); /* harvested, not re-armed yet */
    pcmsim_run_frames(1);          /* the engine finds the ring empty: second sweep refills */
    EXPECT_FALSE(logged("full-"));
    for (int i = 0; i < RING_SIZE; i++)
        EXPECT_TRUE(descGet(rxDesc(i), 0) & DESC_OWN) << i;
    while (void *p = dsp.dequeue())
        dsp.recvBufFree(p);

    /* and the stream flows again, in order, from the next period boundary:
     * the engine restarted on descriptor 0 right after that frame */
    pcmsim_run_frames(160);
    while (void *p = dsp.dequeue())
        dsp.recvBufFree(p);
    dsp_rx_check chk;
    for (u32 i = 0; i < 20; i++) {
        sendAndClock(cfg, i);
        ASSERT_EQ(dsp_drain(cfg, &chk), 1) << i;
    }
    EXPECT_EQ(chk.bad_samples, 0u);
    EXPECT_EQ(mem(MEM_RXBUF), 15);
}

TEST_F(Voxlane, RestartingReceptionKeepsEveryBufferAccountedFor)
{
    ConfigNode cfg = defaults();
    ASSERT_EQ(dsp.recvFuncRegister(dsp_recv_ready), 1);
    dsp.recv();
    runPeriods(4);
    clearLog();
    dsp.recv();
    EXPECT_FALSE(logged("full-"));
    EXPECT_EQ(mem(MEM_RXBUF), 15 + queueSizeGet());
    while (void *p = dsp.dequeue())
        dsp.recvBufFree(p);
    dsp_rx_check chk;
    for (u32 i = 0; i < 20; i++) {
        sendAndClock(cfg, i);
        ASSERT_EQ(dsp_drain(cfg, &chk), 1) << i;
    }
    EXPECT_EQ(chk.bad_samples, 0u);
}

TEST_F(Voxlane, ZeroChannelsLeakNothing)
{
    ConfigNode cfg = defaults();
    cfg.chNum = 0;
    apply(cfg);
    ASSERT_EQ(dsp.recvFuncRegister(dsp_recv_ready), 1);
    dsp.recv();
    runPeriods(20);
    EXPECT_EQ(mem(MEM_RXBUF), 15 + queueSizeGet());
    dsp.recv();
    EXPECT_EQ(mem(MEM_RXBUF), 15 + queueSizeGet());
}

TEST_F(Voxlane, DamagedHeaderIsReportedAndNotReturned)
{
    u8 *p = static_cast<u8 *>(pcmRecvBufAlloc(GFP_KERNEL));
    enqueue(kseg_addr(p)); /* never stamped: no magic */
    EXPECT_EQ(pcmRecvChBufDequeue(), nullptr);
    EXPECT_TRUE(logged("Buf was crumbled \n"));
    EXPECT_EQ(queueSizeGet(), 0);
    pcmRecvChBufFree(p);
}

TEST_F(Voxlane, DebugGatesPrintWhereEnabled)
{
    struct Gate {
        u32 category, level;
        const char *text;
        std::function<void()> act;
    };
    ConfigNode base = defaults();
    const Gate gates[] = {
        {1, 1, "==Memory monitor== txbuf:0 rxbuf:0 txdesc:0 rxdesc:0", [] { pcmRestart(1); }},
        {1, 1, "==After Restart==", [] { pcmRestart(0); }},
        {1, 3, " stop:", [] { pcmDMAStop(1); }},
        {2, 2, "pcmSend mask:", [] { sendAndClock(curConfigNode, 0); }},
        {2, 2, "==pcmSend==", [] { sendAndClock(curConfigNode, 0); }},
        {4, 1, "==pcmRecv==", [] { pcmRecv(); }},
    };
    for (const auto &g : gates) {
        for (int on = 0; on < 2; on++) {
            SCOPED_TRACE(std::string(g.text) + (on ? " on" : " off"));
            ConfigNode cfg = base;
            cfg.dbgCategory = on ? g.category : (g.category == 1 ? 2 : 1);
            cfg.dbgLevel = g.level;
            apply(cfg);
            clearLog();
            g.act();
            EXPECT_EQ(logged(g.text), on == 1);
        }
    }
}

TEST_F(Voxlane, UnloadStopsTheControllerAndReturnsEverything)
{
    ConfigNode cfg = mixedEight(40);
    apply(cfg);
    ASSERT_EQ(dsp.recvFuncRegister(dsp_recv_ready), 1);
    dsp.recv();
    for (u32 i = 0; i < 10; i++)
        sendAndClock(cfg, i); /* leave buffers in the queue and both rings */
    int status;
    dsp_send_period(cfg, 10, &status);
    EXPECT_GT(queueSizeGet(), 0);
    clearLog();
    unload();
    EXPECT_TRUE(logged("<1>PCM and SLIC Controller Module has been unloaded\n"));
    for (int k = 0; k < 4; k++)
        EXPECT_EQ(mem(k), 0) << k;
    EXPECT_EQ(reg(TXRX_DMA) & 3u, 0u);
    EXPECT_EQ(kplat_dma_live_blocks(), dmaBase);
    EXPECT_EQ(kplat_kmalloc_live(), kmallocBase);
    /* line 12 is free again */
    EXPECT_EQ(request_irq(PCM_IRQ, pcmIntHandler, 0, "probe", nullptr), 0);
    free_irq(PCM_IRQ, nullptr);
}

TEST_F(Voxlane, LoadFailsCleanlyWithoutMemoryForTheLoadRecord)
{
    unload();
    kplat_fail_kmalloc_after(0);
    EXPECT_EQ(kplat_load_module("voxlane"), -ENOMEM);
    kplat_fail_kmalloc_after(-1);
    EXPECT_EQ(kplat_dma_live_blocks(), dmaBase);
    EXPECT_EQ(request_irq(PCM_IRQ, pcmIntHandler, 0, "probe", nullptr), 0);
    free_irq(PCM_IRQ, nullptr);
}

TEST_F(Voxlane, LoadFailsCleanlyWhenTheLineIsTaken)
{
    unload();
    auto other = [](int, void *) -> irqreturn_t { return IRQ_NONE; };
    ASSERT_EQ(request_irq(PCM_IRQ, other, 0, "other", nullptr), 0);
    clearLog();
    EXPECT_EQ(kplat_load_module("voxlane"), -EBUSY);
    EXPECT_TRUE(logged("<6>request irq fail \n"));
    free_irq(PCM_IRQ, nullptr);
    EXPECT_EQ(kplat_dma_live_blocks(), dmaBase);
    EXPECT_EQ(kplat_kmalloc_live(), kmallocBase);
}

} // namespace
