/*
 * periodic: the periodic inform settings the agent runs with (enable,
 * interval, reference time) and the flag that says they changed. Start-up
 * reads them from agent.conf, the command channel changes them, the
 * session's periodic timer waits on them. Each is reached only through its
 * get/set pair.
 */
#ifndef ORVANE_PERIODIC_H
#define ORVANE_PERIODIC_H

int get_g_period_enable();
void set_g_period_enable(int v);
int get_g_period_iv();
void set_g_period_iv(int v);
unsigned get_g_period_time();
void set_g_period_time(unsigned v);
int get_flag_periodtime_change();
/* Setting the flag wakes a wait_periodic_change in progress. */
void set_flag_periodtime_change(int v);

/* Waits the given seconds; true when a change of the settings (the flag
 * set) cut the wait short. */
bool wait_periodic_change(long long seconds);
/* The same, in milliseconds. */
bool wait_periodic_change_ms(long long ms);

#endif
