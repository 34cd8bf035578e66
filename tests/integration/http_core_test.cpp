// The real agent against the test ACS writing its HTTP as RFC 7235, RFC 7616
// and RFC 9112 allow and deployed servers do: a Digest challenge with blanks
// around "=" and its algorithm unquoted, qop auth-int alone (checked by the
// ACS over the body of every request that carries credentials), and status
// lines whose reason phrase is empty.
#include "agent_fixture.h"
#include "file_server.h"
#include "session_helpers.h"
#include "transfer_checks.h"
#include "transfer_rpc.h"

#include <acs_sim.h>

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace
{

bool has_value(const acs_sim::rpc_result &r, const std::string &name)
{
    for (const auto &v : r.values)
        if (v.name == name)
            return true;
    return false;
}

struct ChallengeForm {
    const char *label;
    const char *qop;
    const char *algorithm;
    bool blanks;
};

void PrintTo(const ChallengeForm &c, std::ostream *os)
{
    *os << c.label;
}

struct DigestForms : ::testing::TestWithParam<ChallengeForm> {
};

TEST_P(DigestForms, SessionIsAuthenticatedAndEveryAnswerAccepted)
{
    const ChallengeForm &f = GetParam();
    acs_sim::options opt;
    opt.auth = acs_sim::auth_mode::digest;
    opt.user = "cpe-user";
    opt.password = "s3cret-pass";
    opt.digest_qop = f.qop;
    opt.digest_algorithm = f.algorithm;
    opt.digest_blanks = f.blanks;
    acs_sim::acs acs;
    ASSERT_GT(acs.start(opt), 0) << acs.last_error();
    // An RPC whose answer has a body of its own: under auth-int its Digest
    // answer hashes that body, not the Inform's.
    acs.set_script(1, {acs_sim::rpc_from_line(
                          "GetParameterValues InternetGatewayDevice.DeviceInfo.SoftwareVersion")});
    AgentWorld world;
    world.point_at(acs.url(), opt.user, opt.password);
    world.periodic(0, 3600);
    world.start();

    ASSERT_TRUE(acs.wait_sessions(1, 30s, true)) << world.log();
    auto s = acs.sessions();
    ASSERT_GE(s.size(), 1u);
    const auto &r = s[0];
    ASSERT_TRUE(r.completed) << r.end_reason << "\n" << world.log();
    EXPECT_TRUE(r.authenticated);
    EXPECT_EQ(r.auth_failures, 0) << "only the first request, without credentials, is refused";
    EXPECT_EQ(r.retry_count, 0);
    ASSERT_EQ(r.rpcs.size(), 1u);
    EXPECT_TRUE(has_value(r.rpcs[0], "InternetGatewayDevice.DeviceInfo.SoftwareVersion"));
    // Every request after the challenge that carries credentials answers
    // with the qop and algorithm offered.
    int answered = 0;
    for (const auto &x : r.exchanges) {
        std::string auth = header_or_empty(x.request, "Authorization");
        if (auth.empty())
            continue;
        answered++;
        EXPECT_NE(auth.find(std::string("qop=\"") + f.qop + "\""), std::string::npos) << auth;
        EXPECT_NE(auth.find(std::string("algorithm=\"") + f.algorithm + "\""), std::string::npos)
            << auth;
        EXPECT_NE(auth.find("realm=\"acs_sim\""), std::string::npos) << auth;
    }
    EXPECT_GE(answered, 2) << "the Inform and the RPC's answer";
    EXPECT_EQ(world.log().find(opt.password), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Challenges, DigestForms,
    ::testing::Values(ChallengeForm{"BlanksAroundEquals", "auth", "MD5", true},
                      ChallengeForm{"AuthIntOverTheBody", "auth-int", "MD5", false},
                      ChallengeForm{"AuthIntWithBlanks", "auth-int", "MD5", true}),
    [](const auto &info) { return std::string(info.param.label); });

// "HTTP/1.1 200 " (and 401, 204) with nothing after the blank: RFC 9112
// lets the reason phrase be empty, and the session goes on as with one.
TEST(EmptyReasonPhrase, WholeSessionWithChallengeAndRpc)
{
    acs_sim::options opt;
    opt.auth = acs_sim::auth_mode::digest;
    opt.user = "cpe-user";
    opt.password = "s3cret-pass";
    opt.empty_reason = true;
    acs_sim::acs acs;
    ASSERT_GT(acs.start(opt), 0) << acs.last_error();
    acs.set_script(1, {acs_sim::rpc_from_line(
                          "GetParameterValues InternetGatewayDevice.DeviceInfo.SoftwareVersion")});
    AgentWorld world;
    world.point_at(acs.url(), opt.user, opt.password);
    world.periodic(0, 3600);
    world.start();

    ASSERT_TRUE(acs.wait_sessions(1, 30s, true)) << world.log();
    auto s = acs.sessions();
    ASSERT_GE(s.size(), 1u);
    const auto &r = s[0];
    ASSERT_TRUE(r.completed) << r.end_reason << "\n" << world.log();
    EXPECT_EQ(r.retry_count, 0);
    EXPECT_EQ(r.connections, 1);
    ASSERT_GE(r.exchanges.size(), 3u);
    for (const auto &x : r.exchanges)
        EXPECT_EQ(x.response.start_line.size(), std::string("HTTP/1.1 200 ").size())
            << x.response.start_line;
    ASSERT_EQ(r.rpcs.size(), 1u);
    EXPECT_TRUE(has_value(r.rpcs[0], "InternetGatewayDevice.DeviceInfo.SoftwareVersion"));
}

// A Download from lighttpd's Digest area, fetched in the session: lighttpd
// checks the answer itself (qop, uri against the request-target, response).
struct DigestFileServer : ::testing::Test {
    void SetUp() override
    {
        ASSERT_TRUE(files.up()) << files.error_log();
        ASSERT_GT(acs.start(opt), 0) << acs.last_error();
        world.point_at(acs.url());
        world.periodic(0, 3600);
        files.put("digest/web.bin", web);
    }
    // The fault code of the Download's TransferComplete (the fetch runs
    // beside the sessions), or -1 when none came.
    int fetch(const std::string &url)
    {
        acs.set_script(
            1, {download("dl", WEB, url, web.size(), 0, FileServer::USER, FileServer::PASSWORD)});
        world.start();
        for (int i = 0; i < 600 && !last_tc_acknowledged(acs); i++)
            std::this_thread::sleep_for(100ms);
        sessions = acs.sessions();
        auto tcs = transfer_completes(sessions);
        return tcs.empty() ? -1 : tcs.back().code;
    }
    // lighttpd behind a relay (FileServer::digest_relay) that counts the
    // Digest answers.
    std::string relay(const std::string &path, bool offer_auth_int)
    {
        return files.digest_relay(path, offer_auth_int,
                                  [this](const std::string &) { digest_answers++; });
    }
    std::string web = "QDWB" + std::string(3000, 'w');
    std::atomic<int> digest_answers{0};
    TempDir fdir;
    FileServer files{fdir};
    acs_sim::options opt;
    acs_sim::acs acs;
    AgentWorld world;
    std::vector<acs_sim::session_record> sessions;
};

TEST_F(DigestFileServer, QopListAuthAndAuthIntIsAnsweredWithAuth)
{
    EXPECT_EQ(fetch(relay("digest/web.bin", true)), 0)
        << summary(sessions) << files.error_log() << world.log();
    EXPECT_EQ(digest_answers.load(), 1);
}

TEST_F(DigestFileServer, UriIsTheRequestTargetWhenTheQueryHoldsAUrl)
{
    EXPECT_EQ(fetch(relay("digest/web.bin?src=http://mirror.example/fw.bin", false)), 0)
        << summary(sessions) << files.error_log() << world.log();
    EXPECT_EQ(digest_answers.load(), 1);
}

} // namespace
