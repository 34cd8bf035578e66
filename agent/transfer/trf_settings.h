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
 * A value that is no positive number keeps the default.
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

#endif
