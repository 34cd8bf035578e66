// The real agent with the TR-181 data model switched on in the store: its
// Inform reports the Device.* fixed parameters.
#include "agent_fixture.h"

#include <acs_sim.h>

#include <gtest/gtest.h>

using namespace std::chrono_literals;

// One session is enough: the agent runs against the simulated ACS until that session is recorded,
// then the parameters it sent are checked by name, count and prefix.
TEST(Tr181Inform, CarriesTheDeviceFixedParameters)
{
    acs_sim::options opt;
    acs_sim::acs acs;
    ASSERT_GT(acs.start(opt), 0) << acs.last_error();
    AgentWorld world;
    world.point_at(acs.url());
    world.periodic(0, 3600);
    // Set before start(), so the first session already uses the model the checks below expect.
    world.set_int(0x30000a, 1);
    world.start();

    ASSERT_TRUE(acs.wait_sessions(1, 20s, true)) << world.output() << world.log();
    auto s = acs.sessions();
    // Stops the test here, since s[0] on an empty list would be undefined.
    ASSERT_FALSE(s.empty());
    const auto &first = s[0];
    ASSERT_TRUE(first.completed) << first.end_reason;
    // Collected only for the failure message, to show what was sent when a name is absent.
    std::string sent;
    for (const auto &p : first.parameters)
        sent += p.name + "=" + p.value + "\n";
    for (const char *name :
         {"Device.RootDataModelVersion", "Device.DeviceInfo.HardwareVersion",
          "Device.DeviceInfo.SoftwareVersion", "Device.DeviceInfo.ProvisioningCode",
          "Device.ManagementServer.ConnectionRequestURL", "Device.ManagementServer.ParameterKey",
          "Device.ManagementServer.AliasBasedAddressing"})
        EXPECT_NE(first.find_parameter(name), nullptr) << name << " not in\n" << sent;
    // The seven TR-181 forces, all of this model.
    EXPECT_EQ(first.parameters.size(), 7u);
    // rfind() with position 0 can match only at the very start, so a name with "Device." further
    // in fails.
    for (const auto &p : first.parameters)
        EXPECT_EQ(p.name.rfind("Device.", 0), 0u) << p.name;
    const auto *sw = first.find_parameter("Device.DeviceInfo.SoftwareVersion");
    ASSERT_NE(sw, nullptr);
    EXPECT_FALSE(sw->value.empty());
    EXPECT_TRUE(world.alive());
}
