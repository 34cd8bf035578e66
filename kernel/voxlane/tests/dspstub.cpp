/*
 * Stand-in voice DSP driver: export binding, wake-up, pattern and the
 * closed send/receive loop. The wake-up counter is guarded by wake_lock,
 * taken briefly by the callback as a kernel wait queue's lock would be.
 */
#include "dspstub.h"

#include "kcore.h"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>

// Plays the voice driver against the exported functions, which dspstub_bind looks up by name and
// stores in this table; sending and draining call through it, so binding must come first.
// dsp_send_period fills a buffer with a pattern computed from the running sample number, and
// dsp_drain computes the same pattern from its own period count to judge what returns.
// dsp_run_loop alternates the two on one thread and sleeps on the wake-up counter that the receive
// callback raises.
dsp_ops dsp;

namespace
{
std::mutex wake_lock;
std::condition_variable wake_cv;
unsigned long wakeups;

// The cast accepts any symbol, so nothing checks that the slot's type matches the export; both
// must be changed together. A missing symbol leaves null in the slot.
template <typename T> bool bind(T &slot, const char *name)
{
    slot = reinterpret_cast<T>(const_cast<void *>(kplat_find_symbol(name)));
    return slot != nullptr;
}
} // namespace

int dspstub_bind()
{
    // The chain stops at the first name not found, leaving the later slots as they were, so after
    // -1 the table must not be used.
    bool ok = bind(dsp.config, "pcmConfig") && bind(dsp.identifier, "pcmIdentifier") &&
              bind(dsp.sendBufAlloc, "pcmSendBufAlloc") && bind(dsp.send, "pcmSend") &&
              bind(dsp.txBufKfree, "pcmTxBufKfree") &&
              bind(dsp.recvFuncRegister, "pcmRecvFuncRegister") && bind(dsp.recv, "pcmRecv") &&
              bind(dsp.dequeue, "pcmRecvChBufDequeue") &&
              bind(dsp.sampleSizeGet, "pcmRecvSampleSizeGet") &&
              bind(dsp.recvBufFree, "pcmRecvChBufFree") && bind(dsp.queueSize, "queueSizeGet") &&
              bind(dsp.dmaStop, "pcmDMAStop") && bind(dsp.restart, "pcmRestart") &&
              bind(dsp.intStart, "pcmIntStart");
    return ok ? 0 : -1;
}

void dsp_recv_ready(unsigned long)
{
    {
        std::lock_guard<std::mutex> g(wake_lock);
        wakeups++;
    }
    wake_cv.notify_all();
}

unsigned long dsp_wakeups()
{
    std::lock_guard<std::mutex> g(wake_lock);
    return wakeups;
}

// Waits for the count to pass `seen`, not for a notification, so a callback that ran between
// reading `seen` and this call is not lost: with seen 5 and the count already 6 it returns true at
// once. Returns false on timeout.
bool dsp_wait_wakeup(unsigned long seen, int timeout_ms)
{
    std::unique_lock<std::mutex> g(wake_lock);
    return wake_cv.wait_for(g, std::chrono::milliseconds(timeout_ms),
                            [seen] { return wakeups > seen; });
}

// Narrow samples repeat every 251, which does not line up with a 160-sample period, so a shifted
// period shows. Channel 1, sample 160 gives 160 + 37 = 197. A wide channel 1 starts at 1000, sent
// as 0x03 then 0xe8.
u8 dsp_pattern(int ch, u32 n, bool wide, int b)
{
    if (!wide)
        return static_cast<u8>((n + 37u * static_cast<u32>(ch)) % 251u);
    u32 v = (n * 5u + 1000u * static_cast<u32>(ch)) & 0xffffu;
    return static_cast<u8>(b == 0 ? v >> 8 : v); /* big-endian, as on the bus */
}

