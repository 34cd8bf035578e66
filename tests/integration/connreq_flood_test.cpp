// Connection requests while a host on the LAN that holds many addresses
// floods the agent: challenges drawn from 256 addresses of one IPv6 /64 (in
// a network namespace the test makes, the addresses on one interface),
// wrong answers from all of them, and silent connections from 64 IPv4
// addresses that are opened again as soon as the agent closes them. The
// ACS's own requests, challenge and answer on two connections with think
// time between, must keep getting in.
#include "agent_fixture.h"
#include "listen_port.h"

#include <acs_auth.h>
#include <acs_sim.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace
{

const char CR_USER[] = "flood-cr-user";
const char CR_PASS[] = "flood-cr-pass";
const std::string GET0 = "GET /0 HTTP/1.1\r\nHost: cpe\r\n";
// The LAN host's /64 and the agent's address on it (documentation prefix).
const char PREFIX[] = "2001:db8:36::";
const char AGENT6[] = "2001:db8:36::1";
// A flood writes many log lines: a log large enough that none is rotated away.
const std::vector<std::string> BIG_LOG_ARGS = {"-L", "4", "-M", "1", "-S", "16384"};
const std::vector<std::string> BIG_LOG_ENV = {"ORVANE_LOG_SIZE_MAX=16384"};

int sh(const std::string &cmd)
{
    return system((cmd + " >/dev/null 2>&1").c_str());
}

// Moves the calling thread into the namespace.
bool enter(const std::string &ns)
{
    int fd = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = setns(fd, CLONE_NEWNET) == 0;
    close(fd);
    return ok;
}

sockaddr_storage address(const std::string &text, int port, socklen_t *len)
{
    sockaddr_storage ss = {};
    if (text.find(':') != std::string::npos) {
        auto *a = reinterpret_cast<sockaddr_in6 *>(&ss);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET6, text.c_str(), &a->sin6_addr);
        *len = sizeof(*a);
    } else {
        auto *a = reinterpret_cast<sockaddr_in *>(&ss);
        a->sin_family = AF_INET;
        a->sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, text.c_str(), &a->sin_addr);
        *len = sizeof(*a);
    }
    return ss;
}

