// TCP connection requests against the real agent: curl's Digest answers
// start sessions, everything else is refused without one, and a flood of bad
// requests leaves the server serving with no growth in descriptors or memory.
#include "agent_fixture.h"
#include "listen_port.h"

#include <acs_auth.h>
#include <acs_sim.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <vector>

using namespace std::chrono_literals;

namespace
{

const char CR_USER[] = "cr-user";
const char CR_PASS[] = "cr-pass-word";

int free_tcp_port()
{
    return pick_listen_port();
}

// A connection to the agent's port on 127.0.0.1, from source (another
// loopback address stands for another host).
int connect_local(int port, const char *source = nullptr)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (source) {
        sockaddr_in s = {};
        s.sin_family = AF_INET;
        inet_pton(AF_INET, source, &s.sin_addr);
        if (bind(fd, reinterpret_cast<sockaddr *>(&s), sizeof(s)) != 0) {
            close(fd);
            return -1;
        }
    }
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(port));
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// One request on its own connection; what came back before the close.
std::string raw_request(int port, const std::string &request, const char *source = nullptr)
{
    int fd = connect_local(port, source);
    if (fd < 0)
        return "connect failed";
    send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    shutdown(fd, SHUT_WR);
    std::string out;
    char buf[2048];
    for (;;) {
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 10000) <= 0)
            break;
        ssize_t n = read(fd, buf, sizeof(buf));
        if (n <= 0)
            break;
        out.append(buf, size_t(n));
    }
    close(fd);
    return out;
}

std::string www_authenticate(const std::string &response)
{
    size_t p = response.find("WWW-Authenticate: ");
    if (p == std::string::npos)
        return "";
    p += 18;
    return response.substr(p, response.find("\r\n", p) - p);
}

int count_fds(pid_t pid)
{
    std::string path = "/proc/" + std::to_string(pid) + "/fd";
    DIR *d = opendir(path.c_str());
    if (!d)
        return -1;
    int n = 0;
    while (readdir(d))
        n++;
    closedir(d);
    return n;
}

