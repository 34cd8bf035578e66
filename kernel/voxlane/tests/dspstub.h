/*
 * Stand-in voice DSP/SLIC driver, used by voxlane's tests and benchmark.
 *
 * It binds voxlane's exports by name from the kernel symbol table, as a
 * module that depends on them would, registers a receive callback that only
 * wakes its process-context side (the callback runs in interrupt context and
 * must not sleep), and plays a known sample pattern on every channel so what
 * comes back can be checked sample by sample.
 *
 * Invariant: the stub is driven from one process-context thread at a time
 * (send, drain, run); only dsp_recv_ready runs in interrupt context and it
 * touches nothing but the wake-up counter and its lock.
 */
#ifndef VOXLANE_DSPSTUB_H
#define VOXLANE_DSPSTUB_H

#include "voxlane.h"

struct dsp_ops {
    int (*config)(ConfigNode *, int *);
    const char *(*identifier)(void);
    void *(*sendBufAlloc)(u32);
    int (*send)(u8 *[8], u32, int *);
    void (*txBufKfree)(void *);
    int (*recvFuncRegister)(void (*)(unsigned long));
    void (*recv)(void);
    void *(*dequeue)(void);
    u32 (*sampleSizeGet)(void *);
    void (*recvBufFree)(void *);
    int (*queueSize)(void);
    void (*dmaStop)(int);
    void (*restart)(int);
    int *intStart;
};
extern dsp_ops dsp;

/* Resolves every export; -1 when one is missing (module not linked). */
int dspstub_bind();
/* The receive callback the stub registers. */
void dsp_recv_ready(unsigned long);
unsigned long dsp_wakeups();
/* Waits until the wake-up count passes seen; false on time-out. */
bool dsp_wait_wakeup(unsigned long seen, int timeout_ms);

/* Pattern: byte b (0 or 1) of sample n on channel ch. 8-bit samples never
 * take the idle value 0xff, so a gap on the bus cannot pass for data. */
u8 dsp_pattern(int ch, u32 n, bool wide, int b);
/* Bytes of one period for cfg, and the offset of channel ch in it. */
u32 dsp_period_bytes(const ConfigNode &cfg);
u32 dsp_channel_offset(const ConfigNode &cfg, int ch);

/* Sends period seq (samples seq*sampleNum ...) from a fresh transmit buffer.
 * 1 when queued; 0 with the pcmSend status otherwise (buffer freed). */
int dsp_send_period(const ConfigNode &cfg, u32 seq, int *status);

/* Running check of received periods against the pattern. */
struct dsp_rx_check {
    u64 periods = 0;
    u64 bad_samples = 0;
    u64 bad_sizes = 0;
    u32 next_period = 0;
};
/* Dequeues everything queued, checks and frees it; returns how many. */
int dsp_drain(const ConfigNode &cfg, dsp_rx_check *chk);

/* Closed loop as a voice driver runs it: keep `ahead` periods queued, send
 * one more for each one received, until `periods` have come back or
 * timeout_ms passes. */
struct dsp_loop_result {
    u64 sent = 0;
    u64 ring_full = 0;
    dsp_rx_check rx;
    bool timed_out = false;
};
dsp_loop_result dsp_run_loop(const ConfigNode &cfg, u32 periods, int ahead, int timeout_ms);

#endif
