// agent_bench: CPU time per session and resident memory of the real agent,
// run against the test ACS with periodic inform, with the shipped TR-098 and
// TR-181 models and with a tree of about 10,000 parameters made by gen_param.
//
//   agent_bench [--sessions K] [--interval S] [--params N] [--only TEXT]
//
// --only runs just the cases whose label contains TEXT.
// The first session is the Inform alone; each later one asks for the values
// of the whole tree (or, in the third case, walks all its names with
// GetParameterNames), so the figures cover that answer (a fault answer is
// reported as such); the starter model also runs over https (TLS 1.2
// through the test ACS's https listener), with and without TLS session
// resumption. Idle memory is given twice: after the Inform-only
// session ("idle before") and after the last large answer ("idle after"):
// the agent must give back what a large answer took. The agent releases its
// session memory about two seconds after a session (its teardown), so
// "idle after" means something only with an interval well above the
// session's length plus those two seconds (the README figures use 6).
// CPU time is utime + stime from /proc/PID/stat between the end of the first
// session and the end of session K + 1, divided by K; resident memory is
// VmRSS sampled every 20 ms, split by whether a session was open at the time.
// Everything is owned by main; the ACS is reached through its locked API.
#include "agent_fixture.h"
#include "listen_port.h"

#include <acs_sim.h>
#include <acs_tls.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

using namespace std::chrono_literals;

namespace
{

// utime + stime of the process in clock ticks, or -1.
long cpu_ticks(pid_t pid)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(f, line))
        return -1;
    // Fields after the command name, which is in parentheses and may hold blanks.
    size_t p = line.rfind(')');
    if (p == std::string::npos)
        return -1;
    std::istringstream in(line.substr(p + 2));
    std::string field;
    long utime = -1, stime = -1;
    for (int i = 3; in >> field; i++) {
        if (i == 14)
            utime = atol(field.c_str());
        else if (i == 15) {
            stime = atol(field.c_str());
            break;
        }
    }
    return utime < 0 || stime < 0 ? -1 : utime + stime;
}

struct figures {
    double cpu_ms_per_session = -1;
    long idle_rss = -1, idle_before = -1, session_rss = -1, hwm = -1;
    size_t sessions = 0;
    std::string rpc_answer;
    long first_inform_ms = -1;        /* from the start of the agent to its first Inform */
    size_t answer_bytes = 0;          /* body of the last large answer */
    double floor_ms_per_session = -1; /* session_floor on the same bytes, same ACS */
    size_t values = 0;                /* values (or names) in the whole-tree answer */
};

// The requests of one whole session of the agent as they went on the wire,
// in session_floor's transcript form; false when the session took more than
// one connection (the floor replays one).
bool write_transcript(const acs_sim::session_record &s, const std::string &path)
{
    std::string out;
    for (const auto &e : s.exchanges) {
        if (e.connection != 1 || !e.answered)
            return false;
        std::string bytes = e.request.raw_head + e.request.body;
        out += std::to_string(bytes.size()) + "\n" + bytes;
    }
    if (out.empty())
        return false;
    write_file(path, out);
    return true;
}

// Runs the floor against the ACS on port for k sessions; its CPU
// milliseconds per session, or -1.
double run_floor(int port, const std::string &transcript, int k, const std::string &tls = "")
{
    std::string cmd = std::string(SESSION_FLOOR_BIN) + " 127.0.0.1 " + std::to_string(port) + " '" +
                      transcript + "' " + std::to_string(k) + tls;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p)
        return -1;
    char line[256] = {};
    double us = -1;
    if (fgets(line, sizeof(line), p)) {
        const char *at = strstr(line, "cpu_us_per_session ");
        if (at)
            us = atof(at + 19);
    }
    return pclose(p) == 0 && us >= 0 ? us / 1000.0 : -1;
}

long vm_hwm(pid_t pid)
{
    std::string s = read_file("/proc/" + std::to_string(pid) + "/status");
    size_t p = s.find("VmHWM:");
    return p == std::string::npos ? -1 : atol(s.c_str() + p + 6);
}

