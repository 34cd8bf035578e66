// Helpers shared by the session-level tests: reading what the test ACS
// recorded (times, headers) and steering the agent's periodic timer so that
// its first periodic session falls at a chosen moment.
// Everything here is a pure function of its arguments; nothing is shared
// between threads.
#ifndef ORVANE_TEST_SESSION_HELPERS_H
#define ORVANE_TEST_SESSION_HELPERS_H

#include <acs_sim.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

// The agent schedules periodic sessions at T + k * interval with T the
// periodic inform time, 2001-01-01T00:00:00 UTC when none is configured.
// Returns an interval (at least min_interval) whose first instant lies
// between now + delay and now + delay + 20 seconds and stores that offset in
// *at, or returns 0 when none is found. (An interval must divide the seconds
// from T to the instant, so a window of one second is not always reachable.)
inline int interval_for_first_periodic(int delay, int *at, int min_interval = 200)
{
    const long long base = 978307200; // 2001-01-01T00:00:00Z
    long long now = time(nullptr);
    for (long long iv = min_interval; iv < 10000000; iv++) {
        long long k = (now - base + iv - 1) / iv;
        long long first = base + k * iv;
        if (first - now >= delay && first - now <= delay + 20) {
            *at = static_cast<int>(first - now);
            return static_cast<int>(iv);
        }
    }
    return 0;
}

// Time of the first request of a session, seconds since the ACS started.
inline double session_start(const acs_sim::session_record &s)
{
    return s.exchanges.empty() ? -1 : s.exchanges.front().request.at_s;
}

// Time of the last request of a session (where it failed, for a failed one).
inline double session_last_request(const acs_sim::session_record &s)
{
    return s.exchanges.empty() ? -1 : s.exchanges.back().request.at_s;
}

inline std::string header_or_empty(const acs_sim::http_message &m, const std::string &name)
{
    const std::string *v = m.find(name);
    return v ? *v : std::string();
}

// RetryCount and event codes read from the Inform as sent; the ACS does not
// decode an Inform it refuses (401) or drops (closes early).
inline int sent_retry_count(const acs_sim::session_record &s)
{
    if (s.exchanges.empty())
        return -1;
    const std::string &b = s.exchanges.front().request.body;
    size_t p = b.find("RetryCount");
    p = p == std::string::npos ? p : b.find('>', p);
    return p == std::string::npos ? -1 : atoi(b.c_str() + p + 1);
}

inline bool sent_event(const acs_sim::session_record &s, const std::string &code)
{
    return !s.exchanges.empty() &&
           s.exchanges.front().request.body.find(">" + code + "<") != std::string::npos;
}

#endif