// Adds up the areas in front of ch. With channel 0 wide and 160 samples, channel 1 starts at 320
// and channel 2 at 480; passing chNum gives the length of the whole period.
u32 dsp_channel_offset(const ConfigNode &cfg, int ch)
{
    u32 off = 0;
    for (int j = 0; j < ch; j++)
        off += (cfg.chWide[j] ? 2u : 1u) * cfg.sampleNum;
    return off;
}

u32 dsp_period_bytes(const ConfigNode &cfg)
{
    return dsp_channel_offset(cfg, cfg.chNum);
}

int dsp_send_period(const ConfigNode &cfg, u32 seq, int *status)
{
    u8 *buf = static_cast<u8 *>(dsp.sendBufAlloc(dsp_period_bytes(cfg)));
    if (!buf) {
        *status = -1;
        return 0;
    }
    u8 *bufs[8] = {};
    for (int ch = 0; ch < cfg.chNum; ch++) {
        bool wide = cfg.chWide[ch] != 0;
        u8 *area = buf + dsp_channel_offset(cfg, ch);
        for (u32 i = 0; i < cfg.sampleNum; i++) {
            u32 n = seq * cfg.sampleNum + i;
            if (wide) {
                area[2 * i] = dsp_pattern(ch, n, true, 0);
                area[2 * i + 1] = dsp_pattern(ch, n, true, 1);
            } else {
                area[i] = dsp_pattern(ch, n, false, 0);
            }
        }
        bufs[ch] = area;
    }
    if (dsp.send(bufs, cfg.sampleNum, status))
        return 1;
    // With this status the driver has queued the buffer even though it returned 0, so freeing it
    // here would take memory from under the engine.
    if (*status != PCM_SEND_TOO_MANY_BUFS)
        dsp.txBufKfree(buf); /* not queued: still ours */
    return 0;
}

// chk carries the expected period from call to call, so a fresh one expects period 0. It advances
// for every buffer, good or bad, which means one lost period makes the following ones mismatch
// too.
int dsp_drain(const ConfigNode &cfg, dsp_rx_check *chk)
{
    int n = 0;
    void *p;
    while ((p = dsp.dequeue()) != nullptr) {
        n++;
        const u8 *buf = static_cast<const u8 *>(p);
        if (dsp.sampleSizeGet(p) != cfg.sampleNum)
            chk->bad_sizes++;
        for (int ch = 0; ch < cfg.chNum; ch++) {
            bool wide = cfg.chWide[ch] != 0;
            const u8 *area = buf + dsp_channel_offset(cfg, ch);
            for (u32 i = 0; i < cfg.sampleNum; i++) {
                u32 s = chk->next_period * cfg.sampleNum + i;
                bool ok = wide ? area[2 * i] == dsp_pattern(ch, s, true, 0) &&
                                     area[2 * i + 1] == dsp_pattern(ch, s, true, 1)
                               : area[i] == dsp_pattern(ch, s, false, 0);
                if (!ok)
                    chk->bad_samples++;
            }
        }
        chk->next_period++;
        chk->periods++;
        dsp.recvBufFree(p);
    }
    return n;
}

dsp_loop_result dsp_run_loop(const ConfigNode &cfg, u32 periods, int ahead, int timeout_ms)
{
    dsp_loop_result r;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    u32 queued_goal = static_cast<u32>(ahead);
    while (r.rx.periods < periods) {
        /* keep `ahead` periods in flight */
        while (r.sent < periods && r.sent < r.rx.periods + queued_goal) {
            int status = 0;
            if (dsp_send_period(cfg, static_cast<u32>(r.sent), &status)) {
                r.sent++;
                continue;
            }
            r.ring_full++;
            break;
        }
        // Read before draining: a buffer completed just after the queue was found empty then ends
        // the wait at once instead of costing the full 5 ms.
        unsigned long seen = dsp_wakeups();
        if (dsp_drain(cfg, &r.rx) == 0)
            dsp_wait_wakeup(seen, 5);
        if (std::chrono::steady_clock::now() > deadline) {
            r.timed_out = true;
            break;
        }
    }
    return r;
}