TEST(ConnReqTcp, CurlDigestStartsSessionsAndBadRequestsDoNot)
{
    acs_sim::acs acs;
    acs_sim::options opt;
    ASSERT_GT(acs.start(opt), 0) << acs.last_error();
    AgentWorld world;
    world.point_at(acs.url());
    world.periodic(0, 3600);
    int port = free_tcp_port();
    world.set_int(0x300011, port);
    world.set_text(0x300012, CR_USER);
    world.set_text(0x300013, CR_PASS);
    world.start();
    ASSERT_TRUE(acs.wait_sessions(1, 30s, true)) << world.log();
    std::string url = "http://127.0.0.1:" + std::to_string(port) + "/0";
    auto boot = acs.sessions();
    const acs_sim::parameter *cr_url =
        boot[0].find_parameter("InternetGatewayDevice.ManagementServer.ConnectionRequestURL");
    ASSERT_NE(cr_url, nullptr);
    EXPECT_EQ(cr_url->value, url) << "the address towards the ACS and the configured port";
    ASSERT_TRUE(eventually(
        [&] {
            int fd = connect_local(port);
            if (fd >= 0)
                close(fd);
            return fd >= 0;
        },
        20s));

    // Refused: each gets a 401 and no session.
    EXPECT_EQ(curl("--digest -u " + std::string(CR_USER) + ":wrong", url), "401");
    EXPECT_EQ(curl("", url), "401") << "no Authorization";
    std::string get = "GET /0 HTTP/1.1\r\nHost: cpe\r\n";
    std::string first = www_authenticate(raw_request(port, get + "\r\n"));
    ASSERT_NE(first, "");
    std::string made_up = first;
    size_t nonce_at = made_up.find("nonce=\"") + 7;
    made_up.replace(nonce_at, made_up.find('"', nonce_at) - nonce_at, std::string(63, 'N'));
    std::string foreign =
        acs_sim::detail::answer_challenge(made_up, "GET", "/0", CR_USER, CR_PASS, 1);
    EXPECT_EQ(raw_request(port, get + "Authorization: " + foreign + "\r\n\r\n").substr(0, 12),
              "HTTP/1.1 401")
        << "answer for a nonce the agent never gave";
    std::string latest = www_authenticate(raw_request(port, get + "\r\n"));
    std::string other_realm = latest;
    other_realm.replace(other_realm.find("DigAuth"), 7, "Realm2");
    std::string wrong_realm =
        acs_sim::detail::answer_challenge(other_realm, "GET", "/0", CR_USER, CR_PASS, 1);
    EXPECT_EQ(raw_request(port, get + "Authorization: " + wrong_realm + "\r\n\r\n").substr(0, 12),
              "HTTP/1.1 401")
        << "wrong realm";
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(acs.session_count(), 1u);

    // Accepted: curl's Digest answer starts a session reporting the request.
    EXPECT_EQ(curl("--digest -u " + std::string(CR_USER) + ":" + CR_PASS, url), "200");
    ASSERT_TRUE(acs.wait_sessions(2, 30s, true)) << world.log();
    EXPECT_TRUE(acs.sessions()[1].has_event("6 CONNECTION REQUEST"));
    EXPECT_FALSE(acs.sessions()[1].has_event("1 BOOT"));

    // A request while a session runs is served, but its session waits its turn.
    acs.set_script(
        3, {acs_sim::rpc_from_line("GetParameterValues InternetGatewayDevice.DeviceInfo."),
            acs_sim::rpc_from_line("GetParameterValues InternetGatewayDevice.ManagementServer.")});
    EXPECT_EQ(curl("--digest -u " + std::string(CR_USER) + ":" + CR_PASS, url), "200");
    ASSERT_TRUE(eventually(
        [&] {
            auto s = acs.sessions();
            return s.size() >= 3 && s[2].inform_seen;
        },
        30s));
    EXPECT_EQ(curl("--digest -u " + std::string(CR_USER) + ":" + CR_PASS, url), "200");
    ASSERT_TRUE(acs.wait_sessions(4, 40s, true)) << world.log();
    {
        auto s = acs.sessions();
        EXPECT_TRUE(s[3].has_event("6 CONNECTION REQUEST"));
        EXPECT_GE(s[3].exchanges.front().request.at_s, s[2].exchanges.back().request.at_s)
            << "sessions never overlap";
        EXPECT_EQ(s[2].rpcs.size(), 2u);
    }

    // A flood of bad requests: no session, no leak, and service afterwards.
    // The last session's sockets close a little after its end.
    std::this_thread::sleep_for(3s);
    size_t sessions_before = acs.session_count();
    int fds_before = count_fds(world.pid);
    long rss_before = world.rss_kib();
    std::string bogus = acs_sim::detail::answer_challenge(latest, "GET", "/0", CR_USER, "x", 1);
    const std::string bad[] = {
        std::string("\x16\x03\x01\x00\xff garbage\r\n\r\n", 17),
        get + "\r\n",
        get + "Authorization: " + bogus + "\r\n\r\n",
        "POST /0 HTTP/1.1\r\nContent-Length: 0\r\n\r\n",
        get + "Authorization: Basic " + std::string(900, 'A') + "\r\n\r\n",
    };
    int answered = 0;
    for (int i = 0; i < 1000; i++) {
        // Each from its own address: one address gets only so many challenges.
        std::string source = "127.1." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
        std::string r = raw_request(port, bad[i % 5], source.c_str());
        answered += r.rfind("HTTP/1.1 401", 0) == 0;
        ASSERT_EQ(r.find("200 OK"), std::string::npos) << i;
    }
    EXPECT_EQ(answered, 400) << "only the well-formed GETs are challenged";
    EXPECT_TRUE(eventually([&] { return count_fds(world.pid) <= fds_before; }, 5s))
        << count_fds(world.pid) << " descriptors, " << fds_before << " before";
    long rss_after = world.rss_kib();
#ifndef __SANITIZE_ADDRESS__
    EXPECT_LT(rss_after - rss_before, 256)
        << rss_before << " KiB before, " << rss_after << " after";
#else
    // The sanitizer's quarantine keeps freed memory resident: figures only.
    printf("resident memory %ld KiB before the flood, %ld after\n", rss_before, rss_after);
#endif

    // An idle client is dropped after its time-out; the good request behind it is served.
    int idle = connect_local(port);
    ASSERT_GE(idle, 0);
    EXPECT_EQ(curl("--digest -u " + std::string(CR_USER) + ":" + CR_PASS, url), "200");
    close(idle);
    ASSERT_TRUE(acs.wait_sessions(sessions_before + 1, 30s, true)) << world.log();
    EXPECT_EQ(acs.session_count(), sessions_before + 1);
    EXPECT_TRUE(acs.sessions().back().has_event("6 CONNECTION REQUEST"));

    // The firewall command went to the device library once, naming the port.
    std::string syscmd = read_file(world.dir.path() + "syscmd.log");
    EXPECT_EQ(syscmd, "iptables -I INPUT 1 -j ACCEPT -i eth1 -p tcp --dport " +
                          std::to_string(port) + "\n");
    EXPECT_TRUE(world.alive());
    EXPECT_EQ(world.log().find(CR_PASS), std::string::npos) << "the password never reaches the log";
}

