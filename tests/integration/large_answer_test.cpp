// Whole-tree answers of a large model: GetParameterValues, GetParameterNames
// and GetParameterAttributes of a 10,000-parameter tree go out in full and
// well-formed, however many send buffers they would fill; only beyond the
// integrator's message ceiling does the ACS get fault 9004.
#include "agent_fixture.h"
#include "cwmp_rpc.h"
#include "listen_port.h"

#include <acs_sim.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>

using namespace std::chrono_literals;

namespace
{

const std::string IGD = "InternetGatewayDevice.";

std::string names_request(const std::string &path, const std::string &next_level)
{
    return "<cwmp:GetParameterNames><ParameterPath>" + path + "</ParameterPath><NextLevel>" +
           next_level + "</NextLevel></cwmp:GetParameterNames>";
}

std::string attributes_request(const std::string &name)
{
    return "<cwmp:GetParameterAttributes><ParameterNames SOAP-ENC:arrayType=\"xsd:string[1]\">"
           "<string>" +
           name + "</string></ParameterNames></cwmp:GetParameterAttributes>";
}

size_t count_of(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1))
        n++;
    return n;
}

// xmllint's verdict on a message body: true when well-formed.
bool well_formed(const TempDir &dir, const std::string &body)
{
    std::string file = dir.path() + "answer.xml";
    write_file(file, body);
    std::string cmd = "xmllint --noout --huge '" + file + "' 2>/dev/null";
    return system(cmd.c_str()) == 0;
}

struct LargeAnswer : ::testing::Test {
    void SetUp() override
    {
        ASSERT_GT(acs.start(opt), 0) << acs.last_error();
        world.point_at(acs.url());
        world.periodic(0, 3600);
        // The starter model made 10,000 parameters large.
        std::string cmd =
            std::string(GEN_PARAM_BIN) + " -n 10000 -o '" + world.conf + "param.xml' 2>/dev/null";
        ASSERT_EQ(system(cmd.c_str()), 0);
        params = count_of(read_file(world.conf + "param.xml"), "<param ");
        ASSERT_GE(params, 10000u);
    }
    std::vector<acs_sim::session_record> run(std::vector<std::string> env = {})
    {
        world.start({"-L", "2", "-M", "1"}, env);
        bool ok = acs.wait_sessions(1, 120s);
        auto s = acs.sessions();
        EXPECT_TRUE(ok) << summary(s);
        return s;
    }
    acs_sim::options opt;
    acs_sim::acs acs;
    AgentWorld world;
    size_t params = 0;
};

TEST_F(LargeAnswer, WholeTreeAnswersOfTenThousandParametersGoOutInFull)
{
    acs.set_script(1, {gpv({IGD}), names_request("", "false"), attributes_request(IGD),
                       gpv({IGD + "DeviceInfo.Manufacturer"})});
    auto s = run();
    ASSERT_FALSE(s.empty());
    const auto &r = s[0].rpcs;
    ASSERT_EQ(r.size(), 4u) << summary(s);

    // Every parameter name of the tree (the file's parameters, those of
    // table templates once per instance), objects aside.
    ASSERT_EQ(r[1].response_method, "GetParameterNamesResponse") << r[1].fault_code;
    std::set<std::string> names;
    for (auto &n : r[1].names)
        if (!n.empty() && n.back() != '.')
            names.insert(n);
    EXPECT_GE(names.size(), params);
    EXPECT_TRUE(well_formed(world.dir, r[1].envelope));

    // Every value, each once, under its full name; far beyond one buffer.
    ASSERT_EQ(r[0].response_method, "GetParameterValuesResponse") << r[0].fault_code;
    EXPECT_EQ(r[0].values.size(), names.size());
    EXPECT_EQ(array_count(r[0].envelope), int(names.size()));
    std::set<std::string> unique;
    for (auto &v : r[0].values)
        unique.insert(v.name);
    EXPECT_EQ(unique, names);
    EXPECT_GT(r[0].envelope.size(), 1000000u);
    EXPECT_TRUE(well_formed(world.dir, r[0].envelope));

    ASSERT_EQ(r[2].response_method, "GetParameterAttributesResponse") << r[2].fault_code;
    EXPECT_EQ(count_of(r[2].envelope, "<ParameterAttributeStruct>"), names.size());
    EXPECT_TRUE(well_formed(world.dir, r[2].envelope));

    // A small answer after the large ones, on the same connection.
    ASSERT_EQ(r[3].values.size(), 1u);
    EXPECT_EQ(r[3].values[0].value, "Orvane Networks");
    EXPECT_TRUE(s[0].completed) << s[0].end_reason;
}

