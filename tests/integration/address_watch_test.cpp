// A WAN address that changes on its own: the host device library notices it
// and reports it on the agent's command queue, and the agent opens a
// "4 VALUE CHANGE" session. The agent, the test ACS and the WAN interface
// live in a network namespace the test makes, where the test may change
// the interface's address.
#include "agent_fixture.h"
#include "command_queue.h"
#include "netns.h"

#include <acs_sim.h>

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace
{

const std::string WIPC = "InternetGatewayDevice.WANDevice.1.WANConnectionDevice.1."
                         "WANIPConnection.1.";
const std::string EXTERNAL = WIPC + "ExternalIPAddress";
// The host interface WANIPConnection 1.1.1 is bound to (store record).
const unsigned REC_WIPC_IFNAME = 0x600000u | (0x4u << 16) | (1u << 12) | (1u << 8) | (1u << 4) | 8u;

int sh(const std::string &cmd)
{
    return system((cmd + " >/dev/null 2>&1").c_str());
}

// One namespace with a WAN interface "wan0", removed at the end.
struct WanNamespace {
    std::string name = "aw" + std::to_string(getpid());
    bool made = false;

    std::string build()
    {
        if (getuid() != 0)
            return "network namespaces need root";
        if (sh("ip netns add " + name) != 0)
            return "this machine cannot create network namespaces";
        made = true;
        std::string ip = "ip -n " + name + " ";
        if (sh(ip + "link set lo up") != 0 ||
            (sh(ip + "link add wan0 type dummy") != 0 &&
             sh(ip + "link add wan0 type veth peer name wan0p") != 0) ||
            sh(ip + "addr add 192.0.2.10/24 dev wan0") != 0 || sh(ip + "link set wan0 up") != 0)
            return "no interface can be made in the namespace";
        return "";
    }
    bool ip(const std::string &args) { return sh("ip -n " + name + " " + args) == 0; }
    ~WanNamespace()
    {
        if (made)
            sh("ip netns del " + name);
    }
};

TEST(AddressWatch, AWanAddressChangeIsReportedAndTheAcsOwnChangeIsNot)
{
    WanNamespace ns;
    std::string why = ns.build();
    if (!why.empty())
        GTEST_SKIP() << why;

    acs_sim::acs acs;
    acs_sim::options opt;
    int port = -1;
    ASSERT_TRUE(in_netns(ns.name, [&] { port = acs.start(opt); }));
    ASSERT_GT(port, 0) << acs.last_error();
    AgentWorld world;
    world.point_at(acs.url());
    world.periodic(0, 3600);
    world.set_text(REC_WIPC_IFNAME, "wan0");
    CommandQueue queue{world.conf + "param.xml", world.dir.path() + "notify.err"};
    queue.remove();
    auto trace = [&] {
        std::string out;
        for (auto &s : acs.sessions()) {
            out += "session " + std::to_string(s.number) + ":";
            for (auto &e : s.events)
                out += " [" + e.code + "]";
            auto *p = s.find_parameter(EXTERNAL);
            out += " " + (p ? p->value : std::string("<no address>")) + "\n";
        }
        return out + world.log();
    };

    // The ACS asks for active notification of the address; the second
    // session sets a static address of its own.
    acs.set_script(1, {"SetParameterAttributes " + EXTERNAL + " 2"});
    acs.set_script(
        2, {"SetParameterValues " + WIPC + "AddressingType=Static " + EXTERNAL + "=203.0.113.5"});
    std::vector<std::string> env = queue.agent_env();
    env.push_back("ORVANE_ADDR_WATCH=1");
    ASSERT_TRUE(in_netns(ns.name, [&] { world.start({"-L", "4", "-M", "1"}, env); }));
    ASSERT_TRUE(acs.wait_sessions(1, 30s, true)) << trace();
    auto boot = acs.sessions()[0];
    ASSERT_EQ(boot.rpcs.size(), 1u);
    EXPECT_EQ(boot.rpcs[0].response_method, "SetParameterAttributesResponse");
    ASSERT_NE(boot.find_parameter(EXTERNAL), nullptr) << trace();
    EXPECT_EQ(boot.find_parameter(EXTERNAL)->value, "192.0.2.10");

    // The interface gets another address (the new one first, so the
    // interface is never without one).
    ASSERT_TRUE(ns.ip("addr add 198.51.100.7/24 dev wan0"));
    ASSERT_TRUE(ns.ip("addr del 192.0.2.10/24 dev wan0"));
    ASSERT_TRUE(acs.wait_sessions(2, 30s, true)) << trace();
    auto changed = acs.sessions()[1];
    EXPECT_TRUE(changed.has_event("4 VALUE CHANGE")) << trace();
    EXPECT_FALSE(changed.has_event("1 BOOT"));
    ASSERT_NE(changed.find_parameter(EXTERNAL), nullptr) << trace();
    EXPECT_EQ(changed.find_parameter(EXTERNAL)->value, "198.51.100.7");
    int listed = 0;
    for (auto &p : changed.parameters)
        listed += p.name == EXTERNAL;
    EXPECT_EQ(listed, 1);
    EXPECT_NE(world.log().find("Receive MQ string: 2 " + EXTERNAL), std::string::npos);
    ASSERT_EQ(changed.rpcs.size(), 1u);
    EXPECT_EQ(changed.rpcs[0].response_method, "SetParameterValuesResponse")
        << changed.rpcs[0].envelope;

    // The address the ACS set is no change of the device's own: several
    // polls later no session has followed.
    std::this_thread::sleep_for(4s);
    EXPECT_EQ(acs.session_count(), 2u) << trace();
    EXPECT_TRUE(world.alive());
    world.stop();
    queue.remove();
}

} // namespace
