// Whole CWMP sessions of the real agent against the test ACS.
#include "agent_fixture.h"

#include <acs_sim.h>

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace
{

struct AgentSession : ::testing::Test {
    void SetUp() override
    {
        ASSERT_GT(acs.start(opt), 0) << acs.last_error();
        world.point_at(acs.url());
    }
    acs_sim::options opt;
    acs_sim::acs acs;
    AgentWorld world;
};

TEST_F(AgentSession, FirstStartReportsBootstrapAndBootThenEndsCleanly)
{
    world.periodic(1, 2);
    world.start();
    ASSERT_TRUE(acs.wait_sessions(2, 20s, true)) << world.output() << world.log();
    auto s = acs.sessions();
    const auto &first = s[0];
    ASSERT_TRUE(first.completed) << first.end_reason;
    // The timer runs from early start-up, so a periodic event may come
    // first; the boot events keep their own order.
    std::vector<std::string> codes;
    for (const auto &e : first.events)
        if (e.code != "2 PERIODIC")
            codes.push_back(e.code);
    EXPECT_EQ(codes, (std::vector<std::string>{"0 BOOTSTRAP", "1 BOOT"}));
    for (const auto &e : first.events)
        EXPECT_EQ(e.command_key, "") << e.code;
    EXPECT_EQ(first.manufacturer, "Orvane Networks");
    EXPECT_EQ(first.oui, "00D0F1");
    EXPECT_EQ(first.product_class, "QD4410-GW");
    EXPECT_FALSE(first.serial_number.empty());
    EXPECT_EQ(first.max_envelopes, 1);
    EXPECT_EQ(first.retry_count, 0);
    EXPECT_EQ(first.cwmp_namespace, "urn:dslforum-org:cwmp-1-0");
    // UTC, said so: "YYYY-MM-DDThh:mm:ssZ".
    EXPECT_EQ(first.current_time.size(), 20u);
    EXPECT_EQ(first.current_time.back(), 'Z') << first.current_time;
    for (const char *name : {"InternetGatewayDevice.DeviceInfo.SpecVersion",
                             "InternetGatewayDevice.DeviceInfo.HardwareVersion",
                             "InternetGatewayDevice.DeviceInfo.SoftwareVersion",
                             "InternetGatewayDevice.DeviceInfo.ProvisioningCode",
                             "InternetGatewayDevice.ManagementServer.ConnectionRequestURL",
                             "InternetGatewayDevice.ManagementServer.ParameterKey",
                             "InternetGatewayDevice.DeviceSummary",
                             "InternetGatewayDevice.ManagementServer.AliasBasedAddressing"})
        EXPECT_NE(first.find_parameter(name), nullptr) << name;
    // The eight above (forced by TR-098) and the WAN address.
    EXPECT_EQ(first.parameters.size(), 9u);
    // Inform, the empty POST after the InformResponse, and the session ends with the 204.
    ASSERT_GE(first.exchanges.size(), 2u);
    EXPECT_EQ(first.exchanges[0].cpe_method, "Inform");
    EXPECT_EQ(first.exchanges[1].cpe_method, "");

    // The acknowledged events are gone; the next session is periodic.
    const auto &second = s[1];
    EXPECT_TRUE(second.has_event("2 PERIODIC"));
    EXPECT_FALSE(second.has_event("0 BOOTSTRAP"));
    EXPECT_FALSE(second.has_event("1 BOOT"));
    EXPECT_TRUE(world.alive());
}

TEST_F(AgentSession, PeriodicInformFollowsTheInterval)
{
    world.periodic(1, 3);
    world.start();
    ASSERT_TRUE(acs.wait_sessions(4, 30s, true)) << world.log();
    auto s = acs.sessions();
    std::vector<double> starts;
    for (const auto &r : s)
        if (r.has_event("2 PERIODIC"))
            starts.push_back(r.exchanges.front().request.at_s);
    ASSERT_GE(starts.size(), 3u);
    for (size_t i = 1; i < starts.size(); i++) {
        EXPECT_NEAR(starts[i] - starts[i - 1], 3.0, 1.0) << "gap " << i;
    }
}

TEST_F(AgentSession, PeriodicDisabledRaisesNoEvent)
{
    world.periodic(0, 1);
    world.start();
    ASSERT_TRUE(acs.wait_sessions(1, 20s, true));
    std::this_thread::sleep_for(4s);
    EXPECT_EQ(acs.session_count(), 1u);
    EXPECT_TRUE(world.alive());
}

} // namespace
