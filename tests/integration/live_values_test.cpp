// Values Linux has, read by the host device library and answered by the
// real agent: the agent runs in a network namespace the test makes, with a
// veth pair to a second one; traffic of a known size moves the counters of
// Device.Ethernet.Interface, and a link set down shows as down.
#include "agent_fixture.h"
#include "cwmp_rpc.h"
#include "listen_port.h"
#include "netns.h"

#include <acs_sim.h>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

using namespace std::chrono_literals;

namespace
{

// Returns the wait status from system(), so only a comparison with 0 means anything: a command
// that exits with 1 comes back as 256.
int sh(const std::string &cmd)
{
    return system((cmd + " >/dev/null 2>&1").c_str());
}

// Two namespaces joined by a veth pair: "lan0" (192.0.2.1) where the agent
// runs, "lan0p" (192.0.2.2) in the other.
struct Pair {
    // Namespace names are machine-wide; the process id keeps two test processes running at once
    // from taking each other's.
    std::string a = "lva" + std::to_string(getpid()), b = "lvb" + std::to_string(getpid());
    bool made_a = false, made_b = false;
    // Returns "" once the pair is up, otherwise the reason the test gives for skipping. What was
    // made before a failure stays recorded in made_a and made_b, so the destructor can still
    // remove it.
    std::string build()
    {
        if (getuid() != 0)
            return "network namespaces need root";
        made_a = sh("ip netns add " + a) == 0;
        made_b = made_a && sh("ip netns add " + b) == 0;
        if (!made_b)
            return "this machine cannot create network namespaces";
        if (sh("ip -n " + a + " link set lo up") != 0 ||
            sh("ip -n " + a + " link add lan0 type veth peer name lan0p netns " + b) != 0 ||
            sh("ip -n " + a + " addr add 192.0.2.1/24 dev lan0") != 0 ||
            sh("ip -n " + b + " addr add 192.0.2.2/24 dev lan0p") != 0 ||
            sh("ip -n " + a + " link set lan0 up") != 0 ||
            sh("ip -n " + b + " link set lan0p up") != 0)
            return "no veth pair can be made";
        return "";
    }
    // Deleting a namespace takes its veth end along, and with one end the other goes too, so the
    // links need no removal of their own.
    ~Pair()
    {
        if (made_a)
            sh("ip netns del " + a);
        if (made_b)
            sh("ip netns del " + b);
    }
};

// Sends count datagrams of size bytes to the address (from the calling
// thread's namespace); the number sent.
int send_datagrams(const char *to, int count, size_t size)
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0)
        return 0;
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_port = htons(9); // discard
    inet_pton(AF_INET, to, &dst.sin_addr);
    std::string payload(size, 'x');
    int sent = 0;
    // Counts a datagram only when sendto took all of it. Nothing has to listen on the port: UDP
    // sending succeeds without a receiver, and the interface counters move all the same.
    for (int i = 0; i < count; i++)
        sent += sendto(fd, payload.data(), size, 0, reinterpret_cast<sockaddr *>(&dst),
                       sizeof(dst)) == static_cast<ssize_t>(size);
    close(fd);
    return sent;
}

long long value(const acs_sim::rpc_result &r, const std::string &name)
{
    // A name the answer lacks gives -1. If two answers both lack it their difference is 0, which
    // fails the minimums checked below.
    const auto *v = value_of(r, name);
    return v ? atoll(v->value.c_str()) : -1;
}

