// The real agent against the habits of ACSs as they are deployed: a Digest
// nonce good for one connection, a cookie without attributes, chunked and
// split bodies, SOAP faults with status 500, dateTimes with milliseconds,
// and a proxy that closes the connection after every answer. Each session
// must complete at its first attempt (the challenge answered at once, no
// retry, RetryCount 0), after a fresh start and after a reboot.
#include "agent_fixture.h"
#include "session_helpers.h"

#include <acs_sim.h>

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace
{

const std::string MS = "InternetGatewayDevice.ManagementServer.";

std::string summary(const std::vector<acs_sim::session_record> &s)
{
    std::string out;
    for (auto &r : s) {
        out += "session " + std::to_string(r.number) + " (" + r.end_reason + "):";
        for (auto &x : r.exchanges)
            out += " [c" + std::to_string(x.connection) + " " +
                   (x.cpe_method.empty() ? "empty" : x.cpe_method) + " -> " +
                   (x.answered ? x.response.start_line.substr(9, 3) : "none") + "]";
        out += "\n";
    }
    return out;
}

// The completed sessions, in order.
std::vector<acs_sim::session_record> completed(const acs_sim::acs &acs)
{
    std::vector<acs_sim::session_record> out;
    for (auto &s : acs.sessions())
        if (s.completed)
            out.push_back(s);
    return out;
}

// Every request of a session went out within a few seconds of the first:
// no retry ladder (whose first wait is at least 5 seconds) was climbed.
double span_s(const std::vector<acs_sim::session_record> &all, int first, int last)
{
    double from = 1e9, to = 0;
    for (auto &s : all)
        if (s.number >= first && s.number <= last)
            for (auto &x : s.exchanges) {
                from = std::min(from, x.request.at_s);
                to = std::max(to, x.request.at_s);
            }
    return to - from;
}

struct Habit {
    const char *label;
    acs_sim::options (*opt)();
};

void PrintTo(const Habit &h, std::ostream *os)
{
    *os << h.label;
}

acs_sim::options digest(acs_sim::options o)
{
    o.auth = acs_sim::auth_mode::digest;
    o.user = "cpe-user";
    o.password = "s3cret-pass";
    return o;
}

const Habit HABITS[] = {
    // GenieACS in its default settings: connection-bound nonce, bare
    // "session" cookie, chunked bodies, faults with 500, milliseconds.
    // (Its inform provision, which sets a periodic inform, has tests of its
    // own: here the periodic inform stays off.)
    {"GenieacsLike",
     [] {
         acs_sim::options o = digest(acs_sim::genieacs_like());
         o.inform_provision = false;
         return o;
     }},
    // A commercial ACS behind a proxy that closes after every answer and
    // delivers the answers in small pieces.
    {"ProxyClosingEachAnswer",
     [] {
         acs_sim::options o = digest({});
         o.set_cookie = true;
         o.close_each = true;
         o.split_bytes = 97;
         return o;
     }},
    // A server that sends "100 Continue" on its own before every answer.
    {"InterimContinueBeforeEachAnswer",
     [] {
         acs_sim::options o = digest({});
         o.interim_continue = true;
         o.set_cookie = true;
         return o;
     }},
    // Bodies in many small writes on a kept connection, a bare cookie.
    // (Basic credentials go over https only: see tls_test.)
    {"SplitBodiesBareCookie",
     [] {
         acs_sim::options o = digest({});
         o.split_bytes = 61;
         o.set_cookie = true;
         o.bare_cookie = true;
         return o;
     }},
};

struct AcsHabit : ::testing::TestWithParam<Habit> {
};

TEST_P(AcsHabit, WholeSessionsAtTheFirstAttemptAfterStartAndAfterReboot)
{
    acs_sim::options opt = GetParam().opt();
    acs_sim::acs acs;
    // Session A (first start): the device's unknown time goes out as
    // TR-069's, a dateTime with a zone reads back as the same instant, the
    // Inform of session B draws a fault 8005 (a Fault with status 500 for
    // GenieACS), then a reboot.
    const std::string set_time =
        "<cwmp:SetParameterValues><ParameterList "
        "SOAP-ENC:arrayType=\"cwmp:ParameterValueStruct[1]\">"
        "<ParameterValueStruct><Name>" +
        MS + "PeriodicInformTime</Name><Value xsi:type=\"xsd:dateTime\">" +
        (opt.ms_datetimes ? "2026-12-16T10:00:00" : "2026-12-16T11:00:00+01:00") +
        "</Value></ParameterValueStruct></ParameterList><ParameterKey>k1</ParameterKey>"
        "</cwmp:SetParameterValues>";
    // The test ACS opens a session record for every Inform on a new
    // connection: with a proxy closing after each answer, the refused
    // first Inform has a record of its own.
    int first_no = opt.close_each ? 2 : 1;
    int reboot_no = opt.close_each ? 4 : 2;
    acs.set_script(0, {});
    acs.set_script(first_no, {"GetParameterValues " + MS + "PeriodicInformTime", set_time,
                              "GetParameterValues " + MS + "PeriodicInformTime", "Reboot rk"});
    acs.add_cpe_fault({reboot_no, "Inform", 8005, "Retry request", 1});
    ASSERT_GT(acs.start(opt), 0) << acs.last_error();
    AgentWorld world;
    world.point_at(acs.url(), opt.user, opt.password);
    world.periodic(0, 3600);
    world.start();

    ASSERT_TRUE(eventually([&] { return completed(acs).size() >= 2; }, 45s))
        << summary(acs.sessions()) << world.log();
    auto all = acs.sessions();
    auto done = completed(acs);
    const auto &first = done[0];
    const auto &second = done[1];
    SCOPED_TRACE(summary(all));

    // First start: authenticated at the first attempt.
    EXPECT_TRUE(first.authenticated);
    EXPECT_EQ(first.retry_count, 0);
    EXPECT_TRUE(first.has_event("1 BOOT"));
    EXPECT_LT(span_s(all, 1, first.number), 4.5) << "no retry wait";
    ASSERT_EQ(first.rpcs.size(), 4u);
    ASSERT_EQ(first.rpcs[0].values.size(), 1u);
    EXPECT_EQ(first.rpcs[0].values[0].value, "0001-01-01T00:00:00Z") << "TR-069's unknown time";
    EXPECT_EQ(first.rpcs[1].response_method, "SetParameterValuesResponse")
        << first.rpcs[1].envelope;
    ASSERT_EQ(first.rpcs[2].values.size(), 1u);
    // Read back as the same instant written as set: milliseconds and "Z"
    // kept, another zone's time in UTC.
    EXPECT_EQ(first.rpcs[2].values[0].value,
              opt.ms_datetimes ? "2026-12-16T10:00:00.000Z" : "2026-12-16T10:00:00Z");
    EXPECT_EQ(first.rpcs[3].response_method, "RebootResponse");
    // Host carries the port, the session cookie comes back.
    std::string host = "127.0.0.1:" + std::to_string(acs.port());
    for (auto &x : first.exchanges)
        EXPECT_EQ(header_or_empty(x.request, "Host"), host);
    if (opt.set_cookie) {
        ASSERT_FALSE(first.cookie.empty());
        int with_cookie = 0;
        for (auto &x : first.exchanges)
            with_cookie +=
                header_or_empty(x.request, "Cookie").find(first.cookie) != std::string::npos;
        EXPECT_GE(with_cookie, 5) << "every request after the InformResponse";
    }

    // After the reboot: the agent forgot the challenge, answers the new one
    // at once, and the 8005 fault makes it send the Inform again.
    EXPECT_TRUE(second.has_event("M Reboot"));
    EXPECT_TRUE(second.authenticated);
    EXPECT_EQ(second.retry_count, 1) << "the Inform sent again after fault 8005";
    int informs = 0;
    bool fault_seen = false;
    for (auto &s : all)
        if (s.number > first.number && s.number <= second.number)
            for (auto &x : s.exchanges) {
                informs += x.cpe_method == "Inform";
                fault_seen = fault_seen || x.acs_method == "Fault 8005";
                if (x.acs_method == "Fault 8005" && opt.faults_with_500) {
                    EXPECT_EQ(x.response.start_line.substr(9, 3), "500");
                }
            }
    EXPECT_TRUE(fault_seen);
    EXPECT_GE(informs, 2);
    EXPECT_LT(span_s(all, first.number + 1, second.number), 4.5) << "no retry wait";
    EXPECT_EQ(world.log().find("NEED AUTH"), std::string::npos);
    EXPECT_EQ(world.log().find(opt.password), std::string::npos);
    for (auto &s : all)
        EXPECT_EQ(s.resets, 0) << "session " << s.number << " ended with a reset";
    EXPECT_TRUE(world.alive());
}

INSTANTIATE_TEST_SUITE_P(Habits, AcsHabit, ::testing::ValuesIn(HABITS),
                         [](const auto &info) { return std::string(info.param.label); });

// Credentials the ACS refuses: the answer to the challenge is refused
// again, and the session ends with the retry of the back-off ladder.
TEST(AcsInterop, RefusedAnswerToAChallengeEndsTheSessionWithARetry)
{
    acs_sim::options opt = digest(acs_sim::genieacs_like());
    acs_sim::acs acs;
    ASSERT_GT(acs.start(opt), 0) << acs.last_error();
    AgentWorld world;
    world.point_at(acs.url(), opt.user, "wrong-pass");
    world.periodic(0, 3600);
    world.start();
    ASSERT_TRUE(eventually([&] { return world.log().find("NEED AUTH") != std::string::npos; }, 20s))
        << summary(acs.sessions()) << world.log();
    ASSERT_TRUE(
        eventually([&] { return world.log().find("Retry 1 in") != std::string::npos; }, 10s))
        << world.log();
    auto s = acs.sessions();
    ASSERT_GE(s.size(), 1u);
    EXPECT_EQ(s[0].auth_failures, 1) << "the one answer, refused";
    ASSERT_EQ(s[0].exchanges.size(), 2u) << summary(s);
    EXPECT_EQ(s[0].exchanges[0].request.find("Authorization"), nullptr);
    EXPECT_NE(s[0].exchanges[1].request.find("Authorization"), nullptr);
    EXPECT_FALSE(s[0].completed);
}

// An ACS whose 204 that ends the session comes only after a while: the
// agent reads that answer before it closes, so the ACS never sees a reset.
TEST(AcsInterop, LastAnswerIsReadBeforeTheConnectionCloses)
{
    acs_sim::options opt;
    opt.late_answer_ms = 1500;
    acs_sim::acs acs;
    ASSERT_GT(acs.start(opt), 0) << acs.last_error();
    AgentWorld world;
    world.point_at(acs.url());
    world.periodic(0, 3600);
    world.start();
    ASSERT_TRUE(acs.wait_sessions(1, 30s, true)) << world.log();
    // The late answer goes out, the agent ends the connection, and the
    // ACS's read of it tells a close from a reset.
    ASSERT_TRUE(
        eventually([&] { return world.log().find("comm stop") != std::string::npos; }, 10s));
    std::this_thread::sleep_for(500ms);
    auto s = acs.sessions();
    EXPECT_EQ(s[0].resets, 0) << summary(s);
}

} // namespace
