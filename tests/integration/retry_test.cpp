// The real agent against an ACS that cannot be reached or misbehaves: every
// failed session (lost connection, refused credentials, an answer the
// session cannot go on from) is retried with TR-069's randomised, growing
// wait for as long as it takes, keeping the events it has to report. In
// every case the agent lives on and its next session succeeds.
#include "agent_fixture.h"
#include "listen_port.h"
#include "session_helpers.h"

#include <acs_sim.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

using namespace std::chrono_literals;
using acs_sim::misbehaviour;

namespace
{

// A lost session is torn down (two one-second sleeps) before the retry wait
// starts; a refused connect is not. Plus a little scheduling slack.
constexpr double TEARDOWN_S = 2.0;
constexpr double SLACK_S = 0.7;

// A free loopback port: bound, then released for the ACS to take later.
uint16_t free_port()
{
    return pick_listen_port();
}

TEST(RetryConnect, UnreachableAcsIsRetriedFiveToTenSecondsLater)
{
    uint16_t port = free_port();
    ASSERT_NE(port, 0);
    AgentWorld world;
    world.point_at("http://127.0.0.1:" + std::to_string(port) + "/acs");
    world.periodic(0, 3600);
    auto agent_started = std::chrono::steady_clock::now();
    world.start();
    // The first attempt finds nothing listening.
    ASSERT_TRUE(eventually([&] { return world.log().find("Retry 1 in") != std::string::npos; }, 5s))
        << world.log();
    acs_sim::acs acs;
    acs_sim::options opt;
    opt.port = port;
    ASSERT_EQ(acs.start(opt), port) << acs.last_error();
    auto acs_started = std::chrono::steady_clock::now();

    ASSERT_TRUE(acs.wait_sessions(1, 20s, true)) << world.log();
    auto s = acs.sessions();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].retry_count, 1);
    EXPECT_TRUE(s[0].has_event("0 BOOTSTRAP"));
    EXPECT_TRUE(s[0].has_event("1 BOOT"));
    // The refused connect happens within moments of the start.
    double offset = std::chrono::duration<double>(acs_started - agent_started).count();
    double since_start = offset + session_start(s[0]);
    EXPECT_GE(since_start, 5.0);
    EXPECT_LE(since_start, 10.0 + 1.5 + SLACK_S);
    EXPECT_TRUE(world.alive());
}

// One misbehaving session, then the agent's next session.
struct FaultCase {
    const char *label;
    misbehaviour kind;
    int at_request;
    bool retried; // a retry follows (every failed session)
};

// Test names and messages show the case's label.
void PrintTo(const FaultCase &c, std::ostream *os)
{
    *os << c.label;
}

struct OneBadSession : ::testing::TestWithParam<FaultCase> {
};

TEST_P(OneBadSession, EndsAsItShouldAndTheNextSessionSucceeds)
{
    const FaultCase &c = GetParam();
    acs_sim::options opt;
    // Beyond the largest message the agent takes (its default ceiling,
    // 4 MiB, and the head's room): smaller ones are read whole.
    opt.oversize_bytes = 5u << 20;
    acs_sim::acs acs;
    acs.set_misbehaviour(1, c.kind, c.at_request);
    ASSERT_GT(acs.start(opt), 0) << acs.last_error();
    AgentWorld world;
    world.point_at(acs.url());
    // Without a retry only the periodic timer brings the next session.
    world.periodic(c.retried ? 0 : 1, c.retried ? 3600 : 4);
    world.start();

    ASSERT_TRUE(acs.wait_sessions(1, 40s, true)) << world.log();
    auto s = acs.sessions();
    ASSERT_GE(s.size(), 2u);
    const auto &bad = s[0];
    const auto &next = s[1];
    EXPECT_FALSE(bad.completed);
    EXPECT_EQ(bad.exchanges.size(), static_cast<size_t>(c.at_request));
    ASSERT_TRUE(next.completed) << next.end_reason;
    if (c.retried) {
        // The lost session counts one failed attempt.
        EXPECT_EQ(next.retry_count, 1);
        double gap = session_start(next) - session_last_request(bad);
        EXPECT_GE(gap, 5.0 - SLACK_S);
        EXPECT_LE(gap, 10.0 + TEARDOWN_S + SLACK_S);
    } else {
        EXPECT_EQ(next.retry_count, 0) << "no retry was scheduled";
        EXPECT_TRUE(next.has_event("2 PERIODIC"));
        EXPECT_EQ(world.log().find("Retry 1 in"), std::string::npos);
    }
    if (c.at_request == 1) {
        // The Inform was never acknowledged: its events are reported again.
        EXPECT_TRUE(next.has_event("0 BOOTSTRAP"));
        EXPECT_TRUE(next.has_event("1 BOOT"));
    } else {
        EXPECT_FALSE(next.has_event("1 BOOT"));
    }
    EXPECT_TRUE(world.alive());
}