enum class transport { http, https, https_no_resumption };

bool run_case(const std::string &label, int params, const std::string &rpc, transport tr,
              bool tr181, int k, int interval, figures &out)
{
    acs_sim::acs acs;
    acs_sim::options opt;
    acs.set_script(1, {});
    acs.set_script(0, {rpc});
    if (acs.start(opt) <= 0) {
        fprintf(stderr, "%s: ACS: %s\n", label.c_str(), acs.last_error().c_str());
        return false;
    }
    AgentWorld world;
    if (params > 0) {
        std::string cmd = std::string(GEN_PARAM_BIN) + " -n " + std::to_string(params) + " -o '" +
                          world.conf + "param.xml' > /dev/null 2>&1";
        if (system(cmd.c_str()) != 0) {
            fprintf(stderr, "%s: gen_param failed\n", label.c_str());
            return false;
        }
    }
    acs_sim::tls_front front;
    std::vector<std::string> env;
    if (tr == transport::http) {
        world.point_at(acs.url());
    } else {
        std::string pki = world.dir.sub("pki"), err;
        acs_sim::tls_options t;
        t.cert_file = pki + "server.pem";
        t.key_file = pki + "server.key";
        t.resumption = tr == transport::https;
        if (!acs_sim::make_test_ca(pki, "bench CA", err) ||
            !acs_sim::make_test_cert(pki, "server", "localhost", -1, 30, err) ||
            front.start(acs.port(), t) <= 0) {
            fprintf(stderr, "%s: https: %s%s\n", label.c_str(), err.c_str(),
                    front.last_error().c_str());
            return false;
        }
        world.point_at("https://localhost:" + std::to_string(front.port()) + "/acs");
        env.push_back("ORVANE_CA_CERT=" + pki + "ca.pem");
    }
    world.periodic(1, interval);
    if (tr181)
        world.set_int(0x30000a, 1);
    auto started = std::chrono::steady_clock::now();
    world.start({"-L", "1", "-M", "1"}, env);
    if (eventually([&] { return acs.session_count() >= 1 || !world.alive(); }, 60s))
        out.first_inform_ms = long(std::chrono::duration_cast<std::chrono::milliseconds>(
                                       std::chrono::steady_clock::now() - started)
                                       .count());

    auto done = [&] {
        size_t n = 0;
        for (const auto &s : acs.sessions())
            n += s.completed;
        return n;
    };
    auto open_session = [&] {
        for (const auto &s : acs.sessions())
            if (!s.ended)
                return true;
        return false;
    };
    if (!eventually([&] { return done() >= 1 || !world.alive(); }, 60s) || !world.alive()) {
        fprintf(stderr, "%s: first session failed\n%s\n", label.c_str(), world.log().c_str());
        return false;
    }
    long t0 = cpu_ticks(world.pid);
    size_t base = done();
    auto limit = std::chrono::steady_clock::now() + std::chrono::seconds((interval + 10) * (k + 1));
    while (done() < base + size_t(k) && world.alive() && std::chrono::steady_clock::now() < limit) {
        long rss = world.rss_kib();
        if (open_session())
            out.session_rss = std::max(out.session_rss, rss);
        else
            out.idle_rss = rss;
        if (acs.session_count() < 2 && !open_session())
            out.idle_before = rss;
        std::this_thread::sleep_for(20ms);
    }
    long t1 = cpu_ticks(world.pid);
    out.hwm = vm_hwm(world.pid);
    out.sessions = done() - base;
    if (out.sessions == 0 || t0 < 0 || t1 < 0)
        return false;
    out.cpu_ms_per_session = (t1 - t0) * 1000.0 / sysconf(_SC_CLK_TCK) / double(out.sessions);
    auto s = acs.sessions();
    if (!s.empty() && !s.back().rpcs.empty() && s.back().rpcs[0].answered) {
        const auto &r = s.back().rpcs[0];
        out.answer_bytes = r.envelope.size();
        out.rpc_answer = r.response_method;
        if (r.response_method == "Fault")
            out.rpc_answer += " " + std::to_string(r.fault_code);
        else if (r.response_method == "GetParameterNamesResponse")
            out.rpc_answer += " (" + std::to_string(r.names.size()) + " names)";
        else
            out.rpc_answer += " (" + std::to_string(r.values.size()) + " values)";
        out.values = r.names.size() > r.values.size() ? r.names.size() : r.values.size();
    } else if (!s.empty()) {
        out.rpc_answer = "none";
    }
    world.stop();
    // The floor: the same requests, byte for byte, from a process that does
    // nothing else, over the same transport (TLS through the same front,
    // resumed or not as the agent's sessions were).
    if (!s.empty()) {
        std::string transcript = world.dir.path() + "floor.transcript", tls;
        int port = acs.port();
        if (tr != transport::http) {
            port = front.port();
            tls = " --tls '" + world.dir.sub("pki") + "ca.pem' localhost " +
                  (tr == transport::https ? "resumed" : "full");
        }
        for (size_t i = s.size(); i-- > 1;) {
            if (s[i].completed && write_transcript(s[i], transcript)) {
                out.floor_ms_per_session = run_floor(port, transcript, k, tls);
                break;
            }
        }
    }
    return true;
}

