/*
 * cwmp_time: the one grammar of the dateTimes the agent reads and writes.
 *
 * Every dateTime the agent sends (the Inform's CurrentTime and dateTime
 * parameters, the times of DownloadResponse, UploadResponse and
 * TransferComplete, the values GetParameterValues reads, diagnostics
 * times) goes through the writers here: UTC with "Z" (an ACS reads a time
 * without a zone as its own local time), the fraction of a second only
 * where the value has one, and TR-069's Unknown Time 0001-01-01T00:00:00Z
 * for a time the device does not know. Dates are computed in 64 bits, so a
 * 32-bit time_t neither limits nor wraps them.
 */
#ifndef ORVANE_CWMP_TIME_H
#define ORVANE_CWMP_TIME_H

#include <cstddef>

/* "YYYY-MM-DDThh:mm:ss.ffffffZ" and its terminator. */
#define CWMP_TIME_LEN 28

/* TR-069's Unknown Time. */
extern const char CWMP_UNKNOWN_TIME[];

/* The fields of an xsd:dateTime as written: the date and time, the
 * fraction's digits (empty without one) and the zone's offset in seconds
 * east of UTC (0 without a zone, which is taken as UTC). */
struct xsd_datetime {
    long long year;
    int month, day, hour, minute, second;
    char fraction[10]; /* at most 9 digits kept */
    bool zone;         /* a zone ("Z", "+hh:mm", "-hh:mm") was written */
    long offset;
};

/* Reads "YYYY-MM-DDThh:mm:ss", an optional fraction and an optional zone,
 * trailing white space allowed; false when the text is anything else. */
bool parse_xsd_datetime(const char *text, xsd_datetime *out);

/* Seconds since 1970-01-01T00:00:00Z of the instant the fields name. */
long long xsd_datetime_seconds(const xsd_datetime *t);

/* Days since 1970-01-01 of a date of the proleptic Gregorian calendar
 * (month 1 to 12), and back. */
long long days_from_civil(long long y, int m, int d);
void civil_from_days(long long days, long long *y, int *m, int *d);

/* Writes the UTC time of seconds since 1970 as "YYYY-MM-DDThh:mm:ssZ";
 * with micros 0 to 999999 the six digits of the fraction go before the
 * "Z" (a negative micros writes none). 0, or -1 when the year is not
 * between 1 and 9999 or the text does not fit width. */
int format_time(long long seconds, char *dst, size_t width, int micros = -1);

/* A time the device may not know (0): Unknown Time for 0, else
 * format_time without a fraction, into CWMP_TIME_LEN bytes; 0 or -1. */
int format_cwmp_time(long long seconds, char dst[CWMP_TIME_LEN]);

/* A dateTime the device holds as text (the device library's form
 * "YYYY-MM-DDThh:mm:ss" in UTC, maybe with a fraction, or a value kept as
 * the ACS set it) as it goes out: the same instant in UTC with "Z", the
 * fraction as held (at most six digits), the device's unknown times
 * ("0000-00-00T00:00:00", "0001-01-01T00:00:00", an empty text) as
 * Unknown Time. A text
 * that is no dateTime is copied unchanged (it is what the device holds).
 * 0, or -1 when it does not fit width. */
int datetime_to_cwmp(const char *text, char *dst, size_t width);

#endif
