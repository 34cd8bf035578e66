/*
 * The run state the device's diagnostics share (ping, trace route, name
 * lookup, the TR-143 download and upload): which request a run serves, and
 * the rules TR-098 and TR-181 give for a request that comes while a test
 * runs or before it has started.
 *
 * Every write of a test's parameters bumps the test's generation. A run
 * remembers the generation it began with and may store its results only
 * while that is still the current one; a run whose generation has moved on
 * was cancelled (it stops at its next look) or superseded by a new request
 * (which runs after the session that made it). One mutex guards the state
 * and the results of every test; it is never held across network I/O.
 */
#ifndef ORVANE_DEV_DIAG_RUN_H
#define ORVANE_DEV_DIAG_RUN_H

#include <cstddef>
#include <mutex>

namespace devdiag
{

enum test_kind { T_PING, T_TRACE, T_NSLOOKUP, T_DOWNLOAD, T_UPLOAD, T_KINDS };

/* The mutex of every test's state and results. */
std::mutex &lock();

/* Called with the lock held. A write of DiagnosticsState: "Requested"
 * (any run of this test is cancelled; the state becomes "Requested") gives
 * 2, the device's "diagnostic to run"; "Canceled" where allowed (TR-181)
 * cancels and leaves "None" (0); anything else is refused (-2). Either way
 * the results of the last run go (clear), so none is read as the new one's. */
int set_state(test_kind k, const char *value, char *state, size_t width, bool cancel_allowed,
              void (*clear)());

/* Called with the lock held, after a test parameter other than
 * DiagnosticsState was written: a running test is cancelled and the state
 * becomes "None" (results go too: clear is called); a request that has not
 * started yet stays (set in the same SetParameterValues, before or after
 * the request) and the result is 2, so it runs after the session; else 0. */
int input_written(test_kind k, char *state, size_t width, void (*clear)());

/* Called with the lock held: whether the test is requested and not being
 * run; if so it is marked running and gen receives its generation. */
bool begin(test_kind k, const char *state, unsigned *gen);

/* Whether the run of generation gen has been cancelled or superseded
 * (takes the lock). */
bool cancelled(test_kind k, unsigned gen);

/* Called with the lock held at the end of a run: true when the run of
 * generation gen may store its results (it was neither cancelled nor
 * superseded); the test is no longer running either way. */
bool finish(test_kind k, unsigned gen);

/* The requested test of each kind, when there is one: 1 when it ran to
 * its end, -1 when it was cancelled or superseded meanwhile, 0 when none
 * was requested (dev_ping.cpp, dev_traceroute.cpp, dev_nslookup.cpp). */
int run_ping();
int run_trace();
int run_nslookup();

/* The time now in UTC with microseconds and "Z", as TR-143 writes its
 * times ("2027-01-03T09:00:00.123456Z"). */
void utc_now_text(char *out, size_t width);

/* Milliseconds on the monotonic clock. */
long long now_ms();

/* The stop check of a run of generation gen. */
struct run_ref {
    test_kind kind;
    unsigned gen;
};
bool run_stopped(const void *run_ref_arg);

/* Parameter functions of a test kept in memory (op 0 read, 1 write, the
 * agent's convention); each takes the lock. A write goes through
 * input_written with the test's state and clear. */
struct test_desc {
    test_kind kind;
    char *state;
    size_t state_width;
    void (*clear)();
};
int text_param(const test_desc &t, char *field, size_t width, bool (*check)(const char *), int op,
               void *value);
int uint_param(const test_desc &t, int *field, int low, int high, int op, void *value);
int state_param(const test_desc &t, bool cancel_allowed, int op, void *value);
int text_result(const char *field, int op, void *value);
int uint_result(const unsigned *field, int op, void *value);

/* Milliseconds of a time in microseconds, a time below 1 ms counting as 1
 * (TR-181: so that 0 stays "no answer"). */
unsigned ms_of_us(unsigned long long us);

} // namespace devdiag

#endif
