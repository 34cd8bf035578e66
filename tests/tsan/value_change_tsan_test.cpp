// The command thread, the session threads and the periodic timer of the real
// agent at work together: value changes, instance changes, new periodic and
// log settings arrive on the command queue while sessions read the tree,
// the timer raises periodic events and the device library's address watcher
// polls, every second. In the ThreadSanitizer pass the agent is instrumented
// and any report it writes fails the test.
#include "agent_fixture.h"
#include "command_queue.h"

#include <acs_sim.h>

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace
{

const std::string IGD = "InternetGatewayDevice.";
const std::string WCD = IGD + "WANDevice.1.WANConnectionDevice.";

TEST(ValueChangeThreads, CommandsSessionsAndTimerTogether)
{
    acs_sim::options opt;
    acs_sim::acs acs;
    ASSERT_GT(acs.start(opt), 0) << acs.last_error();
    AgentWorld world;
    world.point_at(acs.url());
    world.periodic(1, 1);
    CommandQueue queue{world.conf + "param.xml", world.dir.path() + "notify.err"};
    queue.remove();
    // Every session reads values below the table the commands change.
    acs.set_script(0, {"GetParameterValues " + WCD, "GetParameterValues " + IGD + "DeviceInfo."});
    // The device library's address watcher polls beside them every second.
    std::vector<std::string> env = queue.agent_env();
    env.push_back("ORVANE_ADDR_WATCH=1");
    world.start({"-L", "4", "-M", "1"}, env);
    ASSERT_TRUE(eventually([&] { return queue.id() >= 0; }, 60s)) << world.output();

    const std::vector<std::string> commands = {
        "2 " + IGD + "DeviceInfo.ProvisioningCode " + IGD + "DeviceInfo.Description",
        "6 " + WCD + " 3",
        "5 2",
        "2 " + IGD + "ManagementServer.ConnectionRequestURL",
        "7 " + WCD + "3.",
        "9 " + std::to_string(time(nullptr)),
        "8 1",
        "4 3",
        "3 4 1 0 0",
        "5 1",
        "1",
    };
    auto until = std::chrono::steady_clock::now() + 12s;
    size_t sent = 0;
    while (std::chrono::steady_clock::now() < until) {
        ASSERT_TRUE(queue.raw(commands[sent % commands.size()])) << sent;
        sent++;
        std::this_thread::sleep_for(50ms);
    }
    // The tool on the same queue, as a shell user would use it.
    EXPECT_EQ(queue.notify({"changed", IGD + "DeviceInfo.ProvisioningCode"}), 0);
    ASSERT_TRUE(eventually([&] { return queue.id() >= 0 && acs.session_count() >= 3; }, 60s));
    // Let the last commands and sessions run out.
    std::this_thread::sleep_for(3s);
    size_t completed = 0;
    for (auto &s : acs.sessions())
        completed += s.completed;
    EXPECT_GE(completed, 3u);
    EXPECT_TRUE(world.alive()) << world.output();
    EXPECT_EQ(world.output().find("ThreadSanitizer"), std::string::npos) << world.output();
    EXPECT_NE(world.log().find("Invoke process_mq() success"), std::string::npos);
    world.stop();
    queue.remove();
}

} // namespace
