// The real agent on IPv6: an ACS at an IPv6 address (a bracketed literal
// in its URL), a file server there, and a connection request to the
// ConnectionRequestURL the agent reports, which names the address it
// reaches its ACS from.
#include "agent_fixture.h"
#include "listen_port.h"
#include "transfer_rpc.h"

#include <acs_sim.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>

using namespace std::chrono_literals;

namespace
{

const char CR_USER[] = "cr6-user";
const char CR_PASS[] = "cr6-pass";
const std::string MS = "InternetGatewayDevice.ManagementServer.";

// A TCP listener on ::1 (port 0: any), or -1 when the machine has none.
int listen6(uint16_t port, uint16_t *bound)
{
    int s = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return -1;
    int one = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in6 a = {};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    a.sin6_port = htons(port);
    socklen_t len = sizeof(a);
    if (bind(s, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0 || listen(s, 8) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
        close(s);
        return -1;
    }
    *bound = ntohs(a.sin6_port);
    return s;
}

// Takes one upload on ::1: reads the request (head and Content-Length
// body) and answers 200. The request head is kept.
struct UploadServer {
    int fd = -1;
    uint16_t port = 0;
    std::string head;
    std::atomic<bool> done{false};
    std::thread t;

    bool start()
    {
        fd = listen6(0, &port);
        if (fd < 0)
            return false;
        t = std::thread([this] { serve(); });
        return true;
    }
    void serve()
    {
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 60000) <= 0)
            return;
        int c = accept(fd, nullptr, nullptr);
        if (c < 0)
            return;
        std::string in;
        char buf[4096];
        size_t need = std::string::npos;
        while (need == std::string::npos || in.size() < need) {
            pollfd q = {c, POLLIN, 0};
            if (poll(&q, 1, 10000) <= 0)
                break;
            ssize_t n = read(c, buf, sizeof(buf));
            if (n <= 0)
                break;
            in.append(buf, size_t(n));
            size_t end = in.find("\r\n\r\n");
            if (end != std::string::npos && need == std::string::npos) {
                head = in.substr(0, end);
                size_t cl = head.find("Content-Length:");
                need = end + 4 + (cl == std::string::npos ? 0 : atol(head.c_str() + cl + 15));
            }
        }
        const char ok[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        send(c, ok, sizeof(ok) - 1, MSG_NOSIGNAL);
        close(c);
        done = true;
    }
    ~UploadServer()
    {
        if (t.joinable())
            t.join();
        if (fd >= 0)
            close(fd);
    }
};

bool cr_port_open(uint16_t port)
{
    int fd = socket(AF_INET6, SOCK_STREAM, 0);
    sockaddr_in6 a = {};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    a.sin6_port = htons(port);
    bool ok = fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0;
    if (fd >= 0)
        close(fd);
    return ok;
}

TEST(Ipv6, SessionUploadAndConnectionRequestOverIpv6)
{
    uint16_t probe = 0;
    int p = listen6(0, &probe);
    if (p < 0)
        GTEST_SKIP() << "this machine has no IPv6 loopback (::1)";
    close(p);

    UploadServer files;
    ASSERT_TRUE(files.start());
    acs_sim::acs acs;
    acs_sim::options opt;
    opt.bind_address = "::1";
    acs.set_script(1, {upload("up6", "2 Vendor Log File",
                              "http://[::1]:" + std::to_string(files.port) + "/up6")});
    acs.set_script(0, {});
    ASSERT_GT(acs.start(opt), 0) << acs.last_error();
    ASSERT_EQ(acs.url(), "http://[::1]:" + std::to_string(acs.port()) + "/acs");

    AgentWorld world;
    world.point_at(acs.url());
    world.periodic(0, 3600);
    uint16_t cr_port = pick_listen_port();
    ASSERT_NE(cr_port, 0);
    world.set_int(0x300011, cr_port);
    world.set_text(0x300012, CR_USER);
    world.set_text(0x300013, CR_PASS);
    world.start();

    // The boot session over IPv6; the Host header brackets the address.
    ASSERT_TRUE(acs.wait_sessions(1, 30s, true)) << world.log();
    auto s = acs.sessions();
    ASSERT_FALSE(s[0].exchanges.empty());
    std::string host = "[::1]:" + std::to_string(acs.port());
    for (auto &x : s[0].exchanges) {
        const std::string *h = x.request.find("Host");
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(*h, host);
    }
    ASSERT_EQ(s[0].rpcs.size(), 1u);
    EXPECT_EQ(s[0].rpcs[0].response_method, "UploadResponse") << s[0].rpcs[0].envelope;

    // The address the agent reaches its ACS from, in brackets.
    const acs_sim::parameter *cr_url = s[0].find_parameter(MS + "ConnectionRequestURL");
    ASSERT_NE(cr_url, nullptr);
    const std::string reported_url = cr_url->value;
    EXPECT_EQ(reported_url, "http://[::1]:" + std::to_string(cr_port) + "/0");

    // The upload to the IPv6 file server, reported in the next session.
    ASSERT_TRUE(eventually([&] { return files.done.load(); }, 30s)) << world.log();
    EXPECT_EQ(files.head.rfind("PUT /up6 HTTP/1.1", 0), 0u) << files.head;
    EXPECT_NE(files.head.find("Host: [::1]:" + std::to_string(files.port)), std::string::npos)
        << files.head;
    ASSERT_TRUE(acs.wait_sessions(2, 30s, true)) << world.log();
    s = acs.sessions();
    EXPECT_TRUE(s[1].has_event("7 TRANSFER COMPLETE"));
    bool reported = false;
    for (auto &x : s[1].exchanges)
        if (x.cpe_method == "TransferComplete") {
            reported = true;
            EXPECT_NE(x.request.body.find("<FaultCode>0</FaultCode>"), std::string::npos)
                << x.request.body;
        }
    EXPECT_TRUE(reported);

    // curl's Digest answer over IPv6 to the URL as reported starts a
    // session.
    ASSERT_TRUE(eventually([&] { return cr_port_open(cr_port); }, 20s));
    EXPECT_EQ(curl("-g --digest -u " + std::string(CR_USER) + ":" + CR_PASS, reported_url), "200");
    ASSERT_TRUE(acs.wait_sessions(3, 30s, true)) << world.log();
    EXPECT_TRUE(acs.sessions()[2].has_event("6 CONNECTION REQUEST"));
    EXPECT_TRUE(world.alive());
}

} // namespace
