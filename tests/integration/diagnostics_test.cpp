// The diagnostics an operator runs, with the real agent in a network the test
// builds: network namespaces joined by veth pairs, two of them forwarding,
// nftables dropping where a test wants silence. The agent and the test ACS
// share the "cpe" namespace (the ACS on its loopback).
//
//   cpe 192.0.2.1      -- 192.0.2.2      r1 198.51.100.1 -- 198.51.100.2 r2
//       2001:db8:1::1  -- 2001:db8:1::2     2001:db8:2::1 -- 2001:db8:2::2
//   r2 203.0.113.1 -- 203.0.113.2 far
//
// r1 and r2 forward IPv4, r1 also IPv6.
//
// Every address lives in the test's own namespaces (documentation ranges).
#include "agent_fixture.h"
#include "file_server.h"
#include "listen_port.h"
#include "netns.h"

#include <acs_sim.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

using namespace std::chrono_literals;

namespace
{

// Each test scripts ACS sessions in which parameters are set with DiagnosticsState=Requested or an
// Enable flag, lets the real agent do the work, and checks what a later session read back. Lab
// builds the namespaces, DiagWorld starts the ACS and the agent inside "cpe", and the small
// helpers pick values out of the recorded sessions. The order is fixed: build the world, script
// the first sessions, start the agent, then wait for a number of sessions. Session n runs script
// n, so an extra or missing session shifts everything after it. The TR-143 test alone needs no Lab
// and so no root.
const char CR_USER[] = "diag-cr-user";
const char CR_PASS[] = "diag-cr-pass";
// The trailing dot matters: a leaf name is appended directly to the prefix, and the bare prefix is
// itself a partial path that GetParameterValues answers with the whole object.
const std::string PING = "InternetGatewayDevice.IPPingDiagnostics.";
const std::string PING181 = "Device.IP.Diagnostics.IPPing.";
const std::string TRACE = "InternetGatewayDevice.TraceRouteDiagnostics.";
const std::string TRACE181 = "Device.IP.Diagnostics.TraceRoute.";
const std::string LOOKUP = "Device.DNS.Diagnostics.NSLookupDiagnostics.";

// Returns the status from system(), so 0 means the command ran and succeeded. The command goes
// through a shell, hence quoting is up to the caller, and the redirection binds to the last
// command only if several are joined.
int sh(const std::string &cmd)
{
    return system((cmd + " >/dev/null 2>&1").c_str());
}

// Namespaces named after this process, removed (with their veths) at the end.
struct Lab {
    // The process id keeps parallel runs apart. It also goes into temporary interface names, which
    // Linux limits to 15 characters: "dg" plus seven digits plus "c0" is 11.
    std::string tag = "dg" + std::to_string(getpid());
    // Full names of the namespaces this object created itself, so the destructor removes nothing
    // that was there before.
    std::vector<std::string> made;
    // Set by build() when it fails; it ends up as the skip message of the test.
    std::string why_not;

