// The diagnostics thread and the UDP echo server of the real agent beside
// its sessions: a ping runs (and is requested again, which ends it) while
// periodic sessions read its state and the echo server's counters and
// datagrams arrive for the server. In the ThreadSanitizer pass the agent is
// instrumented and any report it writes fails the test.
#include "agent_fixture.h"
#include "listen_port.h"

#include <acs_sim.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

using namespace std::chrono_literals;

namespace
{

const std::string PING = "InternetGatewayDevice.IPPingDiagnostics.";
const std::string ECHO = "InternetGatewayDevice.UDPEchoConfig.";

TEST(DiagnosticsThreads, APingAndTheEchoServerBesideSessions)
{
    if (getuid() != 0)
        GTEST_SKIP() << "echo requests need root here (a raw socket)";
    acs_sim::options opt;
    acs_sim::acs acs;
    ASSERT_GT(acs.start(opt), 0) << acs.last_error();
    AgentWorld world;
    world.point_at(acs.url());
    world.periodic(1, 1);
    int port = pick_listen_port();
    const std::string ping = "SetParameterValues " + PING + "Host=127.0.0.1 " + PING +
                             "NumberOfRepetitions:unsignedInt=40 " + PING +
                             "DiagnosticsState=Requested";
    acs.set_script(1, {ping, "SetParameterValues " + ECHO + "SourceIPAddress=127.0.0.1 " + ECHO +
                                 "UDPPort:unsignedInt=" + std::to_string(port) + " " + ECHO +
                                 "EchoPlusEnabled:boolean=1 " + ECHO + "Enable:boolean=1"});
    acs.set_script(4, {ping});
    acs.set_script(0, {"GetParameterValues " + PING, "GetParameterValues " + ECHO});
    world.start();
    ASSERT_TRUE(acs.wait_sessions(1, 30s, true)) << world.output();

    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(uint16_t(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    auto until = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < until) {
        char payload[32] = "echo";
        sendto(fd, payload, sizeof(payload), 0, reinterpret_cast<sockaddr *>(&to), sizeof(to));
        std::this_thread::sleep_for(50ms);
    }
    close(fd);
    ASSERT_TRUE(acs.wait_sessions(6, 60s, true));
    auto s = acs.sessions();
    bool reported = false;
    for (auto &r : s)
        reported = reported || r.has_event("8 DIAGNOSTICS COMPLETE");
    EXPECT_TRUE(reported);
    EXPECT_TRUE(world.alive()) << world.output();
    EXPECT_EQ(world.output().find("ThreadSanitizer"), std::string::npos) << world.output();
    world.stop();
}

} // namespace
