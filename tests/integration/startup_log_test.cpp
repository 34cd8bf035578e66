// Start-up logging and agent.conf against a hostile CommandKey: the real
// agent and the test ACS.
#include "agent_fixture.h"
#include "cwmp_rpc.h"

#include <acs_sim.h>

#include <gtest/gtest.h>

#include <algorithm>

using namespace std::chrono_literals;

namespace
{

TEST(StartupLog, EarlyLogLinesAreKeptAndALineFeedNeverReachesAgentConf)
{
    acs_sim::options opt;
    acs_sim::acs acs;
    ASSERT_GT(acs.start(opt), 0) << acs.last_error();
    AgentWorld world;
    world.point_at(acs.url());
    world.periodic(0, 3600);
    // A line feed in the key would shift agent.conf's lines ("M Reboot" lost).
    acs.set_script(1, {"<cwmp:Reboot><CommandKey>a&#10;1</CommandKey></cwmp:Reboot>"});
    world.start();
    ASSERT_TRUE(acs.wait_sessions(1, 30s)) << summary(acs.sessions());
    ASSERT_TRUE(eventually(
        [&] { return world.log().find("Handler thread will closed") != std::string::npos; }, 15s));
    auto s = acs.sessions();
    ASSERT_EQ(s[0].rpcs.size(), 1u);
    EXPECT_EQ(s[0].rpcs[0].response_method, "Fault");
    EXPECT_EQ(s[0].rpcs[0].fault_code, 9002);
    std::string conf = read_file(world.conf + "agent.conf");
    EXPECT_EQ(std::count(conf.begin(), conf.end(), '\n'), 13) << conf;
    EXPECT_EQ(conf.substr(conf.size() - 2), "0\n") << "no reboot pending";
    EXPECT_TRUE(world.alive()) << "no reboot ran";

    // The line written before the logger was set up is in cpe.log, where -M 1
    // sends every line, and nothing complains about the logger.
    EXPECT_EQ(world.output().find("has not been open"), std::string::npos) << world.output();
    std::string log = world.log();
    size_t first = log.find("Orvane TR-069 agent starting");
    EXPECT_NE(first, std::string::npos);
    EXPECT_LT(first, log.find("Parameter file"));
    EXPECT_NE(log.find(",cpe_agent["), std::string::npos);
}

} // namespace
