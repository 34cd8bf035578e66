/*
 * Simulated PCM (TDM) controller of the QD4420 SoC, with a loopback codec.
 *
 * The controller sits at physical 0x1fbd0000 (17 registers, 32 bits each) and
 * raises interrupt line 12. Its DMA engine walks a transmit and a receive
 * ring of descriptors in coherent memory (word 0: ownership bit 31, channel
 * mask 23..16, sample count 9..0; words 1..8: physical address of each
 * channel's area) with the geometry of txrxRingSizeAndOff (low nibble:
 * descriptors, high nibble: 32-bit words per descriptor). Time runs in PCM
 * frames: each frame carries one sample of every active channel at the bit
 * positions of the time-slot registers latched when the configuration-valid
 * bit last went from 0 to 1. The codec loops the transmitted frame back, so
 * what is sent on a channel comes back on the receive side of the same slot.
 *
 * ISR bits: 0 transmit descriptor done, 1 transmit ring empty, 3 receive
 * descriptor done, 5 receive ring exhausted (frames are lost until rxPolling),
 * 6 transmit bus error, 7 receive bus error, 8..10 injected faults. ISR is
 * cleared by reading it; the interrupt line is level: (ISR & INTMask) != 0.
 *
 * Invariants: all register and engine state is guarded by one mutex, never
 * held while the engine waits for the interrupt context. Descriptor words
 * are read with acquire and written with release ordering; the engine only
 * touches a descriptor while it holds the ownership bit, and checks every
 * buffer address against live coherent memory (a bad one is a bus error that
 * halts that direction until it is re-enabled).
 */
#ifndef KPLAT_PCMSIM_H
#define KPLAT_PCMSIM_H

#include "ktypes.h"

#define PCMSIM_PHYS 0x1fbd0000u
#define PCMSIM_IRQ 12
#define PCMSIM_SOC_PAGE 0x1fb00000u /* SoC miscellaneous registers (plain memory here) */
#define PCMSIM_NREGS 17

struct pcmsim_regdef {
    const char *name;
    u32 offset;
    u32 mask;
    u32 reset;
};
extern const pcmsim_regdef pcmsim_regs[PCMSIM_NREGS];

struct pcmsim_stats {
    u64 frames;        /* frames clocked with the controller out of reset and configured */
    u64 tx_done;       /* transmit descriptors completed */
    u64 rx_done;       /* receive descriptors completed */
    u64 rx_lost;       /* frames that found no receive descriptor */
    u64 tx_empty;      /* transmit ring found empty */
    u64 bus_errors;    /* bad descriptor or buffer addresses */
    u64 early_latch;   /* configuration-valid set again less than 5 ms after being cleared */
    u64 tx_kicks;      /* writes of 1 to txPolling */
    u64 rx_kicks;      /* writes of 1 to rxPolling */
    u64 engine_cpu_ns; /* CPU time of the free-running engine thread */
};

/* Power: claims the register block, maps the SoC page, resets every register. */
void pcmsim_power_on();
void pcmsim_power_off();

/* Register value without side effects (ISR is not cleared), by index. */
u32 pcmsim_peek(unsigned idx);
u32 pcmsim_soc_reg(u32 phys);
pcmsim_stats pcmsim_get_stats();

/* Clocks n frames in the caller's thread. After every frame that leaves the
 * interrupt line asserted it waits until the interrupt context has handled
 * it, so a test sees the driver's reaction to each event in turn. */
void pcmsim_run_frames(unsigned n);

/* Free-running engine on its own thread: frames are clocked as fast as the
 * driver keeps up: only while the transmit ring has work, and each interrupt
 * is handled before the next frame. */
void pcmsim_start();
void pcmsim_stop();

void pcmsim_inject_isr(u32 bits); /* raises ISR bits as the hardware would (errors: 10..6) */
void pcmsim_stall(bool on);       /* a stalled engine clocks no frame */

#endif
