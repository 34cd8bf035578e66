// The real agent against an ACS that demands HTTP authentication or sets
// session cookies: a challenge is answered at once within the session;
// cookies live for exactly one session.
#include "agent_fixture.h"
#include "session_helpers.h"

#include <acs_sim.h>

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace
{

// Scheduling slack on a loaded machine.
constexpr double SLACK_S = 0.7;

struct AuthCase {
    const char *label;
    acs_sim::auth_mode mode;
    const char *scheme; // beginning of the Authorization value
};

// Test names and messages show the case's label.
void PrintTo(const AuthCase &c, std::ostream *os)
{
    *os << c.label;
}

struct ChallengedSession : ::testing::TestWithParam<AuthCase> {
};

TEST_P(ChallengedSession, ChallengeIsAnsweredAtOnceOnTheSameConnection)
{
    acs_sim::options opt;
    opt.auth = GetParam().mode;
    opt.user = "cpe-user";
    opt.password = "s3cret-pass";
    acs_sim::acs acs;
    ASSERT_GT(acs.start(opt), 0) << acs.last_error();
    AgentWorld world;
    world.point_at(acs.url(), opt.user, opt.password);
    world.periodic(0, 3600);
    world.start();

    ASSERT_TRUE(acs.wait_sessions(1, 30s, true)) << world.log();
    auto s = acs.sessions();
    ASSERT_EQ(s.size(), 1u) << "no second attempt";
    const auto &r = s[0];
    ASSERT_TRUE(r.completed) << r.end_reason;
    EXPECT_TRUE(r.authenticated);
    EXPECT_EQ(r.retry_count, 0);
    EXPECT_EQ(r.connections, 1);
    EXPECT_TRUE(r.has_event("1 BOOT"));
    ASSERT_GE(r.exchanges.size(), 2u);
    EXPECT_EQ(r.exchanges[0].response.start_line.substr(9, 3), "401");
    EXPECT_EQ(r.exchanges[0].request.find("Authorization"), nullptr);
    // The same Inform again, now with credentials.
    EXPECT_EQ(r.exchanges[1].request.body, r.exchanges[0].request.body);
    std::string auth = header_or_empty(r.exchanges[1].request, "Authorization");
    EXPECT_EQ(auth.rfind(GetParam().scheme, 0), 0u) << auth;
    if (GetParam().mode == acs_sim::auth_mode::digest) {
        EXPECT_NE(auth.find("nc=00000001"), std::string::npos) << auth;
        EXPECT_NE(auth.find("username=\"cpe-user\""), std::string::npos) << auth;
    }
    EXPECT_LT(session_last_request(r) - session_start(r), 5.0 - SLACK_S) << "no retry wait";
    // The password never reaches the log.
    EXPECT_EQ(world.log().find(opt.password), std::string::npos);
    EXPECT_TRUE(world.alive());
}

INSTANTIATE_TEST_SUITE_P(Schemes, ChallengedSession,
                         ::testing::Values(AuthCase{"Digest", acs_sim::auth_mode::digest,
                                                    "Digest "}),
                         [](const auto &info) { return std::string(info.param.label); });

// Anyone on the path to a plain-HTTP ACS can answer with a Basic
// challenge: the password never goes out in the clear. The request goes once
// more without credentials, the second refusal ends the session with the
// usual retry, and the next session starts without credentials too.
TEST(BasicOverPlainHttp, IsAnsweredWithoutCredentialsAndRetriedLater)
{
    acs_sim::options opt;
    opt.auth = acs_sim::auth_mode::basic;
    opt.user = "cpe-user";
    opt.password = "s3cret-pass";
    acs_sim::acs acs;
    ASSERT_GT(acs.start(opt), 0) << acs.last_error();
    AgentWorld world;
    world.point_at(acs.url(), opt.user, opt.password);
    world.periodic(0, 3600);
    world.start();

    ASSERT_TRUE(acs.wait_sessions(2, 40s)) << world.log();
    ASSERT_TRUE(eventually([&] { return acs.sessions()[1].exchanges.size() >= 1; }, 10s));
    auto s = acs.sessions();
    for (const auto &r : s) {
        SCOPED_TRACE("session " + std::to_string(r.number));
        EXPECT_FALSE(r.authenticated);
        EXPECT_FALSE(r.completed);
        for (const auto &x : r.exchanges) {
            EXPECT_EQ(x.request.find("Authorization"), nullptr) << x.request.raw_head;
            EXPECT_EQ(x.request.raw_head.find(opt.password), std::string::npos);
        }
    }
    ASSERT_GE(s[0].exchanges.size(), 2u) << "the Inform once more, without credentials";
    for (const auto &r : s)
        for (const auto &x : r.exchanges)
            EXPECT_EQ(x.response.start_line.substr(9, 3), "401");
    EXPECT_NE(s[1].exchanges[0].request.body.find("1 BOOT"), std::string::npos)
        << "the events wait for the retry";
    std::string log = world.log();
    EXPECT_NE(log.find("Basic challenge over plain HTTP: no credentials sent"), std::string::npos)
        << log;
    EXPECT_NE(log.find("Retry 1 in "), std::string::npos) << log;
    EXPECT_EQ(log.find(opt.password), std::string::npos);
    EXPECT_TRUE(world.alive());
}

TEST(SessionCookies, ComeBackOnEveryLaterRequestOfTheirSessionOnly)
{
    acs_sim::options opt;
    opt.set_cookie = true;
    opt.extra_cookie_headers = {"Set-Cookie2: lang=en; Version=1; Path=/"};
    acs_sim::acs acs;
    acs.set_script(0, {"<cwmp:GetRPCMethods/>"});
    ASSERT_GT(acs.start(opt), 0) << acs.last_error();
    AgentWorld world;
    world.point_at(acs.url());
    world.periodic(1, 3);
    world.start();

    ASSERT_TRUE(acs.wait_sessions(2, 30s, true)) << world.log();
    auto s = acs.sessions();
    std::string previous_cookie;
    for (size_t i = 0; i < 2; i++) {
        const auto &r = s[i];
        SCOPED_TRACE("session " + std::to_string(r.number));
        ASSERT_TRUE(r.completed) << r.end_reason;
        ASSERT_FALSE(r.cookie.empty());
        ASSERT_GE(r.exchanges.size(), 4u) << "Inform, empty POST, RPC answer, final empty POST";
        // The first request of a session carries nothing from the last one.
        EXPECT_EQ(r.exchanges[0].request.find("Cookie"), nullptr)
            << r.exchanges[0].request.raw_head;
        for (size_t k = 1; k < r.exchanges.size(); k++) {
            // The final empty POST has a fixed form without cookie lines;
            // every SOAP POST carries the session's cookies.
            if (r.exchanges[k].request.find("SOAPAction") == nullptr)
                continue;
            std::string c = header_or_empty(r.exchanges[k].request, "Cookie");
            EXPECT_NE(c.find(r.cookie), std::string::npos) << "request " << k << ": " << c;
            EXPECT_NE(c.find("lang=en"), std::string::npos) << "request " << k << ": " << c;
            if (!previous_cookie.empty()) {
                EXPECT_EQ(c.find(previous_cookie), std::string::npos) << c;
            }
        }
        previous_cookie = r.cookie;
    }
    EXPECT_NE(s[0].cookie, s[1].cookie);
}

} // namespace