TEST(LiveValues, EthernetCountersMoveWithTrafficAndALinkDownShowsDown)
{
    // Declared before the ACS and the agent's world, so it is destroyed after them.
    Pair ns;
    std::string why = ns.build();
    if (!why.empty())
        GTEST_SKIP() << why;
    acs_sim::acs acs;
    int port = -1;
    // A socket belongs to the network namespace of the thread that creates it, so the ACS has to
    // be started from inside the agent's.
    ASSERT_TRUE(in_netns(ns.a, [&] { port = acs.start(acs_sim::options{}); }));
    ASSERT_GT(port, 0) << acs.last_error();
    AgentWorld world;
    world.point_at(acs.url());
    world.periodic(0, 3600);
    world.set_int(0x30000a, 1);
    // Ethernet.Interface.1 is lan0 (its store record).
    world.set_text(0x600000u | (0xDu << 16) | (1u << 12) | 1u, "lan0");
    int cr_port = pick_listen_port();
    world.set_int(0x300011, cr_port);
    world.set_text(0x300012, "cr");
    world.set_text(0x300013, "cr-secret");
    const std::string eth = "Device.Ethernet.Interface.1.";
    std::string read = gpv({eth});
    // The same read in three sessions gives comparable snapshots: before the traffic, after it,
    // and with the link down.
    acs.set_script(1, {read});
    acs.set_script(2, {read});
    acs.set_script(3, {read});
    ASSERT_TRUE(in_netns(ns.a, [&] { world.start({"-L", "3", "-M", "1"}); }));
    ASSERT_TRUE(acs.wait_sessions(1, 30s, true)) << world.log();
    auto request = [&] {
        int status = -1;
        std::string url = "http://127.0.0.1:" + std::to_string(cr_port) + "/0";
        in_netns(ns.a, [&] {
            for (int i = 0; i < 100 && status != 200; i++) {
                status = acs_sim::send_connection_request(url, "cr", "cr-secret");
                if (status != 200)
                    std::this_thread::sleep_for(100ms);
            }
        });
        return status;
    };

    // 200 datagrams of 1000 bytes each way.
    int out = 0, in = 0;
    ASSERT_TRUE(in_netns(ns.a, [&] { out = send_datagrams("192.0.2.2", 200, 1000); }));
    ASSERT_TRUE(in_netns(ns.b, [&] { in = send_datagrams("192.0.2.1", 200, 1000); }));
    ASSERT_EQ(out, 200);
    ASSERT_EQ(in, 200);
    ASSERT_EQ(request(), 200);
    ASSERT_TRUE(acs.wait_sessions(2, 30s, true)) << world.log();

    // The link goes down.
    ASSERT_EQ(sh("ip -n " + ns.a + " link set lan0 down"), 0);
    // The request travels over loopback, so lan0 being down does not cut it off.
    ASSERT_EQ(request(), 200);
    ASSERT_TRUE(acs.wait_sessions(3, 30s, true)) << world.log();

    auto s = acs.sessions();
    const auto &before = s[0].rpcs.at(0), &after = s[1].rpcs.at(0), &down = s[2].rpcs.at(0);
    ASSERT_EQ(before.response_method, "GetParameterValuesResponse") << before.envelope;
    EXPECT_EQ(value_of(before, eth + "Name")->value, "lan0");
    EXPECT_EQ(value_of(before, eth + "Status")->value, "Up");
    char mac[32] = {};
    // The -o option puts the whole link on one line, so a single fgets sees the address.
    FILE *m = popen(("ip -n " + ns.a + " -o link show lan0").c_str(), "r");
    char line[512] = {};
    if (m) {
        if (fgets(line, sizeof(line), m)) {
            const char *at = strstr(line, "link/ether ");
            // "link/ether " is 11 characters long, and a MAC address is 17: six pairs of digits
            // and five colons.
            if (at)
                snprintf(mac, sizeof(mac), "%.17s", at + 11);
        }
        pclose(m);
    }
    std::string want_mac(mac, strcspn(mac, "\n"));
    // ip prints the address in lower case while the agent's value is expected in upper case: 0a:1b
    // becomes 0A:1B.
    for (auto &c : want_mac)
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(value_of(before, eth + "MACAddress")->value, want_mac);
    // At least the payloads and their UDP/IP/Ethernet heads (42 bytes).
    EXPECT_GE(value(after, eth + "Stats.BytesSent") - value(before, eth + "Stats.BytesSent"),
              200 * 1042);
    // Each frame is 1000 + 8 (UDP) + 20 (IP) + 14 (Ethernet) = 1042 bytes, so 200 make 208400. It
    // is a minimum because other traffic, such as ARP, can add to the counters.
    EXPECT_GE(value(after, eth + "Stats.BytesReceived") -
                  value(before, eth + "Stats.BytesReceived"),
              200 * 1042);
    EXPECT_GE(value(after, eth + "Stats.PacketsSent") - value(before, eth + "Stats.PacketsSent"),
              200);
    EXPECT_GE(value(after, eth + "Stats.PacketsReceived") -
                  value(before, eth + "Stats.PacketsReceived"),
              200);
    EXPECT_EQ(value_of(after, eth + "Status")->value, "Up");
    EXPECT_EQ(value_of(down, eth + "Status")->value, "Down");
}

} // namespace
