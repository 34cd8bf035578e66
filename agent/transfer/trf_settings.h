/*
 * trf_settings: the device's transfer settings, from the device function
 * list of param.xml, each overridable by an environment variable:
 *
 *   deadline   transfer_deadline  ORVANE_TRANSFER_DEADLINE  1800 s
 *   min rate   transfer_min_rate  ORVANE_TRANSFER_MIN_RATE  100 bytes/s,
 *              judged over windows of ORVANE_TRANSFER_RATE_WINDOW (60 s)
 *   upload     upload_limit       ORVANE_UPLOAD_LIMIT       1048576 bytes
 *   method     upload_method      ORVANE_UPLOAD_METHOD      PUT (or POST)
 *
 * A value that is no positive number keeps the default. The deadline and
 * the minimum rate hold for downloads and uploads alike: a transfer's
 * clock (trf_clock) starts when the transfer does.
 */
#ifndef ORVANE_TRF_SETTINGS_H
#define ORVANE_TRF_SETTINGS_H

#define TRF_DEFAULT_DEADLINE 1800
#define TRF_DEFAULT_MIN_RATE 100
#define TRF_DEFAULT_RATE_WINDOW 60
#define TRF_DEFAULT_UPLOAD_LIMIT (1024 * 1024)

struct trf_settings {
    long deadline_s;
    long min_rate;      /* bytes per second; 0 never judged */
    long rate_window_s; /* seconds over which the rate is judged */
    long upload_limit;  /* bytes */
    bool upload_post;   /* POST instead of PUT */
};

trf_settings trf_current_settings();

#include <cstddef>
#include <ctime>

/* The clock of one transfer: its overall deadline and the rate it must
 * keep, judged over windows of the settings' length. */
struct trf_clock {
    time_t deadline;
    long min_rate, window;
    time_t window_start;
    size_t window_bytes;
};

/* A clock starting now with the current settings. */
trf_clock trf_clock_start();
/* Seconds one send or receive may wait: at most cap, less when the
 * deadline is nearer; 0 when the deadline has passed. */
int trf_clock_wait(const trf_clock *c, int cap);
/* Counts n bytes moved; false when a window ended below the rate. */
bool trf_clock_count(trf_clock *c, size_t n);

#endif
