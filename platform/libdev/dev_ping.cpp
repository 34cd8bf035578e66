/*
 * Host device library: the ping diagnostic (TR-098 IPPingDiagnostics,
 * TR-181 Device.IP.Diagnostics.IPPing).
 *
 * Settings and results live in the library's memory, so they hold until
 * the next request and are gone after a restart (DiagnosticsState "None"),
 * as TR-098 and TR-181 ask. The test runs from dev_diagnostic, after the
 * session that requested it: NumberOfRepetitions echo requests, one after
 * the other, each waiting at most Timeout for its reply, the whole test at
 * most PING_LIMIT_MS.
 */
#include "dev_diag_run.h"
#include "dev_probe.h"
#include "dev_util.h"
#include "libdev.h"

#include <cstdio>
#include <cstring>

using namespace devdiag;

namespace
{

/* The device's limits: more repetitions, or a longer wait for one reply,
 * than an operator's test needs are refused (9007) rather than cut. */
const int PING_MAX_REPETITIONS = 100;
const int PING_MAX_TIMEOUT_MS = 10000;
const long long PING_LIMIT_MS = 60000;
/* Data of the largest echo request an IPv4 datagram holds. */
const int PING_MAX_DATA = 65535 - 20 - 8;

struct ping_params {
    char host[257] = "";
    char iface[257] = "";
    char protocol[8] = "Any";
    int repetitions = 3;
    int timeout_ms = 1000;
    int block_size = 64;
    int dscp = 0;
};

struct ping_results {
    unsigned success = 0, failure = 0;
    unsigned avg = 0, min = 0, max = 0;          /* milliseconds */
    unsigned avg_us = 0, min_us = 0, max_us = 0; /* microseconds */
    char used[64] = "";
};

ping_params params;
ping_results results;
char state[32] = "None";

void clear_results()
{
    results = ping_results();
}

const test_desc PING = {T_PING, state, sizeof(state), clear_results};

bool check_host(const char *t)
{
    /* A name or a numeric address: no blanks or control characters. */
    for (const char *c = t; *c; c++)
        if (*c <= ' ' || *c == 0x7f)
            return false;
    return true;
}

bool check_iface(const char *t)
{
    char name[64];
    return devutil::diag_interface_ifname(t, name, sizeof(name)) == 0;
}

bool check_protocol(const char *t)
{
    static const char *const ok[] = {"Any", "IPv4", "IPv6", nullptr};
    return devutil::one_of(t, ok);
}

/* Runs the echoes of p into r; the state to report, or nullptr when the
 * run was stopped. */
const char *ping(const ping_params &p, ping_results &r, const stop_check &stop)
{
    bool tr181 = devutil::tr181_model();
    int family = !tr181                        ? AF_INET
                 : !strcmp(p.protocol, "IPv4") ? AF_INET
                 : !strcmp(p.protocol, "IPv6") ? AF_INET6
                                               : AF_UNSPEC;
    char ifname[64];
    if (devutil::diag_interface_ifname(p.iface, ifname, sizeof(ifname)) != 0)
        return "Error_Other";
    target t;
    if (resolve(p.host, family, &t) != 0)
        return "Error_CannotResolveHostName";
    echo_socket s;
    int rc = echo_open(&s, t, p.dscp, ifname, r.used, sizeof(r.used));
    if (rc == -1)
        return "Error_Internal";
    if (rc == -2)
        return "Error_Other";
    if (rc == -3) {
        r.failure = static_cast<unsigned>(p.repetitions);
        return tr181 ? "Error_NoRouteToHost" : "Complete";
    }
    long long end = now_ms() + PING_LIMIT_MS;
    unsigned long long sum_us = 0;
    for (int i = 0; i < p.repetitions; i++) {
        long long start = now_ms();
        if (start >= end) {
            r.failure += static_cast<unsigned>(p.repetitions - i);
            break;
        }
        timespec t0;
        clock_gettime(CLOCK_MONOTONIC, &t0);
        int got = 0;
        if (echo_send(&s, static_cast<uint16_t>(i + 1), static_cast<size_t>(p.block_size)) == 0) {
            long long deadline = start + p.timeout_ms;
            got =
                echo_wait(&s, static_cast<uint16_t>(i + 1), deadline < end ? deadline : end, stop);
        } else if (stop()) {
            got = -1;
        }
        if (got < 0) {
            echo_close(&s);
            return nullptr;
        }
        if (got == 0) {
            r.failure++;
            continue;
        }
        timespec t1;
        clock_gettime(CLOCK_MONOTONIC, &t1);
        long long us = (t1.tv_sec - t0.tv_sec) * 1000000LL + (t1.tv_nsec - t0.tv_nsec) / 1000;
        unsigned u = static_cast<unsigned>(us > 0 ? us : 1);
        r.success++;
        sum_us += u;
        if (r.success == 1 || u < r.min_us)
            r.min_us = u;
        if (u > r.max_us)
            r.max_us = u;
    }
    echo_close(&s);
    if (r.success) {
        r.avg_us = static_cast<unsigned>(sum_us / r.success);
        r.avg = ms_of_us(r.avg_us);
        r.min = ms_of_us(r.min_us);
        r.max = ms_of_us(r.max_us);
    }
    return "Complete";
}

} // namespace