// A connection from source to to:port, -1 when it cannot be made.
int connect_from(const std::string &source, const std::string &to, int port)
{
    socklen_t slen, dlen;
    sockaddr_storage s = address(source, 0, &slen), d = address(to, port, &dlen);
    int fd = socket(s.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (bind(fd, reinterpret_cast<sockaddr *>(&s), slen) != 0 ||
        connect(fd, reinterpret_cast<sockaddr *>(&d), dlen) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// One request on its own connection; what came back before the close.
std::string request(const std::string &source, const std::string &to, int port,
                    const std::string &text)
{
    int fd = connect_from(source, to, port);
    if (fd < 0)
        return "connect failed";
    send(fd, text.data(), text.size(), MSG_NOSIGNAL);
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

std::string status_line(const std::string &r)
{
    return r.substr(0, r.find("\r\n"));
}

std::string www_authenticate(const std::string &response)
{
    size_t p = response.find("WWW-Authenticate: ");
    if (p == std::string::npos)
        return "";
    p += 18;
    return response.substr(p, response.find("\r\n", p) - p);
}

// The ACS's two steps, from source, with think time between the challenge
// and the answer as an ACS across a network has; the answer's status line.
std::string acs_request(const std::string &source, const std::string &to, int port,
                        std::chrono::milliseconds think, const std::string &pass = CR_PASS)
{
    std::string challenge = www_authenticate(request(source, to, port, GET0 + "\r\n"));
    if (challenge.empty())
        return "no challenge";
    std::this_thread::sleep_for(think);
    std::string answer =
        acs_sim::detail::answer_challenge(challenge, "GET", "/0", CR_USER, pass, 1);
    return status_line(request(source, to, port, GET0 + "Authorization: " + answer + "\r\n\r\n"));
}

size_t count_of(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1))
        n++;
    return n;
}

// A namespace of this test with one interface holding the agent's address
// and 256 more of the same /64; removed at the end.
struct FloodLab {
    std::string ns = "crf" + std::to_string(getpid());
    bool made = false;
    std::string why_not;
    std::vector<std::string> hosts; // the flooding host's addresses

    bool build()
    {
        if (getuid() != 0) {
            why_not = "network namespaces need root";
            return false;
        }
        if (sh("ip netns add " + ns) != 0) {
            why_not = "this machine cannot create network namespaces";
            return false;
        }
        made = true;
        // A veth pair inside the namespace: v0 holds the link's addresses.
        std::string batch = "link set lo up\nlink add v0 type veth peer name v1\n"
                            "link set v0 up\nlink set v1 up\naddr add " +
                            std::string(AGENT6) + "/64 dev v0 nodad\n";
        for (int i = 0; i < 256; i++) {
            char a[64];
            snprintf(a, sizeof(a), "%s%x:%x", PREFIX, 0xa000 + i / 16, 0x100 + i);
            hosts.push_back(a);
            batch += "addr add " + std::string(a) + "/64 dev v0 nodad\n";
        }
        std::string file = "/tmp/" + ns + ".batch";
        write_file(file, batch);
        bool ok = sh("ip -n " + ns + " -batch " + file) == 0;
        unlink(file.c_str());
        if (!ok)
            why_not = "a veth pair with IPv6 addresses cannot be made here";
        return ok;
    }
    ~FloodLab()
    {
        if (made)
            sh("ip netns del " + ns);
    }
};

// The real agent inside the lab's namespace with the test ACS beside it.
struct FloodAgent {
    acs_sim::acs acs;
    AgentWorld world;
    int port = pick_listen_port();

    bool start(FloodLab &lab)
    {
        bool ok = false;
        std::thread t([&] {
            if (!enter(lab.ns))
                return;
            acs_sim::options opt;
            if (acs.start(opt) <= 0)
                return;
            world.point_at(acs.url());
            world.periodic(0, 3600);
            world.set_int(0x300011, port);
            world.set_text(0x300012, CR_USER);
            world.set_text(0x300013, CR_PASS);
            world.start(BIG_LOG_ARGS, BIG_LOG_ENV);
            ok = true;
        });
        t.join();
        return ok && acs.wait_sessions(1, 30s, true);
    }
};

TEST(ConnReqFlood, AnIpv6SubnetCannotFlushTheAcsNoncesNorGuessThePassword)
{
    FloodLab lab;
    if (!lab.build())
        GTEST_SKIP() << lab.why_not;
    FloodAgent a;
    ASSERT_TRUE(a.start(lab)) << a.world.log();
    // The agent serves IPv6 on its address in the namespace.
    std::string probe;
    ASSERT_TRUE(eventually(
        [&] {
            std::thread t([&] {
                if (enter(lab.ns))
                    probe = status_line(request(lab.hosts[0], AGENT6, a.port, GET0 + "\r\n"));
            });
            t.join();
            return probe == "HTTP/1.1 401 Authorization Required";
        },
        20s))
        << probe << a.world.log();

    // Phase 1: 256 addresses draw challenges, 400 requests a second in all
    // (1.6 a second each), while the ACS makes ten requests from its own
    // address, each answer 300 ms after its challenge.
    std::atomic<bool> stop{false};
    std::atomic<int> flood_sent{0}, flood_challenged{0}, wrong_issued{0}, wrong_checked{0},
        wrong_busy{0};
    std::atomic<bool> guessing{false};
    std::string guess_nonce;
    auto flooder = [&](int first) {
        if (!enter(lab.ns))
            return;
        for (int i = first; !stop; i += 8) {
            const std::string &src = lab.hosts[size_t(i) % lab.hosts.size()];
            if (!guessing) {
                std::string r = request(src, AGENT6, a.port, GET0 + "\r\n");
                flood_sent++;
                flood_challenged += r.rfind("HTTP/1.1 401 ", 0) == 0;
                std::this_thread::sleep_for(20ms); // 8 threads: 400 a second
            } else {
                // Phase 2: wrong answers as fast as they go, 3000 in all.
                if (wrong_issued++ >= 3000)
                    break;
                std::string answer = acs_sim::detail::answer_challenge(
                    guess_nonce, "GET", "/0", CR_USER, "guess-" + std::to_string(i), 1);
                std::string r =
                    request(src, AGENT6, a.port, GET0 + "Authorization: " + answer + "\r\n\r\n");
                // 503: not checked. A checked wrong answer gets a new
                // challenge, or is closed once the subnet has no
                // challenges left.
                std::string st = status_line(r);
                bool busy = st == "HTTP/1.1 503 Service Unavailable";
                wrong_busy += busy;
                wrong_checked += !busy;
                EXPECT_TRUE(busy || st == "HTTP/1.1 401 Authorization Required" || st.empty())
                    << st;
            }
        }
    };
    std::vector<std::thread> flood;
    for (int t = 0; t < 8; t++)
        flood.emplace_back(flooder, t);

    int accepted = 0;
    std::vector<std::string> seen;
    std::thread acs_side([&] {
        if (!enter(lab.ns))
            return;
        std::this_thread::sleep_for(500ms); // the flood is under way
        for (int i = 0; i < 10; i++) {
            std::string st = acs_request("127.0.0.1", "127.0.0.1", a.port, 300ms);
            seen.push_back(st);
            accepted += st == "HTTP/1.1 200 OK";
            std::this_thread::sleep_for(100ms);
        }
    });
    acs_side.join();
    EXPECT_GE(accepted, 7) << flood_sent << " flood requests, " << flood_challenged
                           << " challenged; the ACS saw " << testing::PrintToString(seen);
    EXPECT_GT(flood_sent, 1000);
    // The subnet is one source: its challenges are limited like one host's.
    EXPECT_LT(flood_challenged, flood_sent / 4) << flood_sent;

    // Phase 2: every address of the subnet guesses the password on a nonce
    // it was given; the ACS goes on meanwhile.
    std::thread nonce_side([&] {
        if (enter(lab.ns))
            guess_nonce =
                www_authenticate(request("127.0.0.2", "127.0.0.1", a.port, GET0 + "\r\n"));
    });
    nonce_side.join();
    ASSERT_FALSE(guess_nonce.empty());
    auto guess_start = std::chrono::steady_clock::now();
    guessing = true;
    int accepted_while_guessing = 0;
    seen.clear();
    std::thread acs_again([&] {
        if (!enter(lab.ns))
            return;
        for (int i = 0; i < 10; i++) {
            std::string st = acs_request("127.0.0.1", "127.0.0.1", a.port, 300ms);
            seen.push_back(st);
            accepted_while_guessing += st == "HTTP/1.1 200 OK";
        }
    });
    acs_again.join();
    // The guessers finish their 3000 (bounded), then everything stops.
    for (auto &t : flood)
        t.join();
    stop = true;
    double spent =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - guess_start).count();
    EXPECT_GE(accepted_while_guessing, 7) << testing::PrintToString(seen);
    EXPECT_EQ(wrong_checked + wrong_busy, 3000);
    // One source: its burst, then one answer checked per refill period.
    EXPECT_LE(wrong_checked, 5 + 1 + int(spent * 1000 / 2000))
        << wrong_checked << " wrong answers checked in " << spent << " s";
    EXPECT_GE(wrong_busy, 2900);
    ASSERT_TRUE(a.acs.wait_sessions(2, 30s, true)) << a.world.log();
    EXPECT_TRUE(a.acs.sessions()[1].has_event("6 CONNECTION REQUEST"));

    // The subnet's connections count as one source's: of 64 silent ones
    // from 64 of its addresses the agent keeps 8 and closes the rest at once.
    // The log may rotate meanwhile: its last two files are read together.
    auto log2 = [&] { return read_file(a.world.conf + "cpe.log.bak") + a.world.log(); };
    std::string before = log2();
    std::vector<int> idle;
    std::thread open_side([&] {
        if (!enter(lab.ns))
            return;
        for (int i = 0; i < 64; i++)
            idle.push_back(connect_from(lab.hosts[size_t(i) * 4], AGENT6, a.port));
    });
    open_side.join();
    const std::string over = "Too many connections from one source";
    size_t base = count_of(before, over);
    EXPECT_TRUE(eventually([&] { return count_of(log2(), over) >= base + 56; }, 10s))
        << count_of(log2(), over) - base;
    for (int fd : idle)
        if (fd >= 0)
            close(fd);
    EXPECT_EQ(count_of(log2(), over), base + 56);
    EXPECT_TRUE(a.world.alive());
    EXPECT_EQ(a.world.log().find(CR_PASS), std::string::npos);
}

TEST(ConnReqFlood, SilentConnectionsOfManyHostsDoNotPushTheAcsOut)
{
    // 64 hosts (loopback addresses 127.3.0.x stand for them) hold 5 silent
    // connections each, under the 8 one host may hold, and open a new one
    // as soon as the agent closes one: 320 against a table of 64.
    acs_sim::acs acs;
    acs_sim::options opt;
    ASSERT_GT(acs.start(opt), 0) << acs.last_error();
    AgentWorld world;
    int port = pick_listen_port();
    world.point_at(acs.url());
    world.periodic(0, 3600);
    world.set_int(0x300011, port);
    world.set_text(0x300012, CR_USER);
    world.set_text(0x300013, CR_PASS);
    world.start(BIG_LOG_ARGS, BIG_LOG_ENV);
    ASSERT_TRUE(acs.wait_sessions(1, 30s, true)) << world.log();
    ASSERT_TRUE(eventually(
        [&] {
            int fd = connect_from("127.0.0.1", "127.0.0.1", port);
            if (fd >= 0)
                close(fd);
            return fd >= 0;
        },
        20s));

    std::atomic<bool> stop{false};
    std::atomic<long> reopened{0};
    auto host = [&](int h) {
        std::string src = "127.3.0." + std::to_string(h + 1);
        std::vector<pollfd> fds;
        for (int i = 0; i < 5; i++)
            fds.push_back({connect_from(src, "127.0.0.1", port), POLLIN, 0});
        while (!stop) {
            if (poll(fds.data(), fds.size(), 50) <= 0)
                continue;
            for (auto &p : fds) {
                if (p.fd >= 0 && !p.revents)
                    continue;
                char c;
                if (p.fd >= 0 && read(p.fd, &c, 1) > 0)
                    continue;
                if (p.fd >= 0)
                    close(p.fd);
                p.fd = connect_from(src, "127.0.0.1", port);
                p.revents = 0;
                reopened++;
            }
        }
        for (auto &p : fds)
            if (p.fd >= 0)
                close(p.fd);
    };
    std::vector<std::thread> hosts;
    for (int h = 0; h < 64; h++)
        hosts.emplace_back(host, h);
    std::this_thread::sleep_for(1s); // the table is full and churning
    int accepted = 0;
    std::vector<std::string> seen;
    for (int i = 0; i < 10; i++) {
        std::string st = acs_request("127.0.0.1", "127.0.0.1", port, 100ms);
        seen.push_back(st);
        accepted += st == "HTTP/1.1 200 OK";
    }
    long churn = reopened;
    stop = true;
    for (auto &t : hosts)
        t.join();
    EXPECT_GE(accepted, 8) << testing::PrintToString(seen) << ", " << churn
                           << " connections re-opened";
    EXPECT_GT(churn, 64) << "the table was full and connections gave way";
    EXPECT_NE(world.log().find("Connection table full"), std::string::npos);
    ASSERT_TRUE(acs.wait_sessions(2, 30s, true)) << world.log();
    EXPECT_TRUE(world.alive());
}

} // namespace
