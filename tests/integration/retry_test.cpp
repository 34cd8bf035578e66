// The real agent against an ACS that cannot be reached or misbehaves: failed
// connections and lost sessions are retried with a randomised, doubling wait
// and a limited number of attempts; malformed answers end the session without
// a retry. In every case the agent lives on and its next session succeeds.
#include "agent_fixture.h"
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
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a));
    socklen_t len = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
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
    bool retried; // a retry follows (lost connection) or not (bad answer)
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
                      FaultCase{"Garbage", misbehaviour::garbage, 1, false},
                      FaultCase{"Redirect", misbehaviour::redirect, 1, false},
                      FaultCase{"Oversized", misbehaviour::oversized, 1, false},
                      FaultCase{"OversizedMidSession", misbehaviour::oversized, 2, false}),
    [](const auto &info) { return std::string(info.param.label); });

// Every attempt fails: the waits double, at most three retries follow the
// first attempt, then only a new event (here the periodic timer) brings the
// next session, which starts counting afresh.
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

TEST_P(RetryLadder, WaitsDoubleAndStopAfterTheLimit)
{
    const bool wrong_password = GetParam().wrong_password;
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
    auto acs_started = std::chrono::steady_clock::now();
    AgentWorld world;
    world.point_at(acs.url(), "cpe", "wrong-one");
    // Four attempts take at most 3 * 2 s of teardown and 10 + 20 + 40 s of
    // waiting; the periodic session comes well after that.
    int periodic_at = 0;
    int iv = interval_for_first_periodic(90, &periodic_at);
    ASSERT_GT(iv, 0);
    world.periodic(1, iv);
    auto agent_started = std::chrono::steady_clock::now();
    world.start();

    ASSERT_TRUE(acs.wait_sessions(5, std::chrono::seconds(periodic_at + 20))) << world.log();
    auto s = acs.sessions();
    double agent_at = std::chrono::duration<double>(agent_started - acs_started).count();
    ASSERT_GE(s.size(), 5u);
    for (int i = 0; i < 4; i++) {
        SCOPED_TRACE("attempt " + std::to_string(i + 1));
        EXPECT_FALSE(s[i].completed);
        EXPECT_EQ(sent_retry_count(s[i]), i);
        // The first attempt meets the challenge; every later one answers it wrongly.
        if (wrong_password && i > 0) {
            EXPECT_GE(s[i].auth_failures, 1);
            EXPECT_NE(s[i].exchanges[0].request.find("Authorization"), nullptr);
        }
    }
    const double low[] = {5, 10, 20};
    const double high[] = {10, 20, 40};
    for (int n = 0; n < 3; n++) {
        double gap = session_start(s[n + 1]) - session_last_request(s[n]);
        printf("retry %d started %.2f s after the failure\n", n + 1, gap);
        EXPECT_GE(gap, low[n] - SLACK_S) << "retry " << n + 1;
        EXPECT_LE(gap, high[n] + TEARDOWN_S + SLACK_S) << "retry " << n + 1;
    }
    // After the fourth failure nothing happens until the periodic event.
    const auto &fifth = s[4];
    EXPECT_TRUE(sent_event(fifth, "2 PERIODIC"));
    EXPECT_EQ(sent_retry_count(fifth), 0);
    EXPECT_GE(session_start(fifth) - agent_at, periodic_at - 1.5);
    EXPECT_NE(world.log().find("Retry limit reached"), std::string::npos);
    if (!wrong_password) {
        ASSERT_TRUE(acs.wait_sessions(1, 10s, true));
        EXPECT_TRUE(acs.sessions()[4].completed);
        // Events of the failed attempts were kept for this session.
        EXPECT_TRUE(sent_event(fifth, "1 BOOT"));
    }
    EXPECT_TRUE(world.alive());
}

INSTANTIATE_TEST_SUITE_P(Attempts, RetryLadder,
                         ::testing::Values(LadderCase{"ClosedConnection", false},
                                           LadderCase{"WrongPassword", true}),
                         [](const auto &info) { return std::string(info.param.label); });

} // namespace