// The real agent with a test ACS, its connection request port and, unless
// told otherwise, its connection request credentials; the boot session done.
struct CrAgent {
    acs_sim::acs acs;
    AgentWorld world;
    int port = free_tcp_port();
    std::string url;

    bool start(bool credentials = true)
    {
        acs_sim::options opt;
        if (acs.start(opt) <= 0)
            return false;
        world.point_at(acs.url());
        world.periodic(0, 3600);
        world.set_int(0x300011, port);
        if (credentials) {
            world.set_text(0x300012, CR_USER);
            world.set_text(0x300013, CR_PASS);
        }
        world.start();
        url = "http://127.0.0.1:" + std::to_string(port) + "/0";
        return acs.wait_sessions(1, 30s, true) && eventually(
                                                      [&] {
                                                          int fd = connect_local(port);
                                                          if (fd >= 0)
                                                              close(fd);
                                                          return fd >= 0;
                                                      },
                                                      20s);
    }
};

const std::string GET0 = "GET /0 HTTP/1.1\r\nHost: cpe\r\n";

// The ACS's two steps over two connections, with think time between the
// challenge and the answer as a real ACS across a network has; the status
// line of the answer.
std::string acs_connection_request(int port, std::chrono::milliseconds think,
                                   const std::string &user = CR_USER,
                                   const std::string &pass = CR_PASS)
{
    std::string challenge = www_authenticate(raw_request(port, GET0 + "\r\n"));
    if (challenge.empty())
        return "no challenge";
    std::this_thread::sleep_for(think);
    std::string answer = acs_sim::detail::answer_challenge(challenge, "GET", "/0", user, pass, 1);
    std::string r = raw_request(port, GET0 + "Authorization: " + answer + "\r\n\r\n");
    return r.substr(0, r.find("\r\n"));
}

TEST(ConnReqTcp, AnotherHostsRequestsDoNotSpoilTheAcsAnswers)
{
    CrAgent a;
    ASSERT_TRUE(a.start()) << a.world.log();
    // A third party sends unauthenticated requests 20 times a second.
    std::atomic<bool> stop{false};
    std::atomic<int> third_party_sent{0};
    std::thread noise([&] {
        while (!stop) {
            raw_request(a.port, GET0 + "\r\n", "127.0.0.2");
            third_party_sent++;
            std::this_thread::sleep_for(50ms);
        }
    });
    int accepted = 0;
    std::string last_answer;
    for (int i = 0; i < 20; i++) {
        std::string status = acs_connection_request(a.port, 150ms);
        accepted += status == "HTTP/1.1 200 OK";
        EXPECT_EQ(status, "HTTP/1.1 200 OK") << "request " << i;
        std::this_thread::sleep_for(100ms);
    }
    stop = true;
    noise.join();
    EXPECT_EQ(accepted, 20) << third_party_sent << " requests of the third party meanwhile";
    EXPECT_GE(third_party_sent, 20);

    // A replayed answer is told its nonce is stale.
    std::string challenge = www_authenticate(raw_request(a.port, GET0 + "\r\n"));
    std::string answer =
        acs_sim::detail::answer_challenge(challenge, "GET", "/0", CR_USER, CR_PASS, 1);
    std::string req = GET0 + "Authorization: " + answer + "\r\n\r\n";
    EXPECT_EQ(raw_request(a.port, req).rfind("HTTP/1.1 200 OK", 0), 0u);
    std::string again = raw_request(a.port, req);
    EXPECT_EQ(again.rfind("HTTP/1.1 401 ", 0), 0u) << again;
    EXPECT_NE(www_authenticate(again).find(", stale=true"), std::string::npos) << again;
    // The sessions asked for arrive (requests during a session share the next one).
    EXPECT_TRUE(a.acs.wait_sessions(2, 30s, true)) << a.world.log();
    EXPECT_TRUE(a.world.alive());
}