// Back-to-back sessions from connection requests: (a) a request sent the
// moment a session has ended, k times, and the time from that session's
// last request to the next Inform, as the ACS saw them; (b) requests paced
// at 20 a second for five seconds from the ACS's address, and the sessions
// a second they gave. False when the agent could not be set up.
bool run_back_to_back(int k, double *next_ms_median, double *next_ms_max, double *per_s)
{
    acs_sim::acs acs;
    acs_sim::options opt;
    if (acs.start(opt) <= 0)
        return false;
    AgentWorld world;
    world.point_at(acs.url());
    world.periodic(0, 3600);
    int port = pick_listen_port();
    world.set_int(0x300011, port);
    world.set_text(0x300012, "bench-cr-user");
    world.set_text(0x300013, "bench-cr-pass");
    world.start({"-L", "1", "-M", "1"});
    auto completed = [&] {
        size_t n = 0;
        for (const auto &s : acs.sessions())
            n += s.completed;
        return n;
    };
    if (!eventually([&] { return completed() >= 1; }, 60s))
        return false;
    std::string url = "http://127.0.0.1:" + std::to_string(port) + "/0";
    std::vector<double> gaps;
    for (int i = 0; i < k; i++) {
        size_t before = acs.session_count();
        acs_sim::send_connection_request(url, "bench-cr-user", "bench-cr-pass");
        if (!eventually([&] { return acs.session_count() > before && completed() > before; }, 30s))
            return false;
        auto s = acs.sessions();
        const auto &prev = s[before - 1], &next = s[before];
        if (!prev.exchanges.empty() && !next.exchanges.empty())
            gaps.push_back(
                (next.exchanges.front().request.at_s - prev.exchanges.back().request.at_s) *
                1000.0);
    }
    if (gaps.empty())
        return false;
    std::sort(gaps.begin(), gaps.end());
    *next_ms_median = gaps[gaps.size() / 2];
    *next_ms_max = gaps.back();

    size_t start_count = completed();
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < 100; i++) {
        acs_sim::send_connection_request(url, "bench-cr-user", "bench-cr-pass", 1000ms);
        std::this_thread::sleep_until(t0 + (i + 1) * 50ms);
    }
    *per_s = double(completed() - start_count) / 5.0;
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    int k = 20, interval = 3, params = 10000;
    std::string only;
    for (int i = 1; i < argc; i++) {
        if (!strcmp(argv[i], "--sessions") && i + 1 < argc)
            k = atoi(argv[++i]);
        else if (!strcmp(argv[i], "--interval") && i + 1 < argc)
            interval = atoi(argv[++i]);
        else if (!strcmp(argv[i], "--params") && i + 1 < argc)
            params = atoi(argv[++i]);
        else if (!strcmp(argv[i], "--only") && i + 1 < argc)
            only = argv[++i];
        else {
            fprintf(stderr, "usage: agent_bench [--sessions K] [--interval S] [--params N] "
                            "[--only TEXT]\n");
            return 2;
        }
    }
    if (k < 1 || k > 1000 || interval < 3 || interval > 60 || params < 1 || params > 200000) {
        fprintf(stderr, "agent_bench: out of range\n");
        return 2;
    }
    const std::string gpv = acs_sim::rpc_from_line("GetParameterValues InternetGatewayDevice.");
    const std::string gpn = "<cwmp:GetParameterNames><ParameterPath></ParameterPath>"
                            "<NextLevel>false</NextLevel></cwmp:GetParameterNames>";
    const std::string gpv181 = acs_sim::rpc_from_line("GetParameterValues Device.");
    const std::string tree = std::to_string(params) + "-parameter tree";
    struct {
        std::string label;
        int params;
        std::string rpc;
        transport tr;
        bool tr181;
    } cases[] = {{"TR-098 model", 0, gpv, transport::http, false},
                 {"TR-181 model", 0, gpv181, transport::http, true},
                 {tree, params, gpv, transport::http, false},
                 {tree + ", names", params, gpn, transport::http, false},
                 {"TR-098, https resumed", 0, gpv, transport::https, false},
                 {"TR-098, https full", 0, gpv, transport::https_no_resumption, false}};
    printf("%-30s %8s %14s %9s %6s %11s %10s %13s %9s %9s %9s  %s\n", "model", "sessions",
           "CPU ms/session", "floor ms", "ratio", "idle before", "idle after", "session KiB",
           "HWM KiB", "inform ms", "bytes", "answer");
    fflush(stdout); // the agent is forked from here: nothing may be left in the buffer
    int rc = 0;
    figures model_gpv, tree_gpv; /* for the memory a parameter costs */
    for (auto &c : cases) {
        if (c.label.find(only) == std::string::npos)
            continue;
        figures f;
        if (!run_case(c.label, c.params, c.rpc, c.tr, c.tr181, k, interval, f)) {
            printf("%-30s failed\n", c.label.c_str());
            rc = 1;
            continue;
        }
        char floor[16] = "-", ratio[16] = "-";
        if (f.floor_ms_per_session > 0) {
            snprintf(floor, sizeof(floor), "%.2f", f.floor_ms_per_session);
            snprintf(ratio, sizeof(ratio), "%.1f", f.cpu_ms_per_session / f.floor_ms_per_session);
        }
        printf("%-30s %8zu %14.2f %9s %6s %11ld %10ld %13ld %9ld %9ld %9zu  %s\n", c.label.c_str(),
               f.sessions, f.cpu_ms_per_session, floor, ratio, f.idle_before, f.idle_rss,
               f.session_rss, f.hwm, f.first_inform_ms, f.answer_bytes, f.rpc_answer.c_str());
        fflush(stdout);
        if (c.params == 0 && c.tr == transport::http && !c.tr181)
            model_gpv = f;
        else if (c.params > 0 && c.rpc == gpv)
            tree_gpv = f;
    }
    if (model_gpv.values && tree_gpv.values > model_gpv.values) {
        double n = double(tree_gpv.values - model_gpv.values);
        printf("memory per parameter: %.2f KiB idle (before a large answer), %.2f KiB at the "
               "peak (VmHWM), from the shipped model to the generated tree\n",
               double(tree_gpv.idle_before - model_gpv.idle_before) / n,
               double(tree_gpv.hwm - model_gpv.hwm) / n);
    }
    if (std::string("back-to-back").find(only) != std::string::npos || only.empty()) {
        double median = 0, worst = 0, per_s = 0;
        if (run_back_to_back(std::min(k, 10), &median, &worst, &per_s))
            printf("back-to-back: next session %.0f ms after the last (median; worst %.0f ms); "
                   "connection requests at 20/s: %.1f sessions/s\n",
                   median, worst, per_s);
        else
            printf("back-to-back: failed\n");
    }
    return rc;
}