    std::string ns(const std::string &n) const { return tag + n; }
    bool add(const std::string &n)
    {
        if (sh("ip netns add " + ns(n)) != 0)
            return false;
        // Recorded before the set-up below runs, so a namespace whose sysctl fails is still
        // removed by the destructor.
        made.push_back(ns(n));
        // Addresses usable at once: no duplicate address detection.
        return sh("ip -n " + ns(n) + " link set lo up") == 0 &&
               in(n, "sysctl -w net.ipv6.conf.default.accept_dad=0") &&
               in(n, "sysctl -w net.ipv6.conf.all.accept_dad=0");
    }
    bool in(const std::string &n, const std::string &cmd)
    {
        // The command is parsed by the outer shell before ip sees it, so braces, semicolons and
        // values with spaces need their own quotes, as in the nft chain below.
        return sh("ip netns exec " + ns(n) + " " + cmd) == 0;
    }
    bool ip(const std::string &n, const std::string &args)
    {
        return sh("ip -n " + ns(n) + " " + args) == 0;
    }
    // Joins namespaces a and b with one veth pair. The ends are created under tagged names, for
    // example dg4242c0, and renamed to c0 once they sit in their namespaces. The && chain stops at
    // the first failure, and the links come up last, with their addresses already in place.
    bool link(const std::string &a, const std::string &ia, const std::string &b,
              const std::string &ib, std::vector<std::string> addr_a,
              std::vector<std::string> addr_b)
    {
        bool ok = sh("ip link add " + tag + ia + " netns " + ns(a) + " type veth peer name " + tag +
                     ib + " netns " + ns(b)) == 0 &&
                  ip(a, "link set " + tag + ia + " name " + ia) &&
                  ip(b, "link set " + tag + ib + " name " + ib);
        for (auto &x : addr_a)
            ok = ok && ip(a, "addr add " + x + " dev " + ia + " nodad");
        for (auto &x : addr_b)
            ok = ok && ip(b, "addr add " + x + " dev " + ib + " nodad");
        return ok && ip(a, "link set " + ia + " up") && ip(b, "link set " + ib + " up");
    }
    // Returns true only if the whole topology stands. On failure the destructor still cleans up
    // whatever part was made, so a caller just skips with why_not.
    bool build()
    {
        if (getuid() != 0) {
            why_not = "network namespaces need root";
            return false;
        }
        // "cpe" is tried on its own first, which separates a machine without namespace support
        // from one where only the veth pairs, routes or sysctls fail.
        if (!add("cpe")) {
            why_not = "this machine cannot create network namespaces";
            return false;
        }
        bool ok = add("r1") && add("r2") && add("far") &&
                  link("cpe", "c0", "r1", "a0", {"192.0.2.1/24", "2001:db8:1::1/64"},
                       {"192.0.2.2/24", "2001:db8:1::2/64"}) &&
                  link("r1", "a1", "r2", "b0", {"198.51.100.1/24", "2001:db8:2::1/64"},
                       {"198.51.100.2/24", "2001:db8:2::2/64"}) &&
                  link("r2", "b1", "far", "f0", {"203.0.113.1/24"}, {"203.0.113.2/24"}) &&
                  ip("cpe", "route add default via 192.0.2.2") &&
                  ip("cpe", "-6 route add default via 2001:db8:1::2") &&
                  ip("r1", "route add 203.0.113.0/24 via 198.51.100.2") &&
                  ip("r2", "route add default via 198.51.100.1") &&
                  ip("far", "route add default via 203.0.113.1");
        // Routers answer every probe: no ICMP rate limit in the lab.
        for (const char *r : {"r1", "r2", "far"})
            ok = ok && in(r, "sysctl -w net.ipv4.icmp_ratelimit=0") &&
                 in(r, "sysctl -w net.ipv6.icmp.ratelimit=0");
        // No IPv6 network lies behind r2, so it forwards IPv4 only. Its IPv6 default route carries
        // its own answers back to 2001:db8:1::1.
        ok = ok && in("r1", "sysctl -w net.ipv4.ip_forward=1") &&
             in("r2", "sysctl -w net.ipv4.ip_forward=1") &&
             in("r1", "sysctl -w net.ipv6.conf.all.forwarding=1") &&
             ip("r2", "-6 route add default via 2001:db8:2::1");
        if (!ok)
            why_not = "veth pairs and routes cannot be made here";
        return ok;
    }
    // r1 drops the echo requests sent to it (IPv4 and IPv6).
    bool drop_echo_at_r1()
    {
        return in("r1", "nft add table inet dg") &&
               in("r1", "nft add chain inet dg in '{ type filter hook input priority 0 ; }'") &&
               in("r1", "nft add rule inet dg in icmp type echo-request drop") &&
               in("r1", "nft add rule inet dg in icmpv6 type echo-request drop");
    }
    ~Lab()
    {
        // Deleting a namespace also destroys the veth ends inside it, and each destroyed end takes
        // its peer along, so no link needs removing by hand.
        for (auto &n : made)
            sh("ip netns del " + n);
    }
};

// Renders one line per session for failure messages, such as "session 2: [6 CONNECTION REQUEST]
// SetParameterValues->SetParameterValuesResponse". A request without an answer shows "->none", and
// a fault code follows in brackets.
std::string summary(const std::vector<acs_sim::session_record> &s)
{
    std::string out;
    for (auto &r : s) {
        out += "session " + std::to_string(r.number) + ":";
        for (auto &e : r.events)
            out += " [" + e.code + "]";
        for (auto &x : r.rpcs) {
            out += " " + x.request_method + "->" + (x.answered ? x.response_method : "none");
            if (x.fault_code)
                out += "(" + std::to_string(x.fault_code) + ")";
            // Only the last path component is printed, so RouteHops.1.HopHost appears as HopHost.
            // A name without a dot is printed whole, because npos + 1 wraps to 0.
            for (auto &v : x.values)
                out += " " + v.name.substr(v.name.rfind('.') + 1) + "=" + v.value;
        }
        out += "\n";
    }
    return out;
}

// Needs the full parameter path. A missing parameter yields a visible marker rather than "", so
// tests that expect an empty value can tell the two apart.
std::string value_of(const acs_sim::rpc_result &r, const std::string &name)
{
    for (auto &v : r.values)
        if (v.name == name)
            return v.value;
    return "<absent " + name + ">";
}

// Reads the leading digits; text that has none, including the absent marker, gives 0.
long number_of(const acs_sim::rpc_result &r, const std::string &name)
{
    return atol(value_of(r, name).c_str());
}

int count_event(const std::vector<acs_sim::session_record> &s, const std::string &code)
{
    int n = 0;
    for (auto &r : s)
        n += r.has_event(code);
    return n;
}

// Ties the lab, the ACS and the agent together. Members are destroyed in reverse order, so world
// and acs go before lab removes the namespaces they were started in. Call build(), set the
// scripts, then start().
struct DiagWorld {
    Lab lab;
    acs_sim::acs acs;
    AgentWorld world;
    int cr_port = 0;

