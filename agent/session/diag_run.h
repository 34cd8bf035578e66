/*
 * diag_run: the device's diagnostics run on a thread of their own, after
 * the session that requested them and outside it. A test may take up to a
 * minute; meanwhile sessions (periodic ones, connection requests, the
 * transfers between them) go on, and GetParameterValues reads the test's
 * state as it is. When a run ends the ACS hears of it with
 * "8 DIAGNOSTICS COMPLETE", unless the ACS cancelled every test of it
 * meanwhile (the device function says so).
 */
#ifndef ORVANE_DIAG_RUN_H
#define ORVANE_DIAG_RUN_H

/* Asks for a run of the requested diagnostics; returns at once. Requests
 * made while a run goes on are served by one more run after it. 0, or -1
 * when the thread cannot be started (then the ACS is told at once, as for
 * a diagnostic that cannot be run). */
int request_diagnostic();

/* Waits until no run is asked for or going on (tests). */
void wait_diagnostic_idle();

#endif
