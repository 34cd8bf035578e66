/*
 * voxlane benchmark: how many DMA periods per second the driver sustains
 * through the simulated controller, and what each period costs in CPU.
 *
 * The controller runs free (a frame whenever the transmit ring has work and
 * the previous interrupt has been handled), the stand-in voice driver keeps
 * four periods queued and sends one more for each received one, checking
 * every received sample. Figures are printed, never asserted.
 *
 * Usage: voxlane_bench [periods per run, default 5000]
 */
#include "dspstub.h"
#include "pcm_priv.h"
#include "pcmsim.h"

#include "kcore.h"
#include "kirq.h"

#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace
{

/* Time spent inside the driver, measured around its entry points: the
 * voice-side calls through wrappers in the export table the stand-in uses,
 * the interrupt through a vector handler of our own around do_IRQ. */
std::atomic<u64> sendNs, bufNs, irqNs;
dsp_ops real;

/* CPU time of the calling thread: waits on a contended host lock or a
 * preemption by another process do not count as driver cost. */
u64 nowNs()
{
    struct timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<u64>(ts.tv_sec) * 1000000000ull + static_cast<u64>(ts.tv_nsec);
}

/* What one timing pair costs by itself, taken off every measurement. */
u64 probeNs;
void calibrate()
{
    u64 t0 = nowNs();
    for (int i = 0; i < 1000; i++)
        nowNs();
    probeNs = (nowNs() - t0) / 1000;
}

template <typename F> auto timed(std::atomic<u64> &acc, F f)
{
    u64 t0 = nowNs();
    auto r = f();
    u64 spent = nowNs() - t0;
    acc += spent > probeNs ? spent - probeNs : 0;
    return r;
}

int timedSend(u8 *bufs[8], u32 size, int *status)
{
    return timed(sendNs, [&] { return real.send(bufs, size, status); });
}
void *timedSendBufAlloc(u32 size)
{
    return timed(bufNs, [&] { return real.sendBufAlloc(size); });
}
void *timedDequeue(void)
{
    return timed(bufNs, [&] { return real.dequeue(); });
}
void timedRecvBufFree(void *p)
{
    timed(bufNs, [&] {
        real.recvBufFree(p);
        return 0;
    });
}
void timedVector(void)
{
    timed(irqNs, [] {
        do_IRQ(PCM_IRQ);
        return 0;
    });
}

void instrument()
{
    real = dsp;
    dsp.send = timedSend;
    dsp.sendBufAlloc = timedSendBufAlloc;
    dsp.dequeue = timedDequeue;
    dsp.recvBufFree = timedRecvBufFree;
    set_vi_handler(PCM_IRQ, timedVector);
}

double cpu_seconds()
{
    struct timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

int run(int channels, u32 periods)
{
    const u8 widths[8] = {1, 0, 1, 0, 0, 1, 1, 0};
    pcmsim_power_on();
    if (kplat_load_module("voxlane") != 0 || dspstub_bind() != 0) {
        fprintf(stderr, "voxlane did not load\n");
        return 1;
    }
    ConfigNode cfg;
    defaultConfigNodeSet(&cfg);
    cfg.chNum = static_cast<u8>(channels);
    memcpy(cfg.chWide, widths, 8);
    int err = 0;
    if (!dsp.config(&cfg, &err)) {
        fprintf(stderr, "configuration rejected: %d\n", err);
        return 1;
    }
    dsp.recvFuncRegister(dsp_recv_ready);
    dsp.recv();
    pcmsim_start();
    dsp_run_loop(cfg, 200, 4, 60000); /* warm-up, and the stream check starts over below */
    pcmsim_stop();
    pcmsim_stats st0 = pcmsim_get_stats();
    unsigned long irq0 = kplat_irq_count(PCM_IRQ);

    dsp.restart(0);
    dsp.config(&cfg, &err);
    dsp.recv();
    st0 = pcmsim_get_stats();
    irq0 = kplat_irq_count(PCM_IRQ);
    instrument();
    sendNs = bufNs = irqNs = 0;
    pcmsim_start();
    double c0 = cpu_seconds();
    auto t0 = std::chrono::steady_clock::now();
    dsp_loop_result r = dsp_run_loop(cfg, periods, 4, 600000);
    auto t1 = std::chrono::steady_clock::now();
    double c1 = cpu_seconds();
    pcmsim_stop();
    pcmsim_stats st1 = pcmsim_get_stats();
    unsigned long irqs = kplat_irq_count(PCM_IRQ) - irq0;

    double wall = std::chrono::duration<double>(t1 - t0).count();
    double n = static_cast<double>(r.rx.periods);
    double cpu_us = (c1 - c0) * 1e6 / n;
    double engine_us = static_cast<double>(st1.engine_cpu_ns - st0.engine_cpu_ns) / 1e3 / n;
    u32 bytes = dsp_period_bytes(cfg);
    double sendUs = static_cast<double>(sendNs.load()) / 1e3 / n;
    double bufUs = static_cast<double>(bufNs.load()) / 1e3 / n;
    double irqUs = static_cast<double>(irqNs.load()) / 1e3 / n;
    printf("%d channel%s %4u bytes/period: %6llu periods in %.2f s = %7.0f periods/s; "
           "CPU %6.2f us/period (controller model %5.2f, rest %5.2f); "
           "inside the driver %5.2f us/period (pcmSend %.2f, interrupt %.2f, "
           "buffer alloc/dequeue/free %.2f); irqs/period %.2f; lost frames %llu; "
           "bad samples %llu%s\n",
           channels, channels == 1 ? " " : "s", bytes,
           static_cast<unsigned long long>(r.rx.periods), wall, n / wall, cpu_us, engine_us,
           cpu_us - engine_us, sendUs + irqUs + bufUs, sendUs, irqUs, bufUs,
           static_cast<double>(irqs) / n,
           static_cast<unsigned long long>(st1.rx_lost - st0.rx_lost),
           static_cast<unsigned long long>(r.rx.bad_samples), r.timed_out ? "  TIMED OUT" : "");
    fflush(stdout);
    dsp = real;
    kplat_unload_module("voxlane");
    pcmsim_power_off();
    return r.timed_out || r.rx.bad_samples ? 1 : 0;
}

} // namespace

int main(int argc, char **argv)
{
    calibrate();
    u32 periods = argc > 1 ? static_cast<u32>(strtoul(argv[1], nullptr, 10)) : 5000u;
    if (periods == 0)
        periods = 5000;
    printf("voxlane: DMA periods through the simulated PCM controller (loopback codec, "
           "4 periods in flight, 160 samples per channel, widths 16/8/16/8/8/16/16/8 bit)\n");
    int rc = 0;
    for (int ch : {1, 4, 8})
        rc |= run(ch, periods);
    return rc;
}
