/*
 * cwmp_time: xsd:dateTime in and out (see cwmp_time.h).
 */
#include "cwmp_time.h"

#include <cstdio>
#include <cstring>

const char CWMP_UNKNOWN_TIME[] = "0001-01-01T00:00:00Z";

static bool digits(const char *p, int n, int *value)
{
    int v = 0;
    for (int i = 0; i < n; i++) {
        if (p[i] < '0' || p[i] > '9')
            return false;
        v = v * 10 + (p[i] - '0');
    }
    *value = v;
    return true;
}

bool parse_xsd_datetime(const char *text, xsd_datetime *out)
{
    if (!text || !out)
        return false;
    xsd_datetime t = {};
    int y = 0;
    const char *p = text;
    if (!digits(p, 4, &y) || p[4] != '-' || !digits(p + 5, 2, &t.month) || p[7] != '-' ||
        !digits(p + 8, 2, &t.day) || p[10] != 'T' || !digits(p + 11, 2, &t.hour) || p[13] != ':' ||
        !digits(p + 14, 2, &t.minute) || p[16] != ':' || !digits(p + 17, 2, &t.second))
        return false;
    t.year = y;
    if (t.month < 1 || t.month > 12 || t.day < 1 || t.day > 31 || t.hour > 23 || t.minute > 59 ||
        t.second > 60)
        return false;
    p += 19;
    if (*p == '.') {
        const char *first = ++p;
        size_t k = 0;
        while (*p >= '0' && *p <= '9') {
            if (k < sizeof(t.fraction) - 1)
                t.fraction[k++] = *p;
            p++;
        }
        if (p == first)
            return false;
        t.fraction[k] = '\0';
    }
    if (*p == 'Z') {
        t.zone = true;
        p++;
    } else if (*p == '+' || *p == '-') {
        int zh = 0, zm = 0;
        if (!digits(p + 1, 2, &zh) || p[3] != ':' || !digits(p + 4, 2, &zm) || zh > 14 || zm > 59)
            return false;
        t.zone = true;
        t.offset = (*p == '-' ? -1 : 1) * (zh * 3600L + zm * 60L);
        p += 6;
    }
    while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n')
        p++;
    if (*p)
        return false;
    *out = t;
    return true;
}

long long days_from_civil(long long y, int m, int d)
{
    y -= m <= 2;
    long long era = (y >= 0 ? y : y - 399) / 400;
    long long yoe = y - era * 400;
    long long doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    long long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

void civil_from_days(long long z, long long *y, int *m, int *d)
{
    z += 719468;
    long long era = (z >= 0 ? z : z - 146096) / 146097;
    long long doe = z - era * 146097;
    long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    long long mp = (5 * doy + 2) / 153;
    *d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    *m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    *y = yoe + era * 400 + (*m <= 2);
}

long long xsd_datetime_seconds(const xsd_datetime *t)
{
    return days_from_civil(t->year, t->month, t->day) * 86400 + t->hour * 3600LL +
           t->minute * 60LL + t->second - t->offset;
}

/* The UTC fields of seconds since 1970 followed by the fraction's digits
 * (may be empty) and "Z". */
static int write_utc(long long seconds, const char *fraction, char *dst, size_t width)
{
    if (!dst || width == 0)
        return -1;
    long long days = seconds / 86400, rem = seconds % 86400;
    if (rem < 0) {
        rem += 86400;
        days -= 1;
    }
    long long y;
    int m, d;
    civil_from_days(days, &y, &m, &d);
    if (y < 1 || y > 9999) {
        dst[0] = '\0';
        return -1;
    }
    int len = snprintf(dst, width, "%04lld-%02d-%02dT%02d:%02d:%02d%s%sZ", y, m, d,
                       static_cast<int>(rem / 3600), static_cast<int>(rem / 60 % 60),
                       static_cast<int>(rem % 60), *fraction ? "." : "", fraction);
    if (len < 0 || static_cast<size_t>(len) >= width) {
        dst[0] = '\0';
        return -1;
    }
    return 0;
}

int format_time(long long seconds, char *dst, size_t width, int micros)
{
    char fraction[7] = "";
    if (micros >= 0 && micros <= 999999)
        snprintf(fraction, sizeof(fraction), "%06d", micros);
    return write_utc(seconds, fraction, dst, width);
}

int format_cwmp_time(long long seconds, char dst[CWMP_TIME_LEN])
{
    if (seconds == 0) {
        memcpy(dst, CWMP_UNKNOWN_TIME, sizeof(CWMP_UNKNOWN_TIME));
        return 0;
    }
    return format_time(seconds, dst, CWMP_TIME_LEN);
}

static bool copy_text(const char *text, char *dst, size_t width)
{
    size_t n = strlen(text);
    if (n >= width) {
        dst[0] = '\0';
        return false;
    }
    memcpy(dst, text, n + 1);
    return true;
}

int datetime_to_cwmp(const char *text, char *dst, size_t width)
{
    if (!dst || width == 0)
        return -1;
    if (!text)
        text = "";
    xsd_datetime t;
    bool parsed = parse_xsd_datetime(text, &t);
    bool unknown =
        !*text || strncmp(text, "0000-00-00", 10) == 0 ||
        (parsed && t.year == 1 && t.month == 1 && t.day == 1 && t.hour == 0 && t.minute == 0 &&
         t.second == 0 && strspn(t.fraction, "0") == strlen(t.fraction));
    if (unknown)
        return copy_text(CWMP_UNKNOWN_TIME, dst, width) ? 0 : -1;
    if (!parsed)
        return copy_text(text, dst, width) ? 0 : -1;
    t.fraction[6] = '\0';
    return write_utc(xsd_datetime_seconds(&t), t.fraction, dst, width);
}
