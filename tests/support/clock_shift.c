/*
 * clock_shift: a preload that moves the wall clock of one program, as NTP
 * or an operator setting the date would, while the monotonic clock runs on.
 *
 * CLOCK_SHIFT_FILE names a file holding a signed number of seconds that is
 * added to CLOCK_REALTIME (clock_gettime, gettimeofday, time). It is read
 * at every call, so a test changes the program's clock while it runs by
 * rewriting the file; a missing or empty file is no shift.
 */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

static long long shift_seconds(void)
{
    const char *path = getenv("CLOCK_SHIFT_FILE");
    if (!path || !*path)
        return 0;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    char buf[32];
    ssize_t n = read(fd, buf, sizeof(buf) - 1);
    close(fd);
    if (n <= 0)
        return 0;
    buf[n] = '\0';
    return strtoll(buf, NULL, 10);
}

static int real_clock_gettime(clockid_t id, struct timespec *ts)
{
    return (int)syscall(SYS_clock_gettime, id, ts);
}

int clock_gettime(clockid_t id, struct timespec *ts)
{
    int rc = real_clock_gettime(id, ts);
    if (rc == 0 && (id == CLOCK_REALTIME || id == CLOCK_REALTIME_COARSE))
        ts->tv_sec += (time_t)shift_seconds();
    return rc;
}

int gettimeofday(struct timeval *tv, void *tz)
{
    (void)tz;
    struct timespec ts;
    if (real_clock_gettime(CLOCK_REALTIME, &ts) != 0)
        return -1;
    {
        tv->tv_sec = ts.tv_sec + (time_t)shift_seconds();
        tv->tv_usec = ts.tv_nsec / 1000;
    }
    return 0;
}

time_t time(time_t *out)
{
    struct timespec ts;
    if (real_clock_gettime(CLOCK_REALTIME, &ts) != 0)
        return (time_t)-1;
    time_t t = ts.tv_sec + (time_t)shift_seconds();
    if (out)
        *out = t;
    return t;
}