// An ACS with GenieACS's habits (a Digest nonce good only on the connection
// that got it) sends the whole-tree answer elsewhere (307): the answer goes
// again, on a new connection, is challenged there for want of a nonce of
// that connection, and goes a third time, whole, with fresh credentials.
TEST_F(LargeAnswer, WholeTreeAnswerIsSentAgainAfterARedirectAndItsChallenge)
{
    acs_sim::options o = acs_sim::genieacs_like(acs_sim::options());
    o.inform_provision = false;
    o.auth = acs_sim::auth_mode::digest;
    o.user = "cpe-large";
    o.password = "large-answer-7";
    o.port = pick_listen_port();
    o.redirect_to = "http://127.0.0.1:" + std::to_string(o.port) + "/moved";
    acs_sim::acs strict;
    ASSERT_GT(strict.start(o), 0) << strict.last_error();
    strict.set_script(1, {gpv({IGD})});
    // Requests of session 1: the Inform, refused, then accepted; the empty
    // POST the GetParameterValues answers; the whole-tree answer.
    strict.set_misbehaviour(1, acs_sim::misbehaviour::redirect, 4);
    world.point_at(strict.url(), o.user, o.password);
    world.start({"-L", "2", "-M", "1"});
    ASSERT_TRUE(strict.wait_sessions(1, 120s, true)) << world.log();
    auto s = strict.sessions();
    ASSERT_EQ(s[0].rpcs.size(), 1u) << summary(s);
    const auto &r = s[0].rpcs[0];
    ASSERT_EQ(r.response_method, "GetParameterValuesResponse") << summary(s) << world.log();
    EXPECT_GE(r.values.size(), params);
    EXPECT_EQ(array_count(r.envelope), int(r.values.size()));
    EXPECT_TRUE(well_formed(world.dir, r.envelope));
    // The answer went three times, each whole: redirected, challenged on
    // its new connection, accepted there (the ACS then ends the session).
    std::vector<std::string> statuses;
    for (auto &x : s[0].exchanges)
        if (x.cpe_method == "GetParameterValuesResponse") {
            EXPECT_EQ(x.request.body.size(), r.envelope.size());
            statuses.push_back(x.response.start_line.substr(9, 3) + "@" +
                               std::to_string(x.connection));
        }
    ASSERT_EQ(statuses.size(), 3u) << summary(s);
    EXPECT_EQ(statuses[0].substr(0, 3), "307");
    EXPECT_EQ(statuses[1].substr(0, 3), "401");
    EXPECT_EQ(statuses[2].substr(0, 3), "204"); // accepted; nothing more to ask
    EXPECT_NE(statuses[0].substr(4), statuses[1].substr(4)) << "a new connection";
    EXPECT_EQ(s[0].auth_failures, 1) << "the redirected answer's stale nonce";
    EXPECT_TRUE(s[0].completed) << s[0].end_reason;
}

TEST_F(LargeAnswer, AnAnswerBeyondTheIntegratorsCeilingIsFault9004)
{
    // A ceiling between the size of the names answer and of the values one.
    acs.set_script(1, {gpv({IGD}), names_request(IGD, "true"), gpv({IGD + "DeviceSummary"})});
    auto s = run({"ORVANE_MAX_MESSAGE=600000"});
    ASSERT_FALSE(s.empty());
    const auto &r = s[0].rpcs;
    ASSERT_EQ(r.size(), 3u) << summary(s);
    EXPECT_EQ(r[0].response_method, "Fault");
    EXPECT_EQ(r[0].fault_code, 9004);
    EXPECT_TRUE(well_formed(world.dir, r[0].envelope));
    // Answers within the ceiling still go out, before and after.
    EXPECT_EQ(r[1].response_method, "GetParameterNamesResponse");
    ASSERT_EQ(r[2].values.size(), 1u);
    EXPECT_TRUE(s[0].completed) << s[0].end_reason;
}

// After a whole-tree answer of the 10,000-parameter tree the agent gives
// its memory back: VmRSS once the session is over comes back to within
// 1 MiB of what it was before it (the answer alone is 1.5 MB; a leak or a
// buffer kept would stay). A memory check, not a timing one: the wait only
// covers the session's teardown.
TEST_F(LargeAnswer, MemoryComesBackAfterAWholeTreeAnswer)
{
    acs.set_script(1, {});
    acs.set_script(2, {gpv({IGD})});
    int port = pick_listen_port();
    ASSERT_GT(port, 0);
    world.set_int(0x300011, port);
    world.set_text(0x300012, "mem-user");
    world.set_text(0x300013, "mem-pass");
    world.start({"-L", "2", "-M", "1"});
    ASSERT_TRUE(acs.wait_sessions(1, 60s, true)) << world.log();
    // Idle after the boot session: the lowest of a few readings once its
    // teardown is over.
    std::this_thread::sleep_for(3s);
    long before = world.rss_kib();
    for (int i = 0; i < 5; i++) {
        std::this_thread::sleep_for(200ms);
        before = std::min(before, world.rss_kib());
    }
    ASSERT_GT(before, 0);

    std::string url = "http://127.0.0.1:" + std::to_string(port) + "/0";
    ASSERT_TRUE(eventually(
        [&] { return acs_sim::send_connection_request(url, "mem-user", "mem-pass") == 200; }, 10s))
        << world.log();
    ASSERT_TRUE(acs.wait_sessions(2, 120s, true)) << world.log();
    auto s = acs.sessions();
    ASSERT_EQ(s[1].rpcs.size(), 1u) << summary(s);
    ASSERT_EQ(s[1].rpcs[0].response_method, "GetParameterValuesResponse");
    EXPECT_GE(s[1].rpcs[0].values.size(), params) << "every value went out";
    size_t answer = s[1].rpcs[0].envelope.size();
    EXPECT_GT(answer, 1000000u);

    long after = -1;
    bool back = eventually(
        [&] {
            after = world.rss_kib();
            return after > 0 && after <= before + 1024;
        },
        15s);
#ifndef __SANITIZE_ADDRESS__
    EXPECT_TRUE(back) << "VmRSS " << before << " KiB before the session, " << after
                      << " KiB after it (answer " << answer / 1024 << " KiB)";
#else
    // The sanitizer's quarantine keeps freed memory resident: figures only.
    printf("VmRSS %ld KiB before the session, %ld after (back: %d)\n", before, after, back);
#endif
    EXPECT_TRUE(world.alive());
}

} // namespace