/* The requested ping, when there is one: 1 when it ran to its end, -1 when
 * it was cancelled or superseded meanwhile, 0 when none was requested. */
int devdiag::run_ping()
{
    ping_params p;
    run_ref ref = {T_PING, 0};
    {
        std::lock_guard<std::mutex> g(lock());
        if (!begin(T_PING, state, &ref.gen))
            return 0;
        p = params;
    }
    ping_results r;
    const char *outcome = ping(p, r, stop_check{run_stopped, &ref});
    std::lock_guard<std::mutex> g(lock());
    if (!finish(T_PING, ref.gen) || !outcome)
        return -1;
    results = r;
    snprintf(state, sizeof(state), "%s", outcome);
    return 1;
}

extern "C" int dev_ping_state(int op, void *v, int *)
{
    return state_param(PING, devutil::tr181_model(), op, v);
}
extern "C" int dev_ping_interface(int op, void *v, int *)
{
    return text_param(PING, params.iface, sizeof(params.iface), check_iface, op, v);
}
extern "C" int dev_ping_protocol(int op, void *v, int *)
{
    return text_param(PING, params.protocol, sizeof(params.protocol), check_protocol, op, v);
}
extern "C" int dev_ping_host(int op, void *v, int *)
{
    return text_param(PING, params.host, sizeof(params.host), check_host, op, v);
}
extern "C" int dev_ping_repetitions(int op, void *v, int *)
{
    return uint_param(PING, &params.repetitions, 1, PING_MAX_REPETITIONS, op, v);
}
extern "C" int dev_ping_timeout(int op, void *v, int *)
{
    return uint_param(PING, &params.timeout_ms, 1, PING_MAX_TIMEOUT_MS, op, v);
}
extern "C" int dev_ping_block_size(int op, void *v, int *)
{
    return uint_param(PING, &params.block_size, 1, PING_MAX_DATA, op, v);
}
extern "C" int dev_ping_dscp(int op, void *v, int *)
{
    return uint_param(PING, &params.dscp, 0, 63, op, v);
}
extern "C" int dev_ping_address_used(int op, void *v, int *)
{
    return text_result(results.used, op, v);
}
extern "C" int dev_ping_success(int op, void *v, int *)
{
    return uint_result(&results.success, op, v);
}
extern "C" int dev_ping_failure(int op, void *v, int *)
{
    return uint_result(&results.failure, op, v);
}
extern "C" int dev_ping_average(int op, void *v, int *)
{
    return uint_result(&results.avg, op, v);
}
extern "C" int dev_ping_minimum(int op, void *v, int *)
{
    return uint_result(&results.min, op, v);
}
extern "C" int dev_ping_maximum(int op, void *v, int *)
{
    return uint_result(&results.max, op, v);
}
extern "C" int dev_ping_average_us(int op, void *v, int *)
{
    return uint_result(&results.avg_us, op, v);
}
extern "C" int dev_ping_minimum_us(int op, void *v, int *)
{
    return uint_result(&results.min_us, op, v);
}
extern "C" int dev_ping_maximum_us(int op, void *v, int *)
{
    return uint_result(&results.max_us, op, v);
}
