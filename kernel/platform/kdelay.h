/*
 * Host kernel layer: busy-wait delays.
 *
 * udelay and mdelay keep the calling thread spinning for the whole time, as
 * they keep the CPU on the target; they never sleep, so they are legal with
 * interrupts masked and in interrupt context. The layer adds up every delay
 * asked for, so a test can check how long a driver meant to wait.
 */
#ifndef KPLAT_KDELAY_H
#define KPLAT_KDELAY_H

void udelay(unsigned long usecs);
void mdelay(unsigned long msecs);
void ndelay(unsigned long nsecs);

/* Test hook: microseconds of delay requested since start (all threads). */
unsigned long long kplat_delay_total_us();

#endif