INSTANTIATE_TEST_SUITE_P(
    Misbehaviour, OneBadSession,
    ::testing::Values(FaultCase{"CloseAtInform", misbehaviour::close_early, 1, true},
                      FaultCase{"CloseMidSession", misbehaviour::close_early, 2, true},
                      FaultCase{"Garbage", misbehaviour::garbage, 1, true},
                      FaultCase{"Unavailable503", misbehaviour::unavailable, 1, true},
                      FaultCase{"Unavailable503MidSession", misbehaviour::unavailable, 2, true},
                      FaultCase{"Oversized", misbehaviour::oversized, 1, true},
                      FaultCase{"OversizedMidSession", misbehaviour::oversized, 2, true}),
    [](const auto &info) { return std::string(info.param.label); });

// An ACS that fails four sessions in a row: the agent keeps trying with the
// TR-069 wait ranges of the minimum wait and multiplier the ACS set earlier
// (kept across the restart), counts each attempt in RetryCount and reports
// the boot events once a session gets through.
struct LadderCase {
    const char *label;
    bool wrong_password;
};

// Test names and messages show the case's label.
void PrintTo(const LadderCase &c, std::ostream *os)
{
    *os << c.label;
}

struct RetryLadder : ::testing::TestWithParam<LadderCase> {
};

TEST_P(RetryLadder, WaitsFollowTheTableAndTheAgentNeverGivesUp)
{
    const bool wrong_password = GetParam().wrong_password;
    const std::string MS = "InternetGatewayDevice.ManagementServer.";
    AgentWorld world;
    world.periodic(0, 3600);
    {
        // A first ACS sets a one-second minimum wait (multiplier 2.0).
        acs_sim::acs setter;
        setter.set_script(1, {"<cwmp:SetParameterValues><ParameterList "
                              "SOAP-ENC:arrayType=\"cwmp:ParameterValueStruct[2]\">"
                              "<ParameterValueStruct><Name>" +
                              MS +
                              "CWMPRetryMinimumWaitInterval</Name><Value "
                              "xsi:type=\"xsd:unsignedInt\">1</Value></ParameterValueStruct>"
                              "<ParameterValueStruct><Name>" +
                              MS +
                              "CWMPRetryIntervalMultiplier</Name><Value "
                              "xsi:type=\"xsd:unsignedInt\">2000</Value></ParameterValueStruct>"
                              "</ParameterList><ParameterKey>r</ParameterKey>"
                              "</cwmp:SetParameterValues>"});
        ASSERT_GT(setter.start(acs_sim::options{}), 0) << setter.last_error();
        world.point_at(setter.url());
        world.start();
        ASSERT_TRUE(setter.wait_sessions(1, 30s, true)) << world.log();
        auto s = setter.sessions();
        ASSERT_EQ(s[0].rpcs.size(), 1u);
        EXPECT_NE(s[0].rpcs[0].envelope.find("<Status>0</Status>"), std::string::npos)
            << s[0].rpcs[0].envelope;
        world.stop();
    }

    acs_sim::options opt;
    acs_sim::acs acs;
    if (wrong_password) {
        opt.auth = acs_sim::auth_mode::digest;
        opt.user = "cpe";
        opt.password = "right-one";
    } else {
        for (int i = 1; i <= 4; i++)
            acs.set_misbehaviour(i, misbehaviour::close_early, 1);
    }
    ASSERT_GT(acs.start(opt), 0) << acs.last_error();
    world.point_at(acs.url(), "cpe", "wrong-one");
    world.start();

    // Four failed attempts, then a fifth: with a minimum wait of 1 s the
    // waits are 1-2, 2-4, 4-8 and 8-16 s.
    ASSERT_TRUE(eventually([&] { return acs.sessions().size() >= 5; }, 90s)) << world.log();
    if (!wrong_password) {
        ASSERT_TRUE(acs.wait_sessions(1, 30s, true)) << world.log();
    }
    auto s = acs.sessions();
    ASSERT_GE(s.size(), 5u);
    for (int i = 0; i < 5; i++) {
        SCOPED_TRACE("attempt " + std::to_string(i + 1));
        EXPECT_EQ(sent_retry_count(s[i]), i);
        EXPECT_TRUE(sent_event(s[i], "1 BOOT")) << "the boot event is kept for every retry";
        if (i < 4) {
            EXPECT_FALSE(s[i].completed);
        }
        // The first attempt meets the challenge; every later one answers it wrongly.
        if (wrong_password && i > 0) {
            EXPECT_GE(s[i].auth_failures, 1);
            EXPECT_NE(s[i].exchanges[0].request.find("Authorization"), nullptr);
        }
    }
    const double low[] = {1, 2, 4, 8};
    const double high[] = {2, 4, 8, 16};
    for (int n = 0; n < 4; n++) {
        double gap = session_start(s[n + 1]) - session_last_request(s[n]);
        printf("retry %d started %.2f s after the failure\n", n + 1, gap);
        EXPECT_GE(gap, low[n] - SLACK_S) << "retry " << n + 1;
        EXPECT_LE(gap, high[n] + TEARDOWN_S + SLACK_S) << "retry " << n + 1;
    }
    if (!wrong_password) {
        EXPECT_TRUE(s[4].completed) << s[4].end_reason;
        EXPECT_TRUE(sent_event(s[4], "1 BOOT"));
    }
    EXPECT_EQ(world.log().find("Retry limit reached"), std::string::npos);
    EXPECT_TRUE(world.alive());
}