    // Returns "" on success, otherwise the reason for skipping. Pass true when the test addresses
    // parameters under "Device." rather than "InternetGatewayDevice.".
    std::string build(bool tr181)
    {
        if (!lab.build())
            return lab.why_not;
        acs_sim::options o;
        int port = -1;
        // A socket belongs to the network namespace in which it was created, so starting the ACS
        // inside "cpe" is what puts its listener on that namespace's loopback.
        if (!in_netns(lab.ns("cpe"), [&] { port = acs.start(o); }) || port <= 0)
            return "the test ACS cannot start in the namespace";
        world.point_at(acs.url());
        world.periodic(0, 3600);
        if (tr181)
            world.set_int(0x30000a, 1);
        // The port and the credentials stored here must match what connection_request() sends, or
        // the agent would not accept the request.
        cr_port = pick_listen_port();
        world.set_int(0x300011, cr_port);
        world.set_text(0x300012, CR_USER);
        world.set_text(0x300013, CR_PASS);
        return "";
    }
    // The agent is launched from inside "cpe" so that its sockets and routes are those of the lab.
    // Scripts for the first session have to be set before this call, since the agent contacts the
    // ACS by itself.
    bool start()
    {
        return in_netns(lab.ns("cpe"), [&] { world.start(); });
    }
    int connection_request()
    {
        int status = -1;
        in_netns(lab.ns("cpe"), [&] {
            status = acs_sim::send_connection_request(
                "http://127.0.0.1:" + std::to_string(cr_port) + "/0", CR_USER, CR_PASS);
        });
        return status;
    }
    // n is the total since the start, not a number of further sessions. On a timeout the sessions
    // so far are still returned, so callers check the size before indexing. EXPECT is used because
    // the ASSERT macros return void and cannot stand in a function with a result.
    std::vector<acs_sim::session_record> wait(size_t n, std::chrono::milliseconds limit = 60s)
    {
        bool ok = acs.wait_sessions(n, limit, true);
        auto s = acs.sessions();
        EXPECT_TRUE(ok) << summary(s) << world.log();
        return s;
    }
};

// With an object path ending in a dot this reads the whole subtree; with a full parameter name it
// reads that one value.
std::string gpv(const std::string &obj)
{
    return "GetParameterValues " + obj;
}

// Three pings are chained: the session that reads one result also requests the next ping, and the
// end of that ping opens the following session. The script for session n + 1 therefore always
// reads what session n asked for.
TEST(Diagnostics, PingAHostOneVethAwayThenOneThatDropsThenANameThatDoesNotResolve)
{
    DiagWorld d;
    // The skip has to stand in the test body, because GTEST_SKIP returns from the function it is
    // in. That is why build() hands back a reason instead of skipping by itself.
    std::string why = d.build(false);
    if (!why.empty())
        GTEST_SKIP() << why;
    auto &acs = d.acs;
    // Session 1: a count out of range is refused; then the ping of r1.
    acs.set_script(1, {"SetParameterValues " + PING + "NumberOfRepetitions:unsignedInt=0",
                       "SetParameterValues " + PING + "Host=192.0.2.2 " + PING +
                           "NumberOfRepetitions:unsignedInt=3 " + PING +
                           "Timeout:unsignedInt=2000 " + PING + "DiagnosticsState=Requested"});
    // Session 2 (its end): the results; then r1 drops echo requests (set up
    // while the agent waits for its InformResponse) and the ping runs again.
    acs.set_script(
        2, {gpv(PING), "SetParameterValues " + PING + "NumberOfRepetitions:unsignedInt=2 " + PING +
                           "Timeout:unsignedInt=300 " + PING + "DiagnosticsState=Requested"});
    bool dropped = false;
    // By the second Inform the first ping is over, so the new rules cannot spoil its three
    // successes, and they are in place before the second ping is requested later in the same
    // session.
    acs.set_inform_hook([&](int n) {
        if (n == 2)
            dropped = d.lab.drop_echo_at_r1();
    });
    // The .invalid domain is reserved and never resolves. The host is the only setting that
    // changes here.
    acs.set_script(3, {gpv(PING), "SetParameterValues " + PING + "Host=no-such-host.invalid " +
                                      PING + "DiagnosticsState=Requested"});
    acs.set_script(4, {gpv(PING)});
    ASSERT_TRUE(d.start());
    auto s = d.wait(4);
    ASSERT_GE(s.size(), 4u);
    ASSERT_TRUE(dropped);

    // Sessions are numbered from 1 but indexed from 0, so s[0] is session 1 and its rpcs follow
    // the order of the script.
    ASSERT_EQ(s[0].rpcs.size(), 2u);
    // The call as a whole fails with 9003, and the envelope names the offending parameter with its
    // own code 9007, so both levels are checked.
    EXPECT_EQ(s[0].rpcs[0].fault_code, 9003) << s[0].rpcs[0].envelope;
    EXPECT_NE(s[0].rpcs[0].envelope.find("<FaultCode>9007</FaultCode>"), std::string::npos)
        << s[0].rpcs[0].envelope;
    EXPECT_EQ(s[0].rpcs[1].response_method, "SetParameterValuesResponse");

    // Every test ends with its own "8 DIAGNOSTICS COMPLETE" session.
    for (int i = 1; i < 4; i++)
        EXPECT_TRUE(s[i].has_event("8 DIAGNOSTICS COMPLETE")) << summary(s);

    const auto &ok = s[1].rpcs.at(0);
    EXPECT_EQ(value_of(ok, PING + "DiagnosticsState"), "Complete") << summary(s);
    EXPECT_EQ(number_of(ok, PING + "SuccessCount"), 3);
    EXPECT_EQ(number_of(ok, PING + "FailureCount"), 0);
    long avg = number_of(ok, PING + "AverageResponseTime"),
         lo = number_of(ok, PING + "MinimumResponseTime"),
         hi = number_of(ok, PING + "MaximumResponseTime");
    // A round trip over a veth pair usually takes far less than a millisecond, so a figure cut
    // down to whole milliseconds would be 0 and fail here.
    EXPECT_GT(lo, 0);
    EXPECT_LE(lo, avg);
    EXPECT_LE(avg, hi);

    // Silence is a result and not an error: the state is still Complete, both tries count as
    // failures, and with no answer to average the time is 0.
    const auto &silent = s[2].rpcs.at(0);
    EXPECT_EQ(value_of(silent, PING + "DiagnosticsState"), "Complete") << summary(s);
    EXPECT_EQ(number_of(silent, PING + "SuccessCount"), 0);
    EXPECT_EQ(number_of(silent, PING + "FailureCount"), 2);
    EXPECT_EQ(number_of(silent, PING + "AverageResponseTime"), 0);

    const auto &unresolved = s[3].rpcs.at(0);
    EXPECT_EQ(value_of(unresolved, PING + "DiagnosticsState"), "Error_CannotResolveHostName")
        << summary(s);
    EXPECT_EQ(number_of(unresolved, PING + "SuccessCount"), 0);
    EXPECT_TRUE(d.world.alive());
}

// Session 1 requests the ping, session 2 is opened by its completion and ends in a reboot, and
// session 3 is the boot after it, which has to find the diagnostic back in its initial state.
TEST(Diagnostics, Tr181PingOverIpv6FromAnIcmpDatagramSocket)
{
    DiagWorld d;
    std::string why = d.build(true);
    if (!why.empty())
        GTEST_SKIP() << why;
    // Echo sockets without privileges for every group in this namespace.
    ASSERT_TRUE(d.lab.in("cpe", "sysctl -w 'net.ipv4.ping_group_range=0 2147483647'"));
    d.acs.set_script(1, {"SetParameterValues " + PING181 + "Host=2001:db8:1::2 " + PING181 +
                         "ProtocolVersion=IPv6 " + PING181 + "NumberOfRepetitions:unsignedInt=2 " +
                         // The lab's first neighbour solicitation may go
                         // unanswered: time for its repetition.
                         PING181 + "Timeout:unsignedInt=3000 " + PING181 +
                         "DataBlockSize:unsignedInt=1000 " + PING181 + "DSCP:unsignedInt=46 " +
                         PING181 + "DiagnosticsState=Requested"});
    // The results, then a restart: they do not outlive it.
    d.acs.set_script(2, {gpv(PING181), "<cwmp:Reboot><CommandKey>r</CommandKey></cwmp:Reboot>"});
    // Nothing is requested again before this read, so whatever it shows has come through the
    // restart.
    d.acs.set_script(3, {gpv(PING181)});
    ASSERT_TRUE(d.start());
    auto s = d.wait(3);
    ASSERT_GE(s.size(), 3u);
    EXPECT_TRUE(s[1].has_event("8 DIAGNOSTICS COMPLETE")) << summary(s);
    const auto &r = s[1].rpcs.at(0);
    EXPECT_EQ(value_of(r, PING181 + "DiagnosticsState"), "Complete") << summary(s);
    // The address reported is the agent's own source address on the link, not the target
    // 2001:db8:1::2.
    EXPECT_EQ(value_of(r, PING181 + "IPAddressUsed"), "2001:db8:1::1");
    EXPECT_EQ(number_of(r, PING181 + "SuccessCount"), 2);
    EXPECT_EQ(number_of(r, PING181 + "FailureCount"), 0);
    long lo = number_of(r, PING181 + "MinimumResponseTimeDetailed"),
         avg = number_of(r, PING181 + "AverageResponseTimeDetailed"),
         hi = number_of(r, PING181 + "MaximumResponseTimeDetailed");
    EXPECT_GT(lo, 0);
    EXPECT_LE(lo, avg);
    EXPECT_LE(avg, hi);
    // The plain figure has to be at least 1 even when the round trip itself was shorter than a
    // millisecond.
    EXPECT_GE(number_of(r, PING181 + "MinimumResponseTime"), 1);

    EXPECT_TRUE(s[2].has_event("1 BOOT")) << summary(s);
    const auto &after = s[2].rpcs.at(0);
    EXPECT_EQ(value_of(after, PING181 + "DiagnosticsState"), "None") << summary(s);
    EXPECT_EQ(number_of(after, PING181 + "SuccessCount"), 0);
    EXPECT_EQ(value_of(after, PING181 + "IPAddressUsed"), "");
}

// Two slow pings are each interrupted: the first by a new request, the second by a changed
// setting. Sessions 2 and 4 come from connection requests sent while a ping runs, and only session
// 3 is opened by a finished test.
TEST(Diagnostics, ARunningPingHoldsNoSessionBackAndANewRequestOrSettingCancelsIt)
{
    DiagWorld d;
    std::string why = d.build(false);
    if (!why.empty())
        GTEST_SKIP() << why;
    // The rules are in place before the agent starts, so the first ping already meets silence: 40
    // tries of 1000 ms leave ample time for a connection request.
    ASSERT_TRUE(d.lab.drop_echo_at_r1());
    auto &acs = d.acs;
    // A ping that would run for 40 seconds into silence.
    const std::string slow = "SetParameterValues " + PING + "Host=192.0.2.2 " + PING +
                             "NumberOfRepetitions:unsignedInt=40 " + PING +
                             "Timeout:unsignedInt=1000 " + PING + "DiagnosticsState=Requested";
    acs.set_script(1, {slow});
    // Session 2, a connection request while it runs: the state is read at
    // once, and a new request (to a host that answers) replaces the test.
    acs.set_script(2, {gpv(PING + "DiagnosticsState"), "SetParameterValues " + PING +
                                                           "Host=203.0.113.2 " + PING +
                                                           "NumberOfRepetitions:unsignedInt=2 " +
                                                           PING + "DiagnosticsState=Requested"});
    // Session 3: the new test's results, none of the old one's; then the
    // slow ping again.
    acs.set_script(3, {gpv(PING), slow});
    // Session 4, while it runs: a setting changes, which ends the test.
    acs.set_script(4, {"SetParameterValues " + PING + "Timeout:unsignedInt=500",
                       gpv(PING + "DiagnosticsState")});
    ASSERT_TRUE(d.start());
    // Session 1 has to be over before the connection request goes out, because it is the session
    // that asks for the slow ping session 2 must find running.
    auto s = d.wait(1);
    ASSERT_EQ(d.connection_request(), 200);
    s = d.wait(2);
    ASSERT_GE(s.size(), 2u);
    EXPECT_TRUE(s[1].has_event("6 CONNECTION REQUEST")) << summary(s);
    // Without this check, a slow ping that ended early could open session 2 and pass for the
    // connection request.
    EXPECT_FALSE(s[1].has_event("8 DIAGNOSTICS COMPLETE")) << summary(s);
    ASSERT_EQ(s[1].rpcs.size(), 2u);
    // This is read before the second call of the session replaces the test, so it shows the state
    // of the slow ping still in progress.
    EXPECT_EQ(value_of(s[1].rpcs[0], PING + "DiagnosticsState"), "Requested") << summary(s);

    s = d.wait(3);
    ASSERT_GE(s.size(), 3u);
    EXPECT_TRUE(s[2].has_event("8 DIAGNOSTICS COMPLETE")) << summary(s);
    const auto &r = s[2].rpcs.at(0);
    EXPECT_EQ(value_of(r, PING + "DiagnosticsState"), "Complete") << summary(s);
    // Exactly two successes and no failure show a fresh count; unanswered tries carried over from
    // the cancelled ping would appear as failures.
    EXPECT_EQ(number_of(r, PING + "SuccessCount"), 2);
    EXPECT_EQ(number_of(r, PING + "FailureCount"), 0);

    // Session 3 ended by requesting the slow ping again, so a second connection request is needed
    // to get in while it runs.
    ASSERT_EQ(d.connection_request(), 200);
    s = d.wait(4);
    ASSERT_GE(s.size(), 4u);
    EXPECT_TRUE(s[3].has_event("6 CONNECTION REQUEST")) << summary(s);
    ASSERT_EQ(s[3].rpcs.size(), 2u);
    EXPECT_EQ(s[3].rpcs[0].response_method, "SetParameterValuesResponse");
    // The read follows the changed Timeout in the same session, so the cancellation must already
    // be visible then, not only after the session ends.
    EXPECT_EQ(value_of(s[3].rpcs[1], PING + "DiagnosticsState"), "None") << summary(s);

    // Neither cancelled test is reported: the only "8 DIAGNOSTICS COMPLETE"
    // was the completed one's, and none follows.
    std::this_thread::sleep_for(4s);
    // The sessions are fetched again after the pause, since the earlier copy could not show a late
    // one.
    s = acs.sessions();
    EXPECT_EQ(s.size(), 4u) << summary(s);
    EXPECT_EQ(count_event(s, "8 DIAGNOSTICS COMPLETE"), 1) << summary(s);
    EXPECT_TRUE(d.world.alive());
}

// The hop numbers of the instances a GetParameterValues of table listed.
std::vector<int> instances(const acs_sim::rpc_result &r, const std::string &table)
{
    std::vector<int> out;
    // Only names that begin with table count. It must end in a dot, which also keeps
    // RouteHopsNumberOfEntries from matching "RouteHops.".
    for (auto &v : r.values)
        if (v.name.rfind(table, 0) == 0) {
            // atoi stops at the next dot, so "RouteHops.2.HopHost" gives 2.
            int n = atoi(v.name.c_str() + table.size());
            // An instance has several parameters and would be listed once for each. The order of
            // first appearance is kept, and callers compare it exactly.
            if (std::find(out.begin(), out.end(), n) == out.end())
                out.push_back(n);
        }
    return out;
}

// Each of a hop's round trip times (one per try) is at least 1 ms.
void expect_times(const std::string &list, size_t tries)
{
    // Counts the commas passed, not the entries. For "1,2" the first round moves pos to 2 and n to
    // 1, the second finds no comma and breaks before n++, so n + 1 is 2 tries. An empty list or a
    // trailing comma gives an empty entry, which reads as 0 and fails the check.
    size_t n = 0;
    for (size_t pos = 0; pos <= list.size(); n++) {
        size_t comma = list.find(',', pos);
        std::string one = list.substr(pos, comma == std::string::npos ? comma : comma - pos);
        EXPECT_GE(atol(one.c_str()), 1) << list;
        if (comma == std::string::npos)
            break;
        pos = comma + 1;
    }
    EXPECT_EQ(n + 1, tries) << list;
}

// The first trace has room for ten hops and reaches far at the third. The second is the same
// request with MaxHopCount cut to 2, one short of the target.
TEST(Diagnostics, TraceRouteAcrossTwoRoutersListsBothAndTheTargetThenStopsAtMaxHopCount)
{
    DiagWorld d;
    std::string why = d.build(false);
    if (!why.empty())
        GTEST_SKIP() << why;
    const std::string hops = TRACE + "RouteHops.";
    // The value to be refused goes in a call of its own, so its fault does not touch the valid
    // request that follows.
    d.acs.set_script(1, {"SetParameterValues " + TRACE + "NumberOfTries:unsignedInt=4",
                         "SetParameterValues " + TRACE + "Host=203.0.113.2 " + TRACE +
                             "NumberOfTries:unsignedInt=2 " + TRACE + "Timeout:unsignedInt=3000 " +
                             TRACE + "MaxHopCount:unsignedInt=10 " + TRACE +
                             "DiagnosticsState=Requested"});
    // Host, tries and timeout are not sent again; the second trace uses those set in session 1.
    d.acs.set_script(2, {gpv(TRACE), "SetParameterValues " + TRACE + "MaxHopCount:unsignedInt=2 " +
                                         TRACE + "DiagnosticsState=Requested"});
    d.acs.set_script(3, {gpv(TRACE)});
    ASSERT_TRUE(d.start());
    auto s = d.wait(3);
    ASSERT_GE(s.size(), 3u);
    EXPECT_EQ(s[0].rpcs.at(0).fault_code, 9003) << summary(s);
    EXPECT_TRUE(s[1].has_event("8 DIAGNOSTICS COMPLETE")) << summary(s);
    EXPECT_TRUE(s[2].has_event("8 DIAGNOSTICS COMPLETE")) << summary(s);

    const auto &full = s[1].rpcs.at(0);
    EXPECT_EQ(value_of(full, TRACE + "DiagnosticsState"), "Complete") << full.envelope;
    EXPECT_EQ(number_of(full, TRACE + "RouteHopsNumberOfEntries"), 3);
    EXPECT_EQ(instances(full, hops), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(value_of(full, hops + "1.HopHost"), "192.0.2.2");
    EXPECT_EQ(value_of(full, hops + "2.HopHost"), "198.51.100.2");
    EXPECT_EQ(value_of(full, hops + "3.HopHost"), "203.0.113.2");
    for (int i = 1; i <= 3; i++) {
        std::string h = hops + std::to_string(i) + ".";
        EXPECT_EQ(value_of(full, h + "HopErrorCode"), "0");
        expect_times(value_of(full, h + "HopRTTimes"), 2);
    }
    EXPECT_GE(number_of(full, TRACE + "ResponseTime"), 1);

    // Two hops allowed: the route is not found, and the table shrinks with
    // the results.
    const auto &cut = s[2].rpcs.at(0);
    EXPECT_EQ(value_of(cut, TRACE + "DiagnosticsState"), "Error_MaxHopCountExceeded")
        << cut.envelope;
    // Both the count and the listed instances are checked, so an entry 3 left over from the first
    // trace would be noticed.
    EXPECT_EQ(number_of(cut, TRACE + "RouteHopsNumberOfEntries"), 2);
    EXPECT_EQ(instances(cut, hops), (std::vector<int>{1, 2}));
    EXPECT_EQ(value_of(cut, hops + "2.HopHost"), "198.51.100.2");
    // The target was not reached, so there is no response time to report, although both hops
    // answered.
    EXPECT_EQ(number_of(cut, TRACE + "ResponseTime"), 0);
    EXPECT_TRUE(d.world.alive());
}

// The target is r2's near address because IPv6 ends there: r1 is the one router on the way and r2,
// the second hop, answers as the destination. Under this root the hop parameters are called Host
// and RTTimes instead of HopHost and HopRTTimes.
TEST(Diagnostics, Tr181TraceRouteOverIpv6)
{
    DiagWorld d;
    std::string why = d.build(true);
    if (!why.empty())
        GTEST_SKIP() << why;
    const std::string hops = TRACE181 + "RouteHops.";
    d.acs.set_script(1, {"SetParameterValues " + TRACE181 + "Host=2001:db8:2::2 " + TRACE181 +
                         "ProtocolVersion=IPv6 " + TRACE181 + "NumberOfTries:unsignedInt=1 " +
                         TRACE181 + "Timeout:unsignedInt=3000 " + TRACE181 +
                         "DiagnosticsState=Requested"});
    d.acs.set_script(2, {gpv(TRACE181)});
    ASSERT_TRUE(d.start());
    auto s = d.wait(2);
    ASSERT_GE(s.size(), 2u);
    EXPECT_TRUE(s[1].has_event("8 DIAGNOSTICS COMPLETE")) << summary(s);
    const auto &r = s[1].rpcs.at(0);
    EXPECT_EQ(value_of(r, TRACE181 + "DiagnosticsState"), "Complete") << r.envelope;
    EXPECT_EQ(value_of(r, TRACE181 + "IPAddressUsed"), "2001:db8:1::1");
    EXPECT_EQ(instances(r, hops), (std::vector<int>{1, 2}));
    EXPECT_EQ(value_of(r, hops + "1.Host"), "2001:db8:1::2");
    EXPECT_EQ(value_of(r, hops + "2.Host"), "2001:db8:2::2");
    expect_times(value_of(r, hops + "2.RTTimes"), 1);
}

// dnsmasq on the loopback of a namespace, answering for lab.test only.
struct NameServer {
    // Stays at -1 until start() forks, which tells the destructor there is nothing to stop.
    pid_t pid = -1;
    // True means only that the fork worked. Whether dnsmasq really runs shows in its pid file,
    // which the caller has to wait for; if the exec fails, the file never appears.
    bool start(const std::string &ns, const std::string &pidfile)
    {
        return in_netns(ns,
                        [&] {
                            // The fork happens inside in_netns so that the child inherits the
                            // namespace and can bind port 53 on its loopback.
                            pid = fork();
                            if (pid == 0) {
                                int null = open("/dev/null", O_WRONLY);
                                dup2(null, 1);
                                dup2(null, 2);
                                // With -k dnsmasq stays in the foreground, so pid remains the
                                // process to signal. The empty configuration, --no-resolv and
                                // --no-hosts cut it off from the machine's own settings. Names
                                // under lab.test are never forwarded, so an unknown one is
                                // answered as nonexistent at once.
                                execlp("dnsmasq", "dnsmasq", "-k", "--conf-file=/dev/null",
                                       "--no-resolv", "--no-hosts", "--port=53",
                                       "--listen-address=127.0.0.1", "--bind-interfaces",
                                       "--user=nobody", "--group=nogroup", "--local=/lab.test/",
                                       "--address=/printer.lab.test/192.0.2.77",
                                       ("--pid-file=" + pidfile).c_str(), nullptr);
                                // Reached only if exec fails. _exit leaves out the exit handlers
                                // and buffered output the child copied from the test process.
                                _exit(127);
                            }
                        }) &&
               pid > 0;
    }
    ~NameServer()
    {
        if (pid > 0) {
            // The wait after the signal reaps the child, so dnsmasq is gone before the namespace
            // and the directory are cleaned up.
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }
};

// Three lookups are chained like the pings: a name the server knows, one it does not know, and a
// server address where nothing listens. Each completion opens the session that reads the result.
TEST(Diagnostics, NsLookupAsksTheNamedServerAndReportsItsAnswer)
{
    DiagWorld d;
    std::string why = d.build(true);
    if (!why.empty())
        GTEST_SKIP() << why;
    // Declared after d and therefore destroyed first, while the lab and the directory with the pid
    // file still exist.
    NameServer dns;
    ASSERT_TRUE(dns.start(d.lab.ns("cpe"), d.world.dir.path() + "dnsmasq.pid"));
    const std::string res = LOOKUP + "Result.";
    auto &acs = d.acs;
    acs.set_script(1, {"SetParameterValues " + LOOKUP + "NumberOfRepetitions:unsignedInt=11",
                       "SetParameterValues " + LOOKUP + "HostName=printer.lab.test " + LOOKUP +
                           "DNSServer=127.0.0.1 " + LOOKUP + "Timeout:unsignedInt=3000 " + LOOKUP +
                           "DiagnosticsState=Requested"});
    // A name the server does not know, twice; then a server that is not there.
    acs.set_script(2, {gpv(LOOKUP), "SetParameterValues " + LOOKUP + "HostName=nothing.lab.test " +
                                        LOOKUP + "NumberOfRepetitions:unsignedInt=2 " + LOOKUP +
                                        "DiagnosticsState=Requested"});
    acs.set_script(3, {gpv(LOOKUP), "SetParameterValues " + LOOKUP + "DNSServer=127.0.0.2 " +
                                        LOOKUP + "NumberOfRepetitions:unsignedInt=1 " + LOOKUP +
                                        "DiagnosticsState=Requested"});
    acs.set_script(4, {gpv(LOOKUP)});
    // dnsmasq answers once it has bound its port.
    ASSERT_TRUE(eventually([&] { return file_exists(d.world.dir.path() + "dnsmasq.pid"); }, 10s));
    ASSERT_TRUE(d.start());
    auto s = d.wait(4);
    ASSERT_GE(s.size(), 4u);
    EXPECT_EQ(s[0].rpcs.at(0).fault_code, 9003) << summary(s);
    for (int i = 1; i < 4; i++)
        EXPECT_TRUE(s[i].has_event("8 DIAGNOSTICS COMPLETE")) << summary(s);

    const auto &found = s[1].rpcs.at(0);
    EXPECT_EQ(value_of(found, LOOKUP + "DiagnosticsState"), "Complete") << found.envelope;
    // The number of repetitions was not set in the accepted request, so this also pins the default
    // of a single lookup.
    EXPECT_EQ(number_of(found, LOOKUP + "SuccessCount"), 1);
    EXPECT_EQ(number_of(found, LOOKUP + "ResultNumberOfEntries"), 1);
    EXPECT_EQ(instances(found, res), (std::vector<int>{1}));
    EXPECT_EQ(value_of(found, res + "1.Status"), "Success");
    EXPECT_EQ(value_of(found, res + "1.IPAddresses"), "192.0.2.77");
    EXPECT_EQ(value_of(found, res + "1.HostNameReturned"), "printer.lab.test");
    EXPECT_EQ(value_of(found, res + "1.DNSServerIP"), "127.0.0.1");
    // dnsmasq answers for a name it is given with authority.
    EXPECT_EQ(value_of(found, res + "1.AnswerType"), "Authoritative");
    EXPECT_GE(number_of(found, res + "1.ResponseTime"), 1);

    const auto &unknown = s[2].rpcs.at(0);
    // No repetition resolved the name, so the overall state is Error_Other; the actual cause
    // stands in each Result row, one for each of the two repetitions.
    EXPECT_EQ(value_of(unknown, LOOKUP + "DiagnosticsState"), "Error_Other") << unknown.envelope;
    EXPECT_EQ(number_of(unknown, LOOKUP + "SuccessCount"), 0);
    EXPECT_EQ(instances(unknown, res), (std::vector<int>{1, 2}));
    for (const char *i : {"1.", "2."}) {
        EXPECT_EQ(value_of(unknown, res + i + "Status"), "Error_HostNameNotResolved");
        EXPECT_EQ(value_of(unknown, res + i + "AnswerType"), "None");
        EXPECT_EQ(value_of(unknown, res + i + "IPAddresses"), "");
    }

    const auto &absent = s[3].rpcs.at(0);
    // One row again: the two rows of the previous lookup must have been replaced, not added to.
    EXPECT_EQ(instances(absent, res), (std::vector<int>{1}));
    EXPECT_EQ(value_of(absent, res + "1.Status"), "Error_DNSServerNotAvailable") << absent.envelope;
    EXPECT_EQ(value_of(absent, res + "1.DNSServerIP"), "127.0.0.2");
    EXPECT_EQ(number_of(absent, res + "1.ResponseTime"), 0);
}

// A datagram to port of addr from inside namespace ns, and the answer that
// comes back within a few seconds ("" when none did).
std::string udp_exchange(const std::string &ns, const std::string &addr, int port,
                         const std::string &payload)
{
    std::string answer;
    in_netns(ns, [&] {
        int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in to = {};
        to.sin_family = AF_INET;
        to.sin_port = htons(uint16_t(port));
        inet_pton(AF_INET, addr.c_str(), &to.sin_addr);
        sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr *>(&to),
               sizeof(to));
        pollfd p = {fd, POLLIN, 0};
        // When no answer comes the call takes the full three seconds. An empty datagram would also
        // be returned as "".
        if (poll(&p, 1, 3000) == 1) {
            char buf[2048];
            ssize_t n = recv(fd, buf, sizeof(buf), 0);
            if (n > 0)
                answer.assign(buf, size_t(n));
        }
        close(fd);
    });
    return answer;
}

// Reads four bytes, most significant first, so 00 00 00 07 gives 7. The casts go through uint8_t
// because a plain char may be negative and would spread its sign into the higher bytes. The string
// must hold at least at + 4 bytes.
uint32_t be32_at(const std::string &s, size_t at)
{
    return uint32_t(uint8_t(s[at])) << 24 | uint32_t(uint8_t(s[at + 1])) << 16 |
           uint32_t(uint8_t(s[at + 2])) << 8 | uint8_t(s[at + 3]);
}

TEST(Diagnostics, UdpEchoAnswersTheAllowedSourceOnlyAndCountsIt)
{
    DiagWorld d;
    std::string why = d.build(false);
    if (!why.empty())
        GTEST_SKIP() << why;
    const std::string U = "InternetGatewayDevice.UDPEchoConfig.";
    int port = pick_listen_port();
    // The port 0 is refused in its own call; the second call sets source, port and both flags
    // together, so the service is enabled with its source filter already given.
    d.acs.set_script(1, {"SetParameterValues " + U + "UDPPort:unsignedInt=0",
                         "SetParameterValues " + U + "SourceIPAddress=192.0.2.2 " + U +
                             "UDPPort:unsignedInt=" + std::to_string(port) + " " + U +
                             "EchoPlusEnabled:boolean=1 " + U + "Enable:boolean=1"});
    d.acs.set_script(2, {gpv(U)});
    ASSERT_TRUE(d.start());
    // The datagrams must wait for the end of session 1, which configures the service.
    auto s = d.wait(1);
    ASSERT_GE(s.size(), 1u);
    ASSERT_EQ(s[0].rpcs.size(), 2u);
    EXPECT_EQ(s[0].rpcs[0].fault_code, 9003) << summary(s);
    EXPECT_EQ(s[0].rpcs[1].response_method, "SetParameterValuesResponse") << summary(s);

    // From r2, not the allowed source: no answer (and, below, not counted).
    EXPECT_EQ(udp_exchange(d.lab.ns("r2"), "192.0.2.1", port, std::string(24, 's')), "");
    // From r1: the datagram comes back with EchoPlus filled in.
    std::string probe(24, '\0');
    // Fields are in network byte order, so setting the fourth byte to 7 makes the first 32-bit
    // field 7.
    probe[3] = 7; // TestGenSN
    // Five 32-bit fields fill bytes 0 to 19; the text behind them is payload that must come back
    // unchanged.
    probe.replace(20, 4, "tail");
    std::string echo = udp_exchange(d.lab.ns("r1"), "192.0.2.1", port, probe);
    ASSERT_EQ(echo.size(), probe.size());
    // The stamps at offsets 8 and 12 are compared further down by their unsigned difference, which
    // holds across a wrap: received at 4294967290 and replied at 10 gives 16.
    EXPECT_EQ(be32_at(echo, 0), 7u);  // TestGenSN as sent
    EXPECT_EQ(be32_at(echo, 4), 1u);  // TestRespSN: the first answer
    EXPECT_EQ(be32_at(echo, 16), 0u); // TestRespReplyFailureCount
    // Received, then replied: the reply stamp is not before the receive one.
    EXPECT_LT(uint32_t(be32_at(echo, 12) - be32_at(echo, 8)), 1000000u);
    EXPECT_EQ(echo.substr(20), "tail");

    // Answering datagrams opens no session by itself, so a connection request is needed to have
    // the counters read.
    ASSERT_EQ(d.connection_request(), 200);
    s = d.wait(2);
    ASSERT_GE(s.size(), 2u);
    const auto &r = s[1].rpcs.at(0);
    // Two datagrams of 24 bytes were sent but one is counted, which shows that the one from r2 was
    // left out of the statistics too.
    EXPECT_EQ(number_of(r, U + "PacketsReceived"), 1) << r.envelope;
    EXPECT_EQ(number_of(r, U + "PacketsResponded"), 1);
    EXPECT_EQ(number_of(r, U + "BytesReceived"), 24);
    EXPECT_EQ(number_of(r, U + "BytesResponded"), 24);
    EXPECT_EQ(value_of(r, U + "Enable"), "1");
    std::string first = value_of(r, U + "TimeFirstPacketReceived");
    // The form YYYY-MM-DDThh:mm:ss.ffffffZ has 27 characters.
    EXPECT_EQ(first.size(), 27u) << first;
    EXPECT_EQ(first.back(), 'Z') << first;
    // Only one datagram was accepted, so the first and the last are the same one.
    EXPECT_EQ(first, value_of(r, U + "TimeLastPacketReceived"));
}

// Upload and download are requested in one call and read back in one later session. Agent, ACS and
// file server all run in the test's own network, so neither root nor a lab is needed.
TEST(Diagnostics, Tr143UploadPutsTheFileAndDownloadCountsTheFileItself)
{
    acs_sim::acs acs;
    acs_sim::options o;
    ASSERT_GT(acs.start(o), 0) << acs.last_error();
    AgentWorld world;
    world.point_at(acs.url());
    world.periodic(0, 3600);
    FileServer files(world.dir);
    ASSERT_TRUE(files.up()) << files.error_log();
    // An odd length that no block size or rounding would give by chance, so a matching byte count
    // means the file itself was counted.
    files.put("pub/test.bin", std::string(12345, 'x'));
    const std::string UL = "InternetGatewayDevice.UploadDiagnostics.",
                      DL = "InternetGatewayDevice.DownloadDiagnostics.";
    acs.set_script(
        1, {"SetParameterValues " + UL + "UploadURL=" + files.url("dav/up.bin") + " " + UL +
            "TestFileLength:unsignedInt=20000 " + UL + "DiagnosticsState=Requested " + DL +
            "DownloadURL=" + files.url("pub/test.bin") + " " + DL + "DiagnosticsState=Requested"});
    acs.set_script(2, {gpv(UL), gpv(DL)});
    world.start();
    ASSERT_TRUE(acs.wait_sessions(2, 60s, true)) << summary(acs.sessions()) << world.log();
    auto s = acs.sessions();
    EXPECT_TRUE(s[1].has_event("8 DIAGNOSTICS COMPLETE")) << summary(s);
    // Upload first, then download, as in the script of session 2.
    const auto &ul = s[1].rpcs.at(0), &dl = s[1].rpcs.at(1);

    EXPECT_EQ(value_of(ul, UL + "DiagnosticsState"), "Completed") << ul.envelope;
    // lighttpd writes its access log a moment after the request.
    EXPECT_TRUE(eventually(
        [&] {
            return files.access_log().find("\"PUT /dav/up.bin HTTP/1.1\" 201") != std::string::npos;
        },
        10s))
        << "access log:\n"
        << files.access_log();
    EXPECT_EQ(read_file(world.dir.path() + "www/dav/up.bin").size(), 20000u);
    // The total also covers what HTTP adds around the body, so it has to exceed the 20000 bytes of
    // the file. The download below follows the same rule, with TestBytesReceived as the exact
    // length.
    EXPECT_GT(number_of(ul, UL + "TotalBytesSent"), 20000);

    EXPECT_EQ(value_of(dl, DL + "DiagnosticsState"), "Completed") << dl.envelope;
    EXPECT_EQ(number_of(dl, DL + "TestBytesReceived"), 12345);
    EXPECT_GT(number_of(dl, DL + "TotalBytesReceived"), 12345);

    // Every time in UTC to the microsecond, saying so with "Z", in order.
    for (const auto *r : {&ul, &dl}) {
        // The address of the record tells which of the two prefixes belongs to it.
        const std::string &obj = r == &ul ? UL : DL;
        // Starts empty, and "" sorts before any text, so the first time passes the order check.
        std::string prev;
        for (const char *t :
             {"TCPOpenRequestTime", "TCPOpenResponseTime", "ROMTime", "BOMTime", "EOMTime"}) {
            std::string v = value_of(*r, obj + t);
            EXPECT_EQ(v.size(), 27u) << obj << t << " " << v;
            EXPECT_EQ(v.back(), 'Z') << obj << t << " " << v;
            // A year of 0001 is how TR-069 data models write an unknown time, so each stamp must
            // have been really filled in.
            EXPECT_EQ(v.rfind("0001-", 0), std::string::npos) << obj << t << " " << v;
            // All stamps have the same fixed width and zone, so comparing them as text compares
            // them as times. Equal neighbours are allowed.
            EXPECT_LE(prev, v) << obj << t;
            prev = v;
        }
    }
}

} // namespace
