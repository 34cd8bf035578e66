// ACSs that do not play fair with the real agent: one that drips its
// answer a byte a second, and requests larger than one receive buffer.
#include "agent_fixture.h"
#include "file_server.h"
#include "transfer_checks.h"
#include "transfer_rpc.h"

#include <acs_sim.h>

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace
{

const std::string IGD = "InternetGatewayDevice.";

// The ACS drips its InformResponse, one byte a second, while a Download is
// due: the message that does not arrive whole within its deadline (here 5
// seconds) fails the session, so the transfer runs and is reported within
// its delay plus that bound, not after the minutes the drip would take;
// the failed session is retried.
TEST(SlowAcs, DrippingAnswerFailsTheSessionWithinItsDeadline)
{
    TempDir fdir;
    FileServer files{fdir};
    ASSERT_TRUE(files.up()) << files.error_log();
    std::string fw = firmware(20000, "9.5.0");
    files.put("pub/fw.bin", fw);
    acs_sim::options opt;
    acs_sim::acs acs;
    ASSERT_GT(acs.start(opt), 0);
    AgentWorld world;
    world.point_at(acs.url());
    world.periodic(0, 3600);
    acs.set_script(
        1, {download("due", "1 Firmware Upgrade Image", files.url("pub/fw.bin"), fw.size(), 4),
            "<cwmp:ScheduleInform><DelaySeconds>1</DelaySeconds><CommandKey>s</"
            "CommandKey></cwmp:ScheduleInform>"});
    // The InformResponse of the second session: some 500 bytes, a second each.
    acs.set_misbehaviour(2, acs_sim::misbehaviour::drip, 1);
    world.start({"-L", "4", "-M", "1"}, {"ORVANE_MESSAGE_DEADLINE=5"});
    ASSERT_TRUE(acs.wait_sessions(1, 30s, true)) << world.log();
    bool reported = eventually(
        [&] {
            for (auto &t : transfer_completes(acs.sessions()))
                if (t.key == "due" && t.acknowledged)
                    return true;
            return false;
        },
        90s);
    auto s = acs.sessions();
    EXPECT_TRUE(reported) << summary(s) << world.log();
    ASSERT_GE(s.size(), 2u);
    EXPECT_FALSE(s[1].completed) << "the dripping session failed";
    EXPECT_NE(world.log().find("did not arrive whole"), std::string::npos);
    EXPECT_TRUE(world.alive());
}

std::string gpv_many(const std::vector<std::string> &names)
{
    std::string s = "<cwmp:GetParameterValues><ParameterNames SOAP-ENC:arrayType=\"xsd:string[" +
                    std::to_string(names.size()) + "]\">";
    for (auto &n : names)
        s += "<string>" + n + "</string>";
    return s + "</ParameterNames></cwmp:GetParameterValues>";
}

// A SetParameterAttributes of 10,000 entries (3.4 MB) and a
// GetParameterValues naming 4,000 parameters (more than one 250,000-byte
// receive buffer each) are read and answered, and the session goes on.
TEST(SlowAcs, RequestsLargerThanOneReceiveBufferAreAnswered)
{
    acs_sim::options opt;
    acs_sim::acs acs;
    ASSERT_GT(acs.start(opt), 0);
    AgentWorld world;
    world.point_at(acs.url());
    world.periodic(0, 3600);
    const std::vector<std::string> some = {
        IGD + "DeviceInfo.ProvisioningCode", IGD + "DeviceInfo.Manufacturer",
        IGD + "ManagementServer.PeriodicInformInterval", IGD + "UserInterface.ISPName"};
    std::vector<std::string> names;
    for (int i = 0; i < 4000; i++)
        names.push_back(some[static_cast<size_t>(i) % some.size()]);
    std::string spa = "<cwmp:SetParameterAttributes><ParameterList "
                      "SOAP-ENC:arrayType=\"cwmp:SetParameterAttributesStruct[10000]\">";
    for (int i = 0; i < 10000; i++)
        spa += "<SetParameterAttributesStruct><Name>" + some[static_cast<size_t>(i) % some.size()] +
               "</Name><NotificationChange>0</NotificationChange><Notification>0</"
               "Notification><AccessListChange>0</AccessListChange><AccessList "
               "SOAP-ENC:arrayType=\"xsd:string[1]\"><string>Subscriber</string></"
               "AccessList></SetParameterAttributesStruct>"
               "                                                                ";
    spa += "</ParameterList></cwmp:SetParameterAttributes>";
    ASSERT_GT(spa.size(), 3400000u);
    ASSERT_LT(spa.size(), 4000000u) << "within the default ceiling (4 MiB)";
    std::string gpv = gpv_many(names);
    ASSERT_GT(gpv.size(), 250000u);
    acs.set_script(1, {gpv, spa, gpv_many({IGD + "DeviceInfo.Manufacturer"})});
    world.start();
    ASSERT_TRUE(acs.wait_sessions(1, 60s, true)) << world.log();
    auto s = acs.sessions();
    ASSERT_EQ(s.size(), 1u) << "no session is failed and retried";
    ASSERT_EQ(s[0].rpcs.size(), 3u);
    EXPECT_EQ(s[0].rpcs[0].response_method, "GetParameterValuesResponse")
        << s[0].rpcs[0].envelope.substr(0, 2000);
    EXPECT_EQ(s[0].rpcs[0].values.size(), 4000u);
    EXPECT_EQ(s[0].rpcs[1].response_method, "SetParameterAttributesResponse")
        << s[0].rpcs[1].envelope.substr(0, 2000);
    EXPECT_EQ(s[0].rpcs[2].response_method, "GetParameterValuesResponse");
    EXPECT_TRUE(world.alive());
}

} // namespace
