/*
 * periodic_timer: the p_timer thread of the periodic inform schedule; the
 * settings themselves are runtime/periodic.
 */
#ifndef ORVANE_PERIODIC_TIMER_H
#define ORVANE_PERIODIC_TIMER_H

#include "runtime/periodic.h"

int init_timer();
unsigned init_first_time();
int set_timer(int seconds);

/* Pure computation behind init_first_time, for a given "now". */
unsigned first_periodic_instant(unsigned now, unsigned t, int iv);

#endif
