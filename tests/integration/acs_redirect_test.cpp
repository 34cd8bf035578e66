// The real agent against an ACS that moves its session elsewhere (302,
// 307), that holds the CPE's own requests back (HoldRequests), that answers
// 503 or sends an interim 100 Continue first.
#include "agent_fixture.h"
#include "session_helpers.h"
#include "transfer_rpc.h"
#include "listen_port.h"

#include <acs_sim.h>

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace
{

std::string summary(const std::vector<acs_sim::session_record> &s)
{
    std::string out;
    for (auto &r : s) {
        out += "session " + std::to_string(r.number) + " (" + r.end_reason + "):";
        for (auto &x : r.exchanges)
            out += " [c" + std::to_string(x.connection) + " " +
                   (x.cpe_method.empty() ? "empty" : x.cpe_method) + " -> " +
                   (x.answered ? x.response.start_line.substr(9, 3) + " " + x.acs_method : "none") +
                   "]";
        out += "\n";
    }
    return out;
}

std::string target_of(const acs_sim::http_message &m)
{
    size_t a = m.start_line.find(' ');
    size_t b = m.start_line.find(' ', a + 1);
    return m.start_line.substr(a + 1, b - a - 1);
}

struct RedirectCase {
    const char *label;
    int status;
};

void PrintTo(const RedirectCase &c, std::ostream *os)
{
    *os << c.label;
}

struct AcsRedirect : ::testing::TestWithParam<RedirectCase> {
};

// The ACS (Digest, a session cookie) answers the authenticated Inform with
// a redirect to a second ACS on another host and path: the Inform goes
// there unchanged, the session completes there, and neither the first
// host's cookie nor its credentials go with it. The next session starts at
// the configured URL again.
TEST_P(AcsRedirect, SessionCompletesAtTheTargetAndTheNextStartsAtTheConfiguredUrl)
{
    const int status = GetParam().status;
    acs_sim::acs second;
    acs_sim::options o2;
    o2.bind_address = "127.0.0.2";
    o2.path = "/elsewhere/acs";
    ASSERT_GT(second.start(o2), 0) << second.last_error();
    second.set_script(1, {"GetRPCMethods"});

    acs_sim::acs first;
    acs_sim::options o1;
    o1.auth = acs_sim::auth_mode::digest;
    o1.user = "cpe";
    o1.password = "first-secret";
    o1.set_cookie = true;
    o1.redirect_status = status;
    o1.redirect_to = second.url();
    // Request 1 is refused with a challenge, request 2 (the answered one)
    // is redirected.
    first.set_misbehaviour(1, acs_sim::misbehaviour::redirect, 2);
    ASSERT_GT(first.start(o1), 0) << first.last_error();

    AgentWorld world;
    world.point_at(first.url(), o1.user, o1.password);
    world.periodic(1, 6);
    world.start();

    ASSERT_TRUE(second.wait_sessions(1, 30s, true))
        << summary(first.sessions()) << summary(second.sessions()) << world.log();
    // The next session (periodic) goes to the first ACS again.
    ASSERT_TRUE(first.wait_sessions(1, 30s, true))
        << summary(first.sessions()) << summary(second.sessions()) << world.log();
    auto s1 = first.sessions();
    auto s2 = second.sessions();
    SCOPED_TRACE(summary(s1) + summary(s2));

    // At the first ACS: the challenge, then the answered Inform redirected
    // with a cookie.
    ASSERT_GE(s1[0].exchanges.size(), 2u);
    const auto &redirected = s1[0].exchanges[1];
    EXPECT_EQ(redirected.cpe_method, "Inform");
    EXPECT_NE(redirected.request.find("Authorization"), nullptr);
    ASSERT_TRUE(redirected.answered);
    EXPECT_EQ(redirected.response.start_line.substr(9, 3), std::to_string(status));
    ASSERT_FALSE(s1[0].cookie.empty());
    EXPECT_FALSE(s1[0].completed);

    // At the second: the whole session, the Inform as it was, nothing of
    // the first host's.
    ASSERT_EQ(s2.size(), 1u) << "one session there, and none later";
    EXPECT_TRUE(s2[0].completed);
    ASSERT_FALSE(s2[0].exchanges.empty());
    EXPECT_EQ(s2[0].exchanges[0].request.body, redirected.request.body) << "sent unchanged";
    EXPECT_TRUE(s2[0].has_event("1 BOOT"));
    EXPECT_EQ(s2[0].retry_count, 0);
    ASSERT_EQ(s2[0].rpcs.size(), 1u);
    EXPECT_EQ(s2[0].rpcs[0].response_method, "GetRPCMethodsResponse");
    std::string host2 = "127.0.0.2:" + std::to_string(second.port());
    for (auto &x : s2[0].exchanges) {
        EXPECT_EQ(x.request.find("Authorization"), nullptr) << x.request.raw_head;
        EXPECT_EQ(x.request.find("Cookie"), nullptr) << x.request.raw_head;
        EXPECT_EQ(header_or_empty(x.request, "Host"), host2);
        EXPECT_EQ(target_of(x.request), "/elsewhere/acs");
    }

    // The next session: the configured URL, its own host and credentials.
    const acs_sim::session_record *next = nullptr;
    for (auto &s : s1)
        if (s.completed) {
            next = &s;
            break;
        }
    ASSERT_NE(next, nullptr);
    EXPECT_TRUE(next->authenticated);
    EXPECT_EQ(next->retry_count, 0) << "the redirected session was no failure";
    std::string host1 = "127.0.0.1:" + std::to_string(first.port());
    for (auto &x : next->exchanges)
        EXPECT_EQ(header_or_empty(x.request, "Host"), host1);
    EXPECT_EQ(world.log().find(o1.password), std::string::npos);
    EXPECT_TRUE(world.alive());
}

INSTANTIATE_TEST_SUITE_P(Status, AcsRedirect,
                         ::testing::Values(RedirectCase{"Found302", 302},
                                           RedirectCase{"TemporaryRedirect307", 307}),
                         [](const auto &info) { return std::string(info.param.label); });

// An ACS that redirects to itself for ever: five hops are followed, the
// sixth redirect fails the session, which is retried with the retry wait
// and gets through once the ACS stops.
TEST(AcsRedirectLoop, SixthRedirectFailsTheSessionWhichIsRetried)
{
    acs_sim::acs acs;
    // Every hop opens a session record of its own (a new connection with
    // an Inform).
    for (int session = 1; session <= 6; session++)
        acs.set_misbehaviour(session, acs_sim::misbehaviour::redirect, 1);
    ASSERT_GT(acs.start(acs_sim::options{}), 0) << acs.last_error();
    AgentWorld world;
    world.point_at(acs.url());
    world.periodic(0, 3600);
    world.start();

    ASSERT_TRUE(acs.wait_sessions(1, 40s, true)) << summary(acs.sessions()) << world.log();
    auto s = acs.sessions();
    SCOPED_TRACE(summary(s));
    ASSERT_EQ(s.size(), 7u);
    for (int i = 0; i < 6; i++) {
        EXPECT_FALSE(s[i].completed);
        ASSERT_EQ(s[i].exchanges.size(), 1u);
        EXPECT_EQ(s[i].exchanges[0].response.start_line.substr(9, 3), "307");
        EXPECT_EQ(sent_retry_count(s[i]), 0);
    }
    EXPECT_TRUE(s[6].completed);
    EXPECT_EQ(s[6].retry_count, 1) << "one failed session";
    EXPECT_TRUE(s[6].has_event("1 BOOT"));
    double gap = session_start(s[6]) - session_last_request(s[5]);
    EXPECT_GE(gap, 5.0 - 0.7) << "the retry waits its TR-069 range";
    EXPECT_NE(world.log().find("More than 5 redirects"), std::string::npos);
    EXPECT_TRUE(world.alive());
}

struct HoldCase {
    const char *label;
    int hold_messages; // messages of the session that carry HoldRequests
    bool rpcs;         // the ACS has two RPCs for the session
};

void PrintTo(const HoldCase &c, std::ostream *os)
{
    *os << c.label;
}

struct HoldRequests : ::testing::TestWithParam<HoldCase> {
};

// A failed Download leaves a TransferComplete for the next session. An ACS
// that sets HoldRequests on its InformResponse and first RPC gets an empty
// POST and the RPC's response instead; the TransferComplete comes only
// when the ACS has nothing more and lets it (its empty answer), and is
// acknowledged in the same session. Without HoldRequests it follows the
// InformResponse at once.
TEST_P(HoldRequests, TransferCompleteWaitsForAMessageWithoutIt)
{
    const HoldCase &c = GetParam();
    acs_sim::acs acs;
    acs_sim::options opt;
    opt.hold_requests_messages = c.hold_messages;
    uint16_t closed = pick_listen_port();
    ASSERT_NE(closed, 0);
    acs.set_script(1, {download("held-dl", "1 Firmware Upgrade Image",
                                "http://127.0.0.1:" + std::to_string(closed) + "/fw.bin", 100)});
    if (c.rpcs)
        acs.set_script(2, {"GetRPCMethods", "GetRPCMethods"});
    acs.set_script(0, {});
    ASSERT_GT(acs.start(opt), 0) << acs.last_error();
    AgentWorld world;
    world.point_at(acs.url());
    world.periodic(0, 3600);
    world.start();

    // (A session whose requests were held ends, for the test ACS, with the
    // CPE's empty POST; the first one, with nothing held, ends at its 204.)
    auto reported = [&] {
        for (auto &r : acs.sessions())
            if (r.has_event("7 TRANSFER COMPLETE") && r.completed)
                return true;
        return false;
    };
    ASSERT_TRUE(eventually(reported, 60s)) << summary(acs.sessions()) << world.log();
    auto s = acs.sessions();
    SCOPED_TRACE(summary(s));
    const acs_sim::session_record *tc_session = nullptr;
    for (auto &r : s)
        if (r.has_event("7 TRANSFER COMPLETE"))
            tc_session = &r;
    ASSERT_NE(tc_session, nullptr);
    ASSERT_EQ(tc_session->number, 2);
    EXPECT_TRUE(tc_session->completed);
    EXPECT_EQ(tc_session->requests_after_end, 0);
    std::vector<std::string> cpe;
    for (auto &x : tc_session->exchanges)
        cpe.push_back(x.cpe_method.empty() ? "empty" : x.cpe_method);
    std::vector<std::string> want;
    if (c.hold_messages == 0)
        want = {"Inform", "TransferComplete", "empty", "GetRPCMethodsResponse",
                "GetRPCMethodsResponse"};
    else if (c.rpcs)
        want = {"Inform",           "empty", "GetRPCMethodsResponse", "GetRPCMethodsResponse",
                "TransferComplete", "empty"};
    else
        want = {"Inform", "empty", "TransferComplete", "empty"};
    EXPECT_EQ(cpe, want);
    for (auto &x : tc_session->exchanges)
        if (x.cpe_method == "TransferComplete") {
            EXPECT_EQ(x.acs_method, "TransferCompleteResponse");
            EXPECT_NE(x.request.body.find("<CommandKey>held-dl</CommandKey>"), std::string::npos);
        }
    // Acknowledged: no further report.
    std::this_thread::sleep_for(2s);
    for (auto &r : acs.sessions()) {
        if (r.number > 2) {
            EXPECT_FALSE(r.has_event("7 TRANSFER COMPLETE")) << r.number;
        }
    }
    EXPECT_TRUE(world.alive());
}

INSTANTIATE_TEST_SUITE_P(Acs, HoldRequests,
                         ::testing::Values(HoldCase{"WithoutHold", 0, true},
                                           HoldCase{"HoldOnInformResponseAndFirstRpc", 2, true},
                                           HoldCase{"HoldOnInformResponseNoRpc", 1, false}),
                         [](const auto &info) { return std::string(info.param.label); });

// An ACS that answers the TransferComplete with an empty 204 instead of its
// response: the request is not sent again and again within the session;
// the session ends and the report stays for a later one.
TEST(CpeRequests, EmptyAnswerToTheTransferCompleteEndsTheSession)
{
    acs_sim::acs acs;
    uint16_t closed = pick_listen_port();
    ASSERT_NE(closed, 0);
    acs.set_script(1, {download("empty-dl", "1 Firmware Upgrade Image",
                                "http://127.0.0.1:" + std::to_string(closed) + "/fw.bin", 100)});
    acs.set_script(0, {});
    acs.add_cpe_fault({2, "TransferComplete", 0, "", -1});
    ASSERT_GT(acs.start(acs_sim::options{}), 0) << acs.last_error();
    AgentWorld world;
    world.point_at(acs.url());
    world.periodic(0, 3600);
    world.start();

    ASSERT_TRUE(acs.wait_sessions(2, 60s)) << summary(acs.sessions()) << world.log();
    std::this_thread::sleep_for(3s);
    auto s = acs.sessions();
    SCOPED_TRACE(summary(s));
    ASSERT_GE(s.size(), 2u);
    int tcs = 0;
    for (auto &x : s[1].exchanges)
        tcs += x.cpe_method == "TransferComplete";
    EXPECT_EQ(tcs, 1);
    EXPECT_LE(s[1].exchanges.size(), 3u);
    EXPECT_NE(world.log().find("answered the CPE's request with nothing"), std::string::npos);
    EXPECT_TRUE(world.alive());
}

} // namespace
