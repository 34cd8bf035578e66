// The real agent against ACSs whose messages are odd but standard, or
// that send something the agent cannot read: an answer without a cwmp:ID
// (TR-069 lets an ACS that does not use it leave it out) is taken; an
// InformResponse with another ID is a failed session, retried with the
// boot events kept; a request is known by its namespace URI, not by its
// prefix; and a request the agent cannot read is answered with a SOAP
// fault, never with silence.
#include "agent_fixture.h"
#include "listen_port.h"
#include "transfer_checks.h"
#include "transfer_rpc.h"

#include <acs_sim.h>

#include <gtest/gtest.h>

#include <cstring>

using namespace std::chrono_literals;
using acs_sim::misbehaviour;

namespace
{

const std::string IGD = "InternetGatewayDevice.";

// An InformResponse that names another request: the session failed. The
// next Inform comes after the first wait of TR-069's retry (5 to 10 s with
// the defaults), counts the failed attempt and still carries the boot
// events, and its session ends well.
TEST(AcsAnswers, InformResponseWithAnotherIdIsRetried)
{
    acs_sim::acs acs;
    acs.set_misbehaviour(1, misbehaviour::other_id, 1);
    ASSERT_GT(acs.start(acs_sim::options()), 0) << acs.last_error();
    AgentWorld world;
    world.point_at(acs.url());
    world.periodic(0, 3600);
    world.start();
    ASSERT_TRUE(acs.wait_sessions(1, 40s, true)) << world.log();
    auto s = acs.sessions();
    ASSERT_GE(s.size(), 2u);
    EXPECT_FALSE(s[0].completed) << summary(s);
    EXPECT_EQ(s[0].exchanges.size(), 1u) << "nothing after the odd InformResponse";
    ASSERT_TRUE(s[1].completed) << summary(s);
    EXPECT_EQ(s[1].retry_count, 1);
    EXPECT_TRUE(s[1].has_event("0 BOOTSTRAP"));
    EXPECT_TRUE(s[1].has_event("1 BOOT"));
    // The wait the agent drew is the first one of the retry table.
    std::string log = world.log();
    size_t at = log.find("Retry 1 in ");
    ASSERT_NE(at, std::string::npos) << log;
    char *end = nullptr;
    long wait = strtol(log.c_str() + at + 11, &end, 10);
    EXPECT_TRUE(wait >= 5 && wait <= 10 && strncmp(end, " seconds (5-10)", 15) == 0) << log;
    EXPECT_EQ(log.find("Retry 2 in"), std::string::npos) << log;
    EXPECT_TRUE(world.alive());
}

// An InformResponse without a cwmp:ID acknowledges the Inform: the session
// goes on with its RPCs, and the next session no longer reports the boot.
TEST(AcsAnswers, InformResponseWithoutIdIsTaken)
{
    acs_sim::acs acs;
    acs.set_misbehaviour(1, misbehaviour::no_id, 1);
    acs.set_script(1, {acs_sim::rpc_from_line("GetRPCMethods"),
                       acs_sim::rpc_from_line("ScheduleInform 1 after-no-id")});
    ASSERT_GT(acs.start(acs_sim::options()), 0) << acs.last_error();
    AgentWorld world;
    world.point_at(acs.url());
    world.periodic(0, 3600);
    world.start();
    ASSERT_TRUE(acs.wait_sessions(2, 40s, true)) << world.log();
    auto s = acs.sessions();
    ASSERT_TRUE(s[0].completed) << summary(s) << world.log();
    ASSERT_EQ(s[0].rpcs.size(), 2u) << summary(s);
    EXPECT_EQ(s[0].rpcs[0].response_method, "GetRPCMethodsResponse");
    EXPECT_TRUE(s[1].has_event("M ScheduleInform")) << summary(s);
    EXPECT_FALSE(s[1].has_event("1 BOOT")) << "acknowledged in the first session";
    EXPECT_EQ(s[1].retry_count, 0);
    EXPECT_EQ(world.log().find("Retry 1 in"), std::string::npos);
    EXPECT_TRUE(world.alive());
}

// A TransferCompleteResponse without a cwmp:ID acknowledges the report:
// the session goes on and the report is not sent again.
TEST(AcsAnswers, TransferCompleteResponseWithoutIdIsTaken)
{
    // An upload to a server that is not there: reported at once (9002).
    uint16_t closed = pick_listen_port();
    ASSERT_NE(closed, 0);
    acs_sim::acs acs;
    acs.set_script(1, {upload("ul-no-id", "2 Vendor Log File",
                              "http://127.0.0.1:" + std::to_string(closed) + "/up")});
    // Session 2: the Inform, then the TransferComplete (request 2).
    acs.set_misbehaviour(2, misbehaviour::no_id, 2);
    acs.set_script(2, {acs_sim::rpc_from_line("GetRPCMethods"),
                       acs_sim::rpc_from_line("ScheduleInform 1 after-tc")});
    acs.set_script(3, {});
    ASSERT_GT(acs.start(acs_sim::options()), 0) << acs.last_error();
    AgentWorld world;
    world.point_at(acs.url());
    world.periodic(0, 3600);
    world.start();
    ASSERT_TRUE(acs.wait_sessions(3, 60s, true)) << world.log();
    auto s = acs.sessions();
    auto tcs = transfer_completes(s);
    ASSERT_EQ(tcs.size(), 1u) << summary(s);
    EXPECT_EQ(tcs[0].session, 2);
    EXPECT_EQ(tcs[0].key, "ul-no-id");
    EXPECT_EQ(tcs[0].code, 9002);
    EXPECT_TRUE(tcs[0].acknowledged);
    ASSERT_TRUE(s[1].completed) << summary(s) << world.log();
    ASSERT_EQ(s[1].rpcs.size(), 2u) << summary(s);
    EXPECT_EQ(s[1].rpcs[0].response_method, "GetRPCMethodsResponse");
    EXPECT_TRUE(s[2].has_event("M ScheduleInform")) << summary(s);
    EXPECT_FALSE(s[2].has_event("7 TRANSFER COMPLETE")) << summary(s);
    EXPECT_TRUE(world.alive());
}

// Two transfer outcomes to report in one session: its Inform names one
// "M Upload" per outcome, each with its CommandKey (TR-069), and both
// TransferCompletes follow in that session. The ACS refuses the first
// report once (8005), so that the next session has both waiting.
TEST(AcsAnswers, EveryPendingTransferCompleteHasItsMEvent)
{
    uint16_t closed = pick_listen_port();
    ASSERT_NE(closed, 0);
    const std::string gone = "http://127.0.0.1:" + std::to_string(closed) + "/up";
    acs_sim::acs acs;
    acs.set_script(1, {upload("ul-first", "2 Vendor Log File", gone + "1"),
                       upload("ul-second", "2 Vendor Log File", gone + "2")});
    acs_sim::cpe_fault refuse;
    refuse.session = 2;
    refuse.method = "TransferComplete";
    acs.add_cpe_fault(refuse);
    ASSERT_GT(acs.start(acs_sim::options()), 0) << acs.last_error();
    AgentWorld world;
    world.point_at(acs.url());
    world.periodic(0, 3600);
    world.start();
    ASSERT_TRUE(eventually(
        [&] {
            auto tcs = transfer_completes(acs.sessions());
            int acked = 0;
            for (auto &t : tcs)
                acked += t.acknowledged;
            return acked == 2;
        },
        60s))
        << summary(acs.sessions()) << world.log();
    ASSERT_TRUE(acs.wait_sessions(acs.session_count(), 30s, true));
    auto s = acs.sessions();
    auto tcs = transfer_completes(s);
    const seen_tc *last = &tcs.back();
    ASSERT_TRUE(last->acknowledged);
    const acs_sim::session_record &both = s[size_t(last->session) - 1];
    // The session that reported the two: both outcomes are named.
    int reported_here = 0;
    for (auto &t : tcs)
        reported_here += t.session == last->session && t.acknowledged;
    ASSERT_EQ(reported_here, 2) << summary(s);
    EXPECT_TRUE(has(both, "M Upload", "ul-first")) << summary(s);
    EXPECT_TRUE(has(both, "M Upload", "ul-second")) << summary(s);
    int m_events = 0;
    for (auto &e : both.events)
        m_events += e.code == "M Upload";
    EXPECT_EQ(m_events, 2) << summary(s);
    EXPECT_TRUE(both.has_event("7 TRANSFER COMPLETE"));
    // Each outcome was acknowledged once.
    for (const char *key : {"ul-first", "ul-second"}) {
        int acked = 0;
        for (auto &t : tcs)
            acked += t.key == key && t.acknowledged;
        EXPECT_EQ(acked, 1) << key << summary(s);
    }
    EXPECT_TRUE(world.alive());
}

// Requests as ACSs write them: the CWMP namespace as the default or under
// any prefix is the same method; a method outside it is one the agent
// does not support (9000); a request that is no XML is answered 9003. The
// session goes on after each and ends well.
TEST(AcsAnswers, RequestsAreReadByNamespaceAndUnreadableOnesGetAFault)
{
    const std::string name = IGD + "DeviceInfo.Manufacturer";
    const std::string names = "<ParameterNames SOAP-ENC:arrayType=\"xsd:string[1]\"><string>" +
                              name + "</string></ParameterNames>";
    struct {
        const char *what;
        std::string request;
        std::string response;
        int fault;
    } const cases[] = {
        {"a default namespace",
         "<GetParameterValues xmlns=\"urn:dslforum-org:cwmp-1-0\">" + names +
             "</GetParameterValues>",
         "GetParameterValuesResponse", 0},
        {"another prefix",
         "<c1:GetParameterValues xmlns:c1=\"urn:dslforum-org:cwmp-1-0\">" + names +
             "</c1:GetParameterValues>",
         "GetParameterValuesResponse", 0},
        {"no namespace", "<GetRPCMethods/>", "Fault", 9000},
        {"another namespace", "<x:GetRPCMethods xmlns:x=\"urn:example:not-cwmp\"/>", "Fault", 9000},
        {"no XML", "<cwmp:GetParameterValues><ParameterNames>", "Fault", 9003},
        {"the usual form", "<cwmp:GetRPCMethods/>", "GetRPCMethodsResponse", 0},
    };
    std::vector<std::string> script;
    for (const auto &c : cases)
        script.push_back(c.request);
    acs_sim::acs acs;
    acs.set_script(1, script);
    ASSERT_GT(acs.start(acs_sim::options()), 0) << acs.last_error();
    AgentWorld world;
    world.point_at(acs.url());
    world.periodic(0, 3600);
    world.start();
    ASSERT_TRUE(acs.wait_sessions(1, 40s, true)) << world.log();
    auto s = acs.sessions();
    ASSERT_TRUE(s[0].completed) << summary(s) << world.log();
    ASSERT_EQ(s[0].rpcs.size(), std::size(cases)) << summary(s);
    for (size_t i = 0; i < std::size(cases); i++) {
        SCOPED_TRACE(cases[i].what);
        const acs_sim::rpc_result &r = s[0].rpcs[i];
        ASSERT_TRUE(r.answered);
        EXPECT_EQ(r.response_method, cases[i].response) << r.envelope;
        EXPECT_EQ(r.fault_code, cases[i].fault) << r.envelope;
        if (cases[i].response == "GetParameterValuesResponse") {
            ASSERT_EQ(r.values.size(), 1u) << r.envelope;
            EXPECT_EQ(r.values[0].name, name);
            EXPECT_EQ(r.values[0].value, "Orvane Networks");
        }
    }
    EXPECT_EQ(world.log().find("Retry 1 in"), std::string::npos) << world.log();
    EXPECT_TRUE(world.alive());
}

} // namespace