TEST(ConnReqTcp, IdleConnectionsDoNotHoldUpTheAcs)
{
    CrAgent a;
    ASSERT_TRUE(a.start()) << a.world.log();
    int fds_before = count_fds(a.world.pid);
    // 50 connections that never send: 30 from one host, 20 from 20 others.
    std::vector<int> idle;
    for (int i = 0; i < 50; i++) {
        std::string source = i < 30 ? "127.0.0.2" : "127.0.1." + std::to_string(i);
        int fd = connect_local(a.port, source.c_str());
        ASSERT_GE(fd, 0) << i;
        idle.push_back(fd);
    }
    std::this_thread::sleep_for(200ms); // all of them are in the agent's hands
    auto t0 = std::chrono::steady_clock::now();
    std::string status = acs_connection_request(a.port, 0ms);
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_EQ(status, "HTTP/1.1 200 OK");
    EXPECT_LT(took, 1.0) << "challenge and answer took " << took << " s";
    EXPECT_TRUE(a.acs.wait_sessions(2, 30s, true)) << a.world.log();

    // The agent closes them all: the ones over the per-host cap at once, the
    // rest when their time for a request head is up.
    int closed = 0;
    for (int fd : idle) {
        pollfd p = {fd, POLLIN, 0};
        char c;
        if (poll(&p, 1, 10000) == 1 && read(fd, &c, 1) <= 0)
            closed++;
        close(fd);
    }
    EXPECT_EQ(closed, 50);
    EXPECT_TRUE(eventually([&] { return count_fds(a.world.pid) <= fds_before; }, 10s))
        << count_fds(a.world.pid) << " descriptors, " << fds_before << " before";
    std::string log = a.world.log();
    EXPECT_NE(log.find("Too many connections from one source"), std::string::npos);
    EXPECT_TRUE(a.world.alive());
}

TEST(ConnReqTcp, UnsetCredentialsAcceptNothing)
{
    CrAgent a;
    ASSERT_TRUE(a.start(false)) << a.world.log();
    // Answers computed with the empty values the agent holds (each answer
    // is challenged again: eight challenges stay within one host's burst).
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(acs_connection_request(a.port, 0ms, "", ""),
                  "HTTP/1.1 401 Authorization Required")
            << i;
    EXPECT_EQ(curl("--digest -u :", a.url), "401");
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(a.acs.session_count(), 1u) << "no session";
    std::string log = a.world.log();
    const std::string line = "Connection requests are refused until the ACS sets";
    size_t first = log.find(line);
    EXPECT_NE(first, std::string::npos) << log;
    EXPECT_EQ(log.find(line, first + 1), std::string::npos) << "logged once";
}

// An ACS that asks again and again (a burst of valid connection requests
// beyond what one source is challenged for): each one gets 200 (accepted)
// or 503 (TR-069's answer when the CPE takes no more), none a bare close,
// which an ACS reports as a device that is offline.
TEST(ConnReqTcp, BurstBeyondTheRateLimitIsAnswered503)
{
    CrAgent a;
    ASSERT_TRUE(a.start()) << a.world.log();
    const int sent = 3 * 10; // three times a source's burst of challenges
    int accepted = 0, busy = 0;
    std::vector<int> others;
    for (int i = 0; i < sent; i++) {
        int st = acs_sim::send_connection_request(a.url, CR_USER, CR_PASS);
        accepted += st == 200;
        busy += st == 503;
        if (st != 200 && st != 503)
            others.push_back(st);
    }
    EXPECT_TRUE(others.empty()) << testing::PrintToString(others) << "\n" << a.world.log();
    EXPECT_GE(accepted, 1);
    EXPECT_GE(busy, 1) << "the burst went beyond the limit";
    // Accepted requests still start their session.
    EXPECT_TRUE(eventually(
        [&] {
            auto s = a.acs.sessions();
            for (auto &r : s)
                if (r.has_event("6 CONNECTION REQUEST") && r.completed)
                    return true;
            return false;
        },
        30s))
        << a.world.log();
    EXPECT_TRUE(a.world.alive());
}

TEST(ConnReqTcp, RequestsOverIpv6)
{
    int probe = socket(AF_INET6, SOCK_STREAM, 0);
    sockaddr_in6 lo = {};
    lo.sin6_family = AF_INET6;
    lo.sin6_addr = in6addr_loopback;
    bool have_v6 = probe >= 0 && bind(probe, reinterpret_cast<sockaddr *>(&lo), sizeof(lo)) == 0;
    if (probe >= 0)
        close(probe);
    if (!have_v6)
        GTEST_SKIP() << "no IPv6 loopback here";
    CrAgent a;
    ASSERT_TRUE(a.start()) << a.world.log();
    std::string url6 = "http://[::1]:" + std::to_string(a.port) + "/0";
    EXPECT_EQ(curl("-g --digest -u " + std::string(CR_USER) + ":wrong", url6), "401");
    EXPECT_EQ(curl("-g --digest -u " + std::string(CR_USER) + ":" + CR_PASS, url6), "200");
    ASSERT_TRUE(a.acs.wait_sessions(2, 30s, true)) << a.world.log();
    EXPECT_TRUE(a.acs.sessions()[1].has_event("6 CONNECTION REQUEST"));
    // IPv4 goes on beside it.
    EXPECT_EQ(curl("--digest -u " + std::string(CR_USER) + ":" + CR_PASS, a.url), "200");
    ASSERT_TRUE(a.acs.wait_sessions(3, 30s, true)) << a.world.log();
}

} // namespace
