// SetParameterValues all or nothing and the values an Inform reports, end to
// end: the real agent, the test ACS and the host device library writing into
// a private store.
#include "agent_fixture.h"
#include "cwmp_rpc.h"

#include <acs_sim.h>

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace
{

const std::string IGD = "InternetGatewayDevice.";
const std::string MS = IGD + "ManagementServer.";
const std::string LANHOST = IGD + "LANDevice.1.LANHostConfigManagement.";
const std::string PROVISIONING = IGD + "DeviceInfo.ProvisioningCode";

struct ValuesEndToEnd : ::testing::Test {
    void SetUp() override
    {
        ASSERT_GT(acs.start(opt), 0) << acs.last_error();
        world.point_at(acs.url());
        world.periodic(0, 3600);
    }
    acs_sim::options opt;
    acs_sim::acs acs;
    AgentWorld world;
};

// SetParameterValues is all or nothing: a request with bad values among good
// ones changes nothing (read back in the same session and after a restart),
// and its fault names every parameter in error.
TEST_F(ValuesEndToEnd, SetParameterValuesIsAllOrNothing)
{
    const std::vector<std::string> watched = {PROVISIONING, MS + "PeriodicInformInterval",
                                              LANHOST + "MinAddress", MS + "UpgradesManaged",
                                              MS + "ParameterKey"};
    acs.set_script(1, {
                          gpv(watched),
                          // Faults the agent finds itself: value, type, access, name.
                          spv({{PROVISIONING, "xsd:string", "must-not-stick"},
                               {LANHOST + "DHCPLeaseTime", "xsd:int", "12a"},
                               {MS + "PeriodicInformInterval", "xsd:unsignedInt", "100"},
                               {MS + "UpgradesManaged", "xsd:boolean", "maybe"},
                               {IGD + "DeviceInfo.ModelName", "xsd:string", "x"},
                               {IGD + "DeviceInfo.NoSuch", "xsd:string", "x"},
                               {MS + "UpgradesManaged", "xsd:string", "1"}},
                              "key-1"),
                          // Values only the device refuses, after others were written; one of
                          // those asks for a restart, which must not happen.
                          spv({{PROVISIONING, "xsd:string", "must-not-stick-2"},
                               {MS + "PeriodicInformInterval", "xsd:unsignedInt", "100"},
                               {MS + "Password", "xsd:string", "not-written"},
                               {LANHOST + "MinAddress", "xsd:string", "999.1.1.1"},
                               {MS + "UpgradesManaged", "xsd:boolean", "1"},
                               {LANHOST + "SubnetMask", "xsd:string", "255.0.255.0"}},
                              "key-2"),
                          gpv(watched),
                      });
    acs.set_script(2, {gpv(watched)});
    world.set_text(0x300007, "old-secret");
    world.start();
    ASSERT_TRUE(acs.wait_sessions(1, 30s)) << summary(acs.sessions());
    // The restart a write asked for never ran: the session ended normally.
    ASSERT_TRUE(eventually(
        [&] { return world.log().find("Handler thread will closed") != std::string::npos; }, 15s));
    EXPECT_TRUE(world.alive());
    EXPECT_EQ(acs.session_count(), 1u);
    world.stop();
    world.start();
    ASSERT_TRUE(acs.wait_sessions(2, 30s)) << summary(acs.sessions());
    auto s = acs.sessions();
    const auto &r = s[0].rpcs;
    ASSERT_EQ(r.size(), 4u) << summary(s);

    EXPECT_EQ(r[1].response_method, "Fault");
    EXPECT_EQ(r[1].fault_code, 9003);
    EXPECT_EQ(param_faults(r[1].envelope), (std::vector<param_fault>{
                                               {LANHOST + "DHCPLeaseTime", 9007},
                                               {MS + "UpgradesManaged", 9007},
                                               {IGD + "DeviceInfo.ModelName", 9008},
                                               {IGD + "DeviceInfo.NoSuch", 9005},
                                               {MS + "UpgradesManaged", 9006},
                                           }))
        << r[1].envelope;

    EXPECT_EQ(r[2].response_method, "Fault");
    EXPECT_EQ(r[2].fault_code, 9003);
    EXPECT_EQ(
        param_faults(r[2].envelope),
        (std::vector<param_fault>{{LANHOST + "MinAddress", 9007}, {LANHOST + "SubnetMask", 9007}}))
        << r[2].envelope;

    // Nothing changed, in the session and after the restart.
    ASSERT_EQ(r[0].values.size(), watched.size()) << r[0].envelope;
    ASSERT_EQ(s[1].rpcs.size(), 1u);
    const acs_sim::rpc_result *afters[] = {&r[3], &s[1].rpcs[0]};
    for (const acs_sim::rpc_result *after : afters) {
        ASSERT_EQ(after->values.size(), watched.size()) << after->envelope;
        for (size_t i = 0; i < watched.size(); i++)
            EXPECT_EQ(after->values[i].value, r[0].values[i].value) << watched[i];
    }
    // A secret, which can't be read back, is not written by a failing request.
    EXPECT_EQ(world.get_text(0x300007), "old-secret");
    EXPECT_TRUE(s[1].has_event("1 BOOT"));
}

// One session covers the Inform and ScheduleInform faults: a fixed Inform
// parameter whose device function fails is left out instead of turning the
// Inform into a fault; the TR-098 Inform carries DeviceSummary; values keep
// their white space; pending ScheduleInforms are bounded (fault 9004 beyond)
// and need no thread each; a due one is reported with "3 SCHEDULED".
TEST_F(ValuesEndToEnd, InformValuesAndScheduledInforms)
{
    const std::string spec_version = IGD + "DeviceInfo.SpecVersion";
    std::string xml = read_file(world.conf + "param.xml");
    const std::string from = "dev_func=\"dev_info_spec_version\"";
    size_t at = xml.find(from);
    ASSERT_NE(at, std::string::npos);
    xml.replace(at, from.size(), "dev_func=\"dev_info_no_such_function\"");
    write_file(world.conf + "param.xml", xml);

    const std::string spaced = " lead and trail \t";
    std::vector<std::string> script = {
        spv({{PROVISIONING, "xsd:string", "abc "}}),
        gpv({PROVISIONING}),
        spv({{PROVISIONING, "xsd:string", spaced}}),
        gpv({PROVISIONING}),
        "ScheduleInform 1 soon",
    };
    const int later = 20;
    for (int i = 0; i < later; i++)
        script.push_back("ScheduleInform 3600 later-" + std::to_string(i));
    acs.set_script(1, script);
    acs.set_script(2, {});
    world.start();
    ASSERT_TRUE(acs.wait_sessions(2, 30s)) << summary(acs.sessions());
    std::string status = read_file("/proc/" + std::to_string(world.pid) + "/status");
    auto s = acs.sessions();

    // The Inform went out without the value that could not be read.
    const auto &first = s[0];
    EXPECT_EQ(first.cpe_requests.at(0), "Inform");
    EXPECT_EQ(first.find_parameter(spec_version), nullptr);
    EXPECT_NE(first.find_parameter(PROVISIONING), nullptr);
    const acs_sim::parameter *summary_param = first.find_parameter(IGD + "DeviceSummary");
    ASSERT_NE(summary_param, nullptr);
    EXPECT_EQ(summary_param->value.rfind("InternetGatewayDevice:", 0), 0u);
    EXPECT_NE(world.log().find("Inform goes without " + spec_version), std::string::npos);

    const auto &r = first.rpcs;
    ASSERT_EQ(r.size(), 5u + later) << summary(s);
    ASSERT_EQ(r[1].values.size(), 1u);
    EXPECT_EQ(r[1].values[0].value, "abc ");
    ASSERT_EQ(r[3].values.size(), 1u);
    EXPECT_EQ(r[3].values[0].value, spaced);

    // Sixteen requests are pending at most; the rest is refused. (The first
    // one may already be due and make room for one more.)
    int accepted = 0, refused = 0;
    for (size_t i = 4; i < r.size(); i++) {
        if (r[i].response_method == "ScheduleInformResponse")
            accepted++;
        else if (r[i].response_method == "Fault" && r[i].fault_code == 9004)
            refused++;
    }
    EXPECT_EQ(accepted + refused, 1 + later);
    EXPECT_GE(accepted, 16);
    EXPECT_LE(accepted, 17);
    size_t th = status.find("Threads:");
    ASSERT_NE(th, std::string::npos);
    // A pending request holds no thread: the agent's own (the XMPP client's
    // among them) are all there are.
    EXPECT_LT(atoi(status.c_str() + th + 8), 13) << status;

    // The due request is reported with both codes.
    EXPECT_TRUE(s[1].has_event("M ScheduleInform"));
    EXPECT_TRUE(s[1].has_event("3 SCHEDULED"));
    for (const auto &e : s[1].events) {
        if (e.code == "M ScheduleInform") {
            EXPECT_EQ(e.command_key, "soon");
        }
    }
    const acs_sim::parameter *kept = s[1].find_parameter(PROVISIONING);
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(kept->value, spaced);
}

} // namespace
