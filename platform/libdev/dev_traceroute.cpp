/*
 * Host device library: the trace route diagnostic (TR-098
 * TraceRouteDiagnostics, TR-181 Device.IP.Diagnostics.TraceRoute).
 *
 * One hop after the other, NumberOfTries UDP datagrams to the target with
 * the hop's TTL (ports from 33434 up, as trace route tools use), each
 * waiting at most Timeout for its ICMP answer on the probe socket's error
 * queue (IP_RECVERR: no privileges needed): time exceeded names a router,
 * port unreachable from the target ends the route, another unreachable
 * ends it with that code. The whole test takes at most TRACE_LIMIT_MS; a
 * route not found within MaxHopCount hops, or within that time, ends in
 * Error_MaxHopCountExceeded with the hops found. Settings and results live
 * in memory like the ping's; the hops table is handed to the agent's tree
 * with cwmp_sync_instances once a run has stored them.
 */
#include "dev_diag_run.h"
#include "dev_probe.h"
#include "dev_util.h"
#include "libdev.h"

#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <string>

using namespace devdiag;

namespace
{

const int TRACE_MAX_TIMEOUT_MS = 10000;
const int TRACE_MAX_HOPS = 64;
const long long TRACE_LIMIT_MS = 60000;
const int TRACE_MAX_DATA = 65535 - 20 - 8;
const uint16_t TRACE_FIRST_PORT = 33434;

struct trace_params {
    char host[257] = "";
    char iface[257] = "";
    char protocol[8] = "Any";
    int tries = 3;
    int timeout_ms = 5000;
    int block_size = 38;
    int dscp = 0;
    int max_hops = 30;
};

struct trace_hop {
    char host[64];
    unsigned code;
    char rtts[48]; /* "a,b,c" in milliseconds, 0 for an answer that did not come */
};

struct trace_results {
    unsigned response_ms = 0;
    unsigned hop_count = 0;
    trace_hop hops[TRACE_MAX_HOPS] = {};
    char used[64] = "";
};

trace_params params;
trace_results results;
char state[32] = "None";

void clear_results()
{
    results = trace_results();
}

const test_desc TRACE = {T_TRACE, state, sizeof(state), clear_results};

bool check_host(const char *t)
{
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

const char *trace(const trace_params &p, trace_results &r, const stop_check &stop)
{
    bool tr181 = devutil::tr181_model();
    int family = !tr181                        ? AF_INET
                 : !strcmp(p.protocol, "IPv4") ? AF_INET
                 : !strcmp(p.protocol, "IPv6") ? AF_INET6
                                               : AF_UNSPEC;
    char ifname[64];
    if (devutil::diag_interface_ifname(p.iface, ifname, sizeof(ifname)) != 0)
        return tr181 ? "Error_Other" : "Error_MaxHopCountExceeded";
    target t;
    if (resolve(p.host, family, &t) != 0)
        return "Error_CannotResolveHostName";
    /* The source address the route gives (IPAddressUsed). */
    echo_socket probe_src;
    if (echo_open(&probe_src, t, 0, ifname, r.used, sizeof(r.used)) == -3)
        return tr181 ? "Error_NoRouteToHost" : "Error_MaxHopCountExceeded";
    echo_close(&probe_src);
    long long end = now_ms() + TRACE_LIMIT_MS;
    uint16_t port = TRACE_FIRST_PORT;
    for (int ttl = 1; ttl <= p.max_hops; ttl++) {
        trace_hop &h = r.hops[r.hop_count];
        memset(&h, 0, sizeof(h));
        bool reached = false, answered = false;
        std::string rtts;
        for (int k = 0; k < p.tries; k++) {
            if (now_ms() >= end)
                return "Error_MaxHopCountExceeded";
            long long deadline = now_ms() + p.timeout_ms;
            hop_answer a;
            int rc = udp_probe(t, ttl, p.dscp, ifname, static_cast<size_t>(p.block_size), port++,
                               deadline < end ? deadline : end, stop, &a);
            if (rc == -2)
                return nullptr;
            if (rc != 0)
                return tr181 ? "Error_Internal" : "Error_MaxHopCountExceeded";
            if (!rtts.empty())
                rtts += ",";
            if (!a.answered) {
                rtts += "0";
                continue;
            }
            /* TR-181: a time below 1 ms counts as 1; 0 means no answer. */
            rtts += std::to_string(ms_of_us(static_cast<unsigned long long>(a.rtt_us)));
            answered = true;
            address_text(reinterpret_cast<const sockaddr *>(&a.from), h.host, sizeof(h.host));
            h.code = a.code;
            reached = reached || a.reached || a.unreachable;
            if (a.reached)
                r.response_ms = ms_of_us(static_cast<unsigned long long>(a.rtt_us));
        }
        snprintf(h.rtts, sizeof(h.rtts), "%s", rtts.c_str());
        if (!answered)
            h.host[0] = '\0';
        r.hop_count++;
        /* A router that says the target cannot be reached ends the route
         * (its code in the hop); TR-098 has no state of its own for it. */
        if (reached)
            return r.response_ms || !tr181 ? "Complete" : "Error_NoRouteToHost";
    }
    r.response_ms = 0;
    return "Error_MaxHopCountExceeded";
}

const char *hops_table()
{
    return devutil::tr181_model() ? "Device.IP.Diagnostics.TraceRoute.RouteHops."
                                  : "InternetGatewayDevice.TraceRouteDiagnostics.RouteHops.";
}

/* The agent's tree takes the hops of the last run (or none after a reset). */
void sync_hops()
{
    auto sync = reinterpret_cast<int (*)(const char *)>(dlsym(RTLD_DEFAULT, "cwmp_sync_instances"));
    if (sync)
        sync(hops_table());
}

/* The hop a parameter of RouteHops.{i}. reads (under the lock). A hop the
 * tree still shows after its results went (a new request, a changed
 * setting) reads empty until the tree follows. */
const trace_hop *hop_at(const int *locate)
{
    static const trace_hop none = {};
    if (!locate || locate[0] < 1 || static_cast<unsigned>(locate[0]) > results.hop_count)
        return &none;
    return &results.hops[locate[0] - 1];
}

} // namespace

int devdiag::run_trace()
{
    trace_params p;
    run_ref ref = {T_TRACE, 0};
    {
        std::lock_guard<std::mutex> g(lock());
        if (!begin(T_TRACE, state, &ref.gen))
            return 0;
        p = params;
    }
    /* The request cleared the last run's hops: so does the tree. */
    sync_hops();
    trace_results r;
    const char *outcome = trace(p, r, stop_check{run_stopped, &ref});
    {
        std::lock_guard<std::mutex> g(lock());
        if (!finish(T_TRACE, ref.gen) || !outcome)
            return -1;
        results = r;
        snprintf(state, sizeof(state), "%s", outcome);
    }
    sync_hops();
    return 1;
}

extern "C" int dev_trace_state(int op, void *v, int *)
{
    return state_param(TRACE, devutil::tr181_model(), op, v);
}
extern "C" int dev_trace_interface(int op, void *v, int *)
{
    return text_param(TRACE, params.iface, sizeof(params.iface), check_iface, op, v);
}
extern "C" int dev_trace_protocol(int op, void *v, int *)
{
    return text_param(TRACE, params.protocol, sizeof(params.protocol), check_protocol, op, v);
}
extern "C" int dev_trace_host(int op, void *v, int *)
{
    return text_param(TRACE, params.host, sizeof(params.host), check_host, op, v);
}
extern "C" int dev_trace_tries(int op, void *v, int *)
{
    return uint_param(TRACE, &params.tries, 1, 3, op, v);
}
extern "C" int dev_trace_timeout(int op, void *v, int *)
{
    return uint_param(TRACE, &params.timeout_ms, 1, TRACE_MAX_TIMEOUT_MS, op, v);
}
extern "C" int dev_trace_block_size(int op, void *v, int *)
{
    return uint_param(TRACE, &params.block_size, 1, TRACE_MAX_DATA, op, v);
}
extern "C" int dev_trace_dscp(int op, void *v, int *)
{
    return uint_param(TRACE, &params.dscp, 0, 63, op, v);
}
extern "C" int dev_trace_max_hops(int op, void *v, int *)
{
    return uint_param(TRACE, &params.max_hops, 1, TRACE_MAX_HOPS, op, v);
}
extern "C" int dev_trace_address_used(int op, void *v, int *)
{
    return text_result(results.used, op, v);
}
extern "C" int dev_trace_response_time(int op, void *v, int *)
{
    return uint_result(&results.response_ms, op, v);
}
extern "C" int dev_trace_hop_count(int op, void *v, int *)
{
    return uint_result(&results.hop_count, op, v);
}
extern "C" int dev_trace_hop_instances(int *buf, int *, int max)
{
    if (!buf)
        return -1;
    std::lock_guard<std::mutex> g(lock());
    for (unsigned i = 0; i < results.hop_count && static_cast<int>(i) < max; i++)
        buf[i] = static_cast<int>(i + 1);
    return 0;
}
/* The ACS neither adds nor deletes hops. */
extern "C" int dev_trace_hop_object(int, void *, int *)
{
    return -1;
}
extern "C" int dev_trace_hop_host(int op, void *v, int *locate)
{
    std::lock_guard<std::mutex> g(lock());
    const trace_hop *h = hop_at(locate);
    return op == 0 && h && v ? devutil::text_out(v, h->host) : -1;
}
/* The hop's address: empty, as Host holds the address itself (no reverse
 * lookup: the test sends nothing but its probes). */
extern "C" int dev_trace_hop_address(int op, void *v, int *locate)
{
    std::lock_guard<std::mutex> g(lock());
    const trace_hop *h = hop_at(locate);
    return op == 0 && h && v ? devutil::text_out(v, "") : -1;
}
extern "C" int dev_trace_hop_error(int op, void *v, int *locate)
{
    std::lock_guard<std::mutex> g(lock());
    const trace_hop *h = hop_at(locate);
    if (op != 0 || !h || !v)
        return -1;
    *static_cast<int *>(v) = static_cast<int>(h->code);
    return 0;
}
extern "C" int dev_trace_hop_times(int op, void *v, int *locate)
{
    std::lock_guard<std::mutex> g(lock());
    const trace_hop *h = hop_at(locate);
    return op == 0 && h && v ? devutil::text_out(v, h->rtts) : -1;
}