INSTANTIATE_TEST_SUITE_P(Attempts, RetryLadder,
                         ::testing::Values(LadderCase{"ClosedConnection", false},
                                           LadderCase{"WrongPassword", true}),
                         [](const auto &info) { return std::string(info.param.label); });

// A connection request during a long retry wait is answered at once and
// its session starts at once (TR-069: a connection request is acted on
// immediately), reporting the retry count and the boot events too.
TEST(RetryConnect, ConnectionRequestEndsALongRetryWait)
{
    acs_sim::options opt;
    acs_sim::acs acs;
    acs.set_misbehaviour(1, misbehaviour::close_early, 1);
    ASSERT_GT(acs.start(opt), 0) << acs.last_error();
    AgentWorld world;
    world.point_at(acs.url());
    world.periodic(0, 3600);
    // A minimum wait of 10 minutes: the first retry waits 600-1200 s.
    world.set_int(0x300024, 600);
    int port = free_port();
    world.set_int(0x300011, port);
    world.set_text(0x300012, "cr-user");
    world.set_text(0x300013, "cr-pass-word");
    world.start();
    ASSERT_TRUE(
        eventually([&] { return world.log().find("Retry 1 in") != std::string::npos; }, 30s))
        << world.log();
    int wait_s = 0;
    size_t at = world.log().find("Retry 1 in ");
    ASSERT_EQ(sscanf(world.log().c_str() + at, "Retry 1 in %d seconds", &wait_s), 1);
    EXPECT_GE(wait_s, 600);
    EXPECT_LE(wait_s, 1200);
    ASSERT_EQ(acs.sessions().size(), 1u);

    std::string url = "http://127.0.0.1:" + std::to_string(port) + "/0";
    std::string cmd = "curl -s -o /dev/null --max-time 30 -w '%{http_code}' --digest -u "
                      "cr-user:cr-pass-word '" +
                      url + "'";
    // Twice: the second request is what waited for the whole back-off.
    for (int round = 0; round < 2; round++) {
        auto sent = std::chrono::steady_clock::now();
        FILE *f = popen(cmd.c_str(), "r");
        ASSERT_NE(f, nullptr);
        char code[8] = {};
        size_t n = fread(code, 1, sizeof(code) - 1, f);
        pclose(f);
        double took =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count();
        EXPECT_EQ(std::string(code, n), "200") << "round " << round;
        EXPECT_LT(took, 1.0) << "round " << round << ": the answer waited";
    }
    ASSERT_TRUE(acs.wait_sessions(1, 20s, true)) << world.log();
    auto s = acs.sessions();
    ASSERT_GE(s.size(), 2u);
    EXPECT_TRUE(s[1].completed) << s[1].end_reason;
    EXPECT_TRUE(sent_event(s[1], "6 CONNECTION REQUEST"));
    EXPECT_TRUE(sent_event(s[1], "1 BOOT")) << "the events of the failed session are kept";
    EXPECT_EQ(sent_retry_count(s[1]), 1);
    double gap = session_start(s[1]) - session_last_request(s[0]);
    EXPECT_LT(gap, 60.0) << "the session waited for the back-off";
    EXPECT_TRUE(world.alive());
}

} // namespace
