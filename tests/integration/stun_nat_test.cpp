// STUN and UDP connection requests through real networks the test builds:
// network namespaces joined by veth pairs, a router namespace that
// masquerades with iptables, Debian's stund as the STUN server, the real
// agent behind the NAT and another one without a NAT.
//
//   cpe (192.0.2.2) -- (192.0.2.1) nat (198.51.100.1) -- (198.51.100.2) acs
//   plain (203.0.113.2) ------------------------------- (203.0.113.1) acs
//
// Every address lives in the test's own namespaces (documentation ranges).
#include "agent_fixture.h"
#include "netns.h"

#include <acs_sim.h>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <arpa/inet.h>
#include <atomic>
#include <fcntl.h>
#include <functional>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>

using namespace std::chrono_literals;

namespace
{

// prepare stores this pair in the agent and udp_request signs with it. A request built from both
// is well signed, so a refusal comes from the field that a test changed on purpose.
const char CR_USER[] = "udp-cr-user";
const char CR_PASS[] = "udp-cr-pass";

// Gives the raw status of system(), so 0 means that the shell ran and the command succeeded. The
// command's output is thrown away; callers learn of a failure from the status alone.
int sh(const std::string &cmd)
{
    return system((cmd + " >/dev/null 2>&1").c_str());
}

// Namespaces named after this process, removed (with their veths) at the end.
struct NetLab {
    // The process ID keeps runs side by side apart, and the short prefix leaves room in the 15
    // characters Linux allows an interface name: process 4242 gets cr4242c0. Labs of one process
    // share the tag, so one must be destroyed before the next makes a namespace of the same name.
    std::string tag = "cr" + std::to_string(getpid());
    // Full names in the order of creation. The destructor deletes just these, so a lab that was
    // only half built is cleared away too.
    std::vector<std::string> made;
    // Set where build returns false, as the text for the skipped test. add does not set it, so
    // tests that call add directly bring their own text.
    std::string why_not;

    std::string ns(const std::string &n) const { return tag + n; }
    bool add(const std::string &n)
    {
        if (sh("ip netns add " + ns(n)) != 0)
            return false;
        // Recorded before the loopback step, so the namespace is deleted even when that step
        // fails.
        made.push_back(ns(n));
        return sh("ip -n " + ns(n) + " link set lo up") == 0;
    }
    // cmd is one program with its arguments: the outer shell splits it and ip runs it inside the
    // namespace without a second shell.
    bool in(const std::string &n, const std::string &cmd)
    {
        return sh("ip netns exec " + ns(n) + " " + cmd) == 0;
    }
    // Makes the pair with tagged names, one end in each namespace, then gives the ends their short
    // names. The renaming comes first because the later commands use the short names, and because
    // it is done while the links are still down. The chain stops at the first command that fails.
    bool link(const std::string &a, const std::string &ia, const std::string &addr_a,
              const std::string &b, const std::string &ib, const std::string &addr_b)
    {
        return sh("ip link add " + tag + ia + " netns " + ns(a) + " type veth peer name " + tag +
                  ib + " netns " + ns(b)) == 0 &&
               sh("ip -n " + ns(a) + " link set " + tag + ia + " name " + ia) == 0 &&
               sh("ip -n " + ns(b) + " link set " + tag + ib + " name " + ib) == 0 &&
               sh("ip -n " + ns(a) + " addr add " + addr_a + " dev " + ia) == 0 &&
               sh("ip -n " + ns(b) + " addr add " + addr_b + " dev " + ib) == 0 &&
               sh("ip -n " + ns(a) + " link set " + ia + " up") == 0 &&
               sh("ip -n " + ns(b) + " link set " + ib + " up") == 0;
    }
    // Builds the network drawn at the top of the file and returns false with why_not set when the
    // machine cannot. Tests treat that as a reason to skip, not as a failure.
    bool build()
    {
        if (getuid() != 0) {
            why_not = "network namespaces need root";
            return false;
        }
        // The first namespace doubles as a probe: if it cannot be made, the machine lacks
        // namespaces, while a failure further on is put down to the veth pairs.
        if (!add("cpe")) {
            why_not = "this machine cannot create network namespaces";
            return false;
        }
        bool ok = add("nat") && add("acs") && add("plain") &&
                  link("cpe", "c0", "192.0.2.2/24", "nat", "n0", "192.0.2.1/24") &&
                  link("nat", "n1", "198.51.100.1/24", "acs", "a0", "198.51.100.2/24") &&
                  link("plain", "p0", "203.0.113.2/24", "acs", "a1", "203.0.113.1/24") &&
                  sh("ip -n " + ns("cpe") + " route add default via 192.0.2.1") == 0 &&
                  in("nat", "sysctl -w net.ipv4.ip_forward=1");
        if (ok && !in("nat", "iptables -t nat -A POSTROUTING -o n1 -j MASQUERADE")) {
            why_not = "iptables cannot masquerade in a namespace here";
            return false;
        }
        if (!ok)
            why_not = "veth pairs cannot be made here";
        return ok;
    }
    // Deleting a namespace also removes the veth ends in it. The tests declare the lab before the
    // agents and servers, so it is destroyed after them, when they no longer run inside it.
    ~NetLab()
    {
        for (auto &n : made)
            sh("ip netns del " + n);
    }
};

// Returns the 20 raw bytes of HMAC-SHA1, not hex. STUN MESSAGE-INTEGRITY uses them as they are;
// udp_request turns them into hex digits first.
std::string hmac(const std::string &data, const std::string &key)
{
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    HMAC(EVP_sha1(), key.data(), int(key.size()),
         reinterpret_cast<const unsigned char *>(data.data()), data.size(), md, &n);
    return std::string(reinterpret_cast<char *>(md), n);
}

// Two digits a byte, high half first: byte 0xAB gives "AB", so a SHA-1 MAC becomes 40 characters.
// The loop variable is unsigned so that bytes from 0x80 up still give an index from 0 to 15.
std::string hex_upper(const std::string &raw)
{
    static const char h[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : raw) {
        out += h[c >> 4];
        out += h[c & 15];
    }
    return out;
}

// The signature covers ts, id, un and cn joined without separators. With ts 1700000000, id 17 and
// user udp-cr-user, the signed text is "170000000017udp-cr-userc0ffee17". The host in the URL is
// not signed, so the same text also serves the tests that run on loopback.
std::string udp_request(const std::string &ts, const std::string &id, const std::string &un,
                        const std::string &key, bool lower = false)
{
    std::string cn = "c0ffee" + id;
    std::string sig = hex_upper(hmac(ts + id + un + cn, key));
    // Changes the case of the finished hex digits, not the MAC they stand for, so both spellings
    // carry the same signature.
    if (lower)
        for (auto &c : sig)
            c = char(tolower(c));
    return "GET http://198.51.100.1/?ts=" + ts + "&id=" + id + "&un=" + un + "&cn=" + cn +
           "&sig=" + sig + " HTTP/1.1\r\n\r\n";
}

// The next Binding Request that reaches fd (bytes read into b, sender in
// from), or -1 once stop is set; anything else is passed over.
ssize_t next_binding_request(int fd, const std::atomic<bool> &stop, unsigned char *b, size_t size,
                             sockaddr_in *from)
{
    // The 100 ms poll bounds how long a thread takes to see stop when no datagram comes. A
    // blocking recvfrom could hold up the join in the destructors for good.
    while (!stop) {
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0)
            continue;
        // Set again on each turn, because recvfrom overwrites it with the length of the address it
        // stored.
        socklen_t fl = sizeof *from;
        *from = {};
        ssize_t n = recvfrom(fd, b, size, 0, reinterpret_cast<sockaddr *>(from), &fl);
        // A STUN header is 20 bytes and starts with the message type in network byte order; 0x0001
        // is a Binding Request. The length test comes first, so a failed receive (-1) or a short
        // datagram is dropped before its bytes are looked at.
        if (n >= 20 && (b[0] << 8 | b[1]) == 0x0001)
            return n;
    }
    return -1;
}

// A STUN server of our own on the STUN server's address once stund has
// stopped: it demands MESSAGE-INTEGRITY (401), checks USERNAME and the HMAC
// of what the agent sends, answers with the mapping it sees, signed; and it
// sends the UDP connection requests from that same address and port.
struct OwnStun {
    // Opened and bound by the test inside the acs namespace, and closed by the destructor. A
    // socket stays in the namespace where it was created, so the thread that uses it may run
    // elsewhere.
    int fd = -1;
    // The server thread reads these without a lock, so they must be set before it starts.
    std::string user, pass;
    std::atomic<bool> stop{false};
    // Written by the server thread and polled by the test, hence atomic. bad counts a wrong MAC
    // and a wrong USERNAME alike.
    std::atomic<int> signed_ok{0}, unsigned_seen{0}, bad{0};
    std::thread t;
    // Sender of the latest Binding Request, signed or not, which behind the NAT is the public
    // mapping. Guarded by m, since the thread writes it while the test sends to it.
    sockaddr_in peer{};
    std::mutex m;

    // Judges each request by itself, with no memory of earlier ones: without MESSAGE-INTEGRITY it
    // gets a 401, signed correctly it gets its mapping, and signed wrongly it gets no answer.
    void run()
    {
        unsigned char b[2048];
        sockaddr_in from{};
        for (ssize_t n; (n = next_binding_request(fd, stop, b, sizeof b, &from)) >= 0;) {
            {
                std::lock_guard<std::mutex> g(m);
                peer = from;
            }
            std::string user_seen;
            bool mi = false, mi_ok = false;
            // Attributes follow the 20-byte header, each with a 2-byte type and a 2-byte length
            // before its value. A 4-byte USERNAME such as cpe1 at offset 20 has its value at 24
            // and puts the next attribute at 28.
            for (int p2 = 20; p2 + 4 <= n;) {
                int t2 = b[p2] << 8 | b[p2 + 1], l = b[p2 + 2] << 8 | b[p2 + 3];
                if (t2 == 0x0006)
                    user_seen.assign(reinterpret_cast<char *>(b + p2 + 4), size_t(l));
                if (t2 == 0x0008 && l == 20) {
                    mi = true;
                    // The MAC covers the message from its first byte up to this attribute, with
                    // the header's length field as it was received.
                    mi_ok = hmac(std::string(reinterpret_cast<char *>(b), size_t(p2)), pass) ==
                            std::string(reinterpret_cast<char *>(b + p2 + 4), 20);
                }
                p2 += 4 + l;
            }
            std::string r;
            // Appends a 16-bit number with the high byte first, as STUN requires: 0x0111 becomes
            // the bytes 01 11.
            auto u16 = [&](unsigned v) {
                r += char(v >> 8);
                r += char(v & 255);
            };
            if (!mi) {
                unsigned_seen++;
                u16(0x0111);
                // The body is one ERROR-CODE attribute: 4 bytes of type and length plus a 4-byte
                // value.
                u16(8);
                // The transaction ID is copied from the request, since a client matches an answer
                // to its request by it.
                r.append(reinterpret_cast<char *>(b + 4), 16);
                u16(0x0009);
                u16(4);
                // The code is split into its hundreds and the rest: 4 and 1 mean 401. The explicit
                // length is needed because the text starts with zero bytes, which would otherwise
                // end it at once.
                r += std::string("\0\0\x04\x01", 4);
            } else {
                // Sends no answer and counts the request in bad. The test expects bad to stay 0,
                // so a signing error in the agent shows up there.
                if (!mi_ok || user_seen != user) {
                    bad++;
                    continue;
                }
                signed_ok++;
                u16(0x0101);
                // MAPPED-ADDRESS takes 4 + 8 bytes and MESSAGE-INTEGRITY 4 + 20, so the length is
                // 36. It must already include the signature attribute, because the MAC computed
                // below covers this header.
                u16(12 + 24);
                r.append(reinterpret_cast<char *>(b + 4), 16);
                u16(0x0001);
                u16(8);
                // A zero byte and then address family 1, which is IPv4.
                r += '\0';
                r += '\1';
                // Port and address are already in network byte order in the socket address, so
                // they are copied without conversion.
                r.append(reinterpret_cast<char *>(&from.sin_port), 2);
                r.append(reinterpret_cast<char *>(&from.sin_addr), 4);
                // Computed before the attribute's own type and length are appended, so that it
                // covers the same span as the check on incoming requests.
                std::string mac = hmac(r, pass);
                u16(0x0008);
                u16(20);
                r += mac;
            }
            sendto(fd, r.data(), r.size(), 0, reinterpret_cast<sockaddr *>(&from), sizeof from);
        }
    }
    // Sends from the STUN server's own socket. The router lets the datagram in because it comes
    // from the address and port to which the agent's mapping was opened. A Binding Request must
    // have arrived first, or peer is still empty.
    void send_to_peer(const std::string &text)
    {
        std::lock_guard<std::mutex> g(m);
        sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr *>(&peer), sizeof peer);
    }
    // The thread is joined before the descriptor is closed, so it never polls a closed one. A
    // thread still joinable when destroyed would end the whole test program.
    ~OwnStun()
    {
        stop = true;
        if (t.joinable())
            t.join();
        if (fd >= 0)
            close(fd);
    }
};

void write_stun_conf(AgentWorld &w, const std::string &server, const std::string &user,
                     const std::string &pass)
{
    write_file(w.conf + "stun.conf", "\n10\n1\n" + server + "\n3478\n" + user + "\n" + pass +
                                         "\n10\n3\n0\n3\n2\n30\n50001\n");
}

// Must run before the agent starts. Periodic informs are off, so that they add no sessions to
// those the tests count.
void prepare(AgentWorld &w, const std::string &acs_url)
{
    w.point_at(acs_url);
    w.periodic(0, 3600);
    w.set_text(0x300012, CR_USER);
    w.set_text(0x300013, CR_PASS);
}

// The result points into s, so s must outlive it; a call on a temporary list may only be compared
// with nullptr. from skips sessions that were there before the step being tested.
const acs_sim::session_record *with_event(const std::vector<acs_sim::session_record> &s,
                                          const std::string &code, size_t from = 0)
{
    for (size_t i = from; i < s.size(); i++)
        if (s[i].has_event(code))
            return &s[i];
    return nullptr;
}

// The agent's log keeps growing, so tests compare the count before and after a step, or use
// running totals.
int count_of(const std::string &text, const std::string &what)
{
    int n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1))
        n++;
    return n;
}

// Runs in phases that build on each other: stund gives both agents a mapping, our own server then
// takes its place and demands signatures, and finally connection requests are sent through the
// mapping, before and after a restart of the agent.
TEST(StunNat, MappingThroughARealNatAndUdpConnectionRequests)
{
    NetLab lab;
    if (!lab.build())
        GTEST_SKIP() << lab.why_not;
    const std::string MS = "InternetGatewayDevice.ManagementServer.";

    // The ACS side: two test ACSs (one per agent) and stund on both addresses.
    acs_sim::acs acs_nat, acs_plain;
    acs_sim::options o;
    // The acs namespace has two addresses, one towards the router and one towards the plain agent,
    // so the servers listen on both.
    o.bind_address = "0.0.0.0";
    int port_nat = -1, port_plain = -1;
    pid_t stund = -1;
    // The callback runs inside the acs namespace: sockets opened there stay in it, and the forked
    // child inherits it.
    ASSERT_TRUE(in_netns(lab.ns("acs"), [&] {
        port_nat = acs_nat.start(o);
        port_plain = acs_plain.start(o);
        stund = fork();
        if (stund == 0) {
            int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            dup2(null, 2);
            execlp("stund", "stund", "-h", "198.51.100.2", "-a", "203.0.113.1", "-p", "3478", "-o",
                   "3479", nullptr);
            // Reached only when stund could not be executed. _exit keeps the child from going on
            // as a second copy of the test or running its exit handlers.
            _exit(127);
        }
    }));
    ASSERT_GT(port_nat, 0);
    // Shows that the fork worked, not that stund runs. A missing stund shows up later, when no
    // mapping is reported.
    ASSERT_GT(stund, 0);
    // Stops stund on an early return from a failed assertion as well. It holds a reference, so
    // setting stund to -1 disarms it once the test has stopped the process itself.
    struct Reaper {
        pid_t &p;
        ~Reaper()
        {
            if (p > 0) {
                kill(p, SIGTERM);
                waitpid(p, nullptr, 0);
            }
        }
    } reap{stund};

    // The agent without a NAT: its mapping is its own address.
    AgentWorld plain;
    prepare(plain, "http://203.0.113.1:" + std::to_string(port_plain) + "/acs");
    write_stun_conf(plain, "203.0.113.1", "", "");
    // NATDetected is asked for because it is expected to stay unchanged, and an unchanged value
    // does not appear in the Inform.
    acs_plain.set_script(0, {acs_sim::rpc_from_line("GetParameterValues " + MS + "NATDetected " +
                                                    MS + "UDPConnectionRequestAddress")});
    // The agent behind the NAT, with a STUN user name.
    AgentWorld cpe;
    prepare(cpe, "http://198.51.100.2:" + std::to_string(port_nat) + "/acs");
    write_stun_conf(cpe, "198.51.100.2", "cpe1", "pw12");
    ASSERT_TRUE(in_netns(lab.ns("plain"), [&] { plain.start(); }));
    ASSERT_TRUE(in_netns(lab.ns("cpe"), [&] { cpe.start(); }));

    // Behind the NAT: NATDetected 1 and the public mapping, reported at once:
    // in a "4 VALUE CHANGE" session, or already in the boot's Inform when the
    // binding was answered before that Inform was written.
    auto reporting = [&](const std::vector<acs_sim::session_record> &all) {
        // Both parameters must be in the same Inform. The pointer refers into all, so the test
        // takes its own copy of the sessions before it uses the values.
        for (const auto &r : all)
            if (r.find_parameter(MS + "NATDetected") &&
                r.find_parameter(MS + "UDPConnectionRequestAddress"))
                return &r;
        // The cast gives both return statements the same type; a bare nullptr would not compile in
        // a lambda with a deduced result.
        return static_cast<const acs_sim::session_record *>(nullptr);
    };
    ASSERT_TRUE(eventually([&] { return reporting(acs_nat.sessions()) != nullptr; }, 40s))
        << cpe.log();
    auto s = acs_nat.sessions();
    const acs_sim::session_record *vc = reporting(s);
    const acs_sim::parameter *nat = vc->find_parameter(MS + "NATDetected");
    const acs_sim::parameter *addr = vc->find_parameter(MS + "UDPConnectionRequestAddress");
    ASSERT_NE(nat, nullptr);
    ASSERT_NE(addr, nullptr);
    EXPECT_EQ(nat->value, "1");
    ASSERT_EQ(addr->value.rfind("198.51.100.1:", 0), 0u) << addr->value;
    std::string conf = read_file(cpe.conf + "stun.conf");
    EXPECT_EQ(conf.substr(0, conf.find('\n')), addr->value);

    // Without the NAT: NATDetected stays 0, the address is the agent's own
    // (reported as a change, or already in the boot's Inform).
    auto with_address = [&](const std::vector<acs_sim::session_record> &all) {
        for (const auto &r : all)
            if (r.find_parameter(MS + "UDPConnectionRequestAddress"))
                return &r;
        return static_cast<const acs_sim::session_record *>(nullptr);
    };
    ASSERT_TRUE(eventually([&] { return with_address(acs_plain.sessions()) != nullptr; }, 40s))
        << plain.log();
    // The session has to be complete before the answer to GetParameterValues is looked for below.
    ASSERT_TRUE(acs_plain.wait_sessions(1, 30s, true));
    {
        auto p = acs_plain.sessions();
        const acs_sim::session_record *pvc = with_address(p);
        const acs_sim::parameter *a = pvc->find_parameter(MS + "UDPConnectionRequestAddress");
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(a->value, "203.0.113.2:50001");
        EXPECT_EQ(pvc->find_parameter(MS + "NATDetected"), nullptr) << "unchanged, not reported";
        // Without this flag the loops would pass even if no answer contained NATDetected.
        bool seen = false;
        for (auto &r : p)
            for (auto &rpc : r.rpcs)
                for (auto &v : rpc.values)
                    if (v.name == MS + "NATDetected") {
                        EXPECT_EQ(v.value, "0");
                        seen = true;
                    }
        EXPECT_TRUE(seen);
    }

    // stund stops; our own server takes its address and port and demands integrity.
    kill(stund, SIGTERM);
    // stund must be gone before the same address and port can be bound again. Waiting for it also
    // leaves no zombie.
    waitpid(stund, nullptr, 0);
    stund = -1;
    OwnStun own;
    own.user = "cpe1";
    own.pass = "pw12";
    ASSERT_TRUE(in_netns(lab.ns("acs"), [&] {
        own.fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(3478);
        inet_pton(AF_INET, "198.51.100.2", &a.sin_addr);
        int one = 1;
        setsockopt(own.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        bind(own.fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    }));
    own.t = std::thread(&OwnStun::run, &own);
    // The agent keeps sending Binding Requests to the same address, so it meets the new server
    // without being told of the change.
    ASSERT_TRUE(eventually([&] { return own.signed_ok > 0; }, 40s)) << cpe.log();
    EXPECT_GT(own.unsigned_seen, 0);
    EXPECT_EQ(own.bad, 0) << "USERNAME and MESSAGE-INTEGRITY as the server expects";

    // A signed UDP connection request through the NAT starts a session.
    ASSERT_TRUE(acs_nat.wait_sessions(acs_nat.session_count(), 30s, true));
    // Gives a late session time to show itself before the count is taken. From here on, sessions
    // at index before and above are put down to the request.
    std::this_thread::sleep_for(1s);
    size_t before = acs_nat.session_count();
    // Read once, so that the order of the timestamps does not depend on how long the test takes:
    // the good request uses now, the refused ones now - 5, now or now + 1, and the last one now +
    // 2.
    long long now = time(nullptr);
    std::string ts = std::to_string(now), ts_next = std::to_string(now + 1);
    std::string good = udp_request(ts, "3000000001", CR_USER, CR_PASS);
    own.send_to_peer(good);
    ASSERT_TRUE(eventually(
        [&] { return with_event(acs_nat.sessions(), "6 CONNECTION REQUEST", before) != nullptr; },
        30s))
        << cpe.log();
    ASSERT_TRUE(acs_nat.wait_sessions(acs_nat.session_count(), 30s, true));
    std::this_thread::sleep_for(1s);
    before = acs_nat.session_count();

    // Refused, each in its own way, and no session follows.
    std::string log_before = cpe.log();
    // Each datagram is wrong in one respect and would pass the checks before it. The third, for
    // example, has a newer timestamp and so gets as far as the message ID.
    own.send_to_peer(good);                                                         // replay
    own.send_to_peer(udp_request(std::to_string(now - 5), "17", CR_USER, CR_PASS)); // lower ts
    own.send_to_peer(udp_request(ts_next, "3000000001", CR_USER, CR_PASS));         // same id
    own.send_to_peer(udp_request(ts_next, "18", CR_USER, "not-the-pass", true));    // wrong key
    own.send_to_peer(udp_request(ts_next, "19", "intruder", CR_PASS));              // wrong user
    // The wrong user name is sent last, so once its message is logged the four before it have been
    // judged too and the counts below can be compared.
    ASSERT_TRUE(eventually(
        [&] {
            return count_of(cpe.log(), "check UDP CON REQ name is fail!") >
                   count_of(log_before, "check UDP CON REQ name is fail!");
        },
        20s));
    std::string log_after = cpe.log();
    // Two: the replay and the lower timestamp. The three requests that share now + 1 add none,
    // which also shows that a refused request does not move the agent's last accepted timestamp.
    EXPECT_EQ(count_of(log_after, "Timestamp is not greater") -
                  count_of(log_before, "Timestamp is not greater"),
              2);
    EXPECT_EQ(count_of(log_after, "Message ID is equal") -
                  count_of(log_before, "Message ID is equal"),
              1);
    EXPECT_EQ(count_of(log_after, "HMAC SHA1 authenticate failed") -
                  count_of(log_before, "HMAC SHA1 authenticate failed"),
              1);
    // Time for a session to start if one of the refused requests had been taken after all.
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(acs_nat.session_count(), before);

    // After a restart of the agent the captured request is still refused.
    cpe.stop();
    std::string before_restart = cpe.log();
    ASSERT_TRUE(in_netns(lab.ns("cpe"), [&] { cpe.start(); }));
    // The search starts at before, because the first start of the agent already left a "1 BOOT"
    // session further up the list.
    ASSERT_TRUE(eventually(
        [&] { return with_event(acs_nat.sessions(), "1 BOOT", before) != nullptr; }, 30s));
    ASSERT_TRUE(eventually([&] { return own.signed_ok > 1 || own.unsigned_seen > 1; }, 30s));
    own.send_to_peer(good);
    EXPECT_TRUE(eventually(
        [&] {
            return count_of(cpe.log(), "Timestamp is not greater") >
                   count_of(log_after, "Timestamp is not greater");
        },
        20s))
        << cpe.log();
    // And a fresh one passes.
    own.send_to_peer(udp_request(std::to_string(now + 2), "20", CR_USER, CR_PASS));
    EXPECT_TRUE(eventually(
        [&] {
            auto all = acs_nat.sessions();
            for (size_t i = before; i < all.size(); i++)
                if (all[i].has_event("6 CONNECTION REQUEST"))
                    return true;
            return false;
        },
        30s))
        << cpe.log();
    EXPECT_TRUE(cpe.alive());
    EXPECT_TRUE(plain.alive());
}

// The STUN server stays silent, so the agent is waiting for an answer the whole time. If a stray
// datagram ended that wait, the agent would send again at once and the count would climb with the
// strays.
TEST(StunNat, StrayDatagramsAddNoBindingRequests)
{
    if (getuid() != 0)
        GTEST_SKIP() << "network namespaces need root";
    // One namespace with only its loopback: the agent, a STUN server that
    // never answers (it counts the Binding Requests) and a stranger.
    NetLab lab;
    if (!lab.add("solo"))
        GTEST_SKIP() << "this machine cannot create network namespaces";
    acs_sim::acs acs;
    acs_sim::options o;
    int acs_port = -1, server = -1, stranger = -1;
    sockaddr_in server_addr = {};
    ASSERT_TRUE(in_netns(lab.ns("solo"), [&] {
        acs_port = acs.start(o);
        server = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        stranger = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        server_addr.sin_family = AF_INET;
        server_addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(server_addr);
        // Port 0 lets the kernel choose a free one; getsockname reads it back for the agent's
        // stun.conf.
        bind(server, reinterpret_cast<sockaddr *>(&server_addr), sizeof(server_addr));
        getsockname(server, reinterpret_cast<sockaddr *>(&server_addr), &len);
    }));
    ASSERT_GT(acs_port, 0) << acs.last_error();
    ASSERT_GE(server, 0);
    ASSERT_GE(stranger, 0);
    AgentWorld cpe;
    prepare(cpe, acs.url());
    // Response timeout 3 s, 50 tries before a StunError, local port 50001.
    write_file(cpe.conf + "stun.conf", "\n10\n1\n127.0.0.1\n" +
                                           std::to_string(ntohs(server_addr.sin_port)) +
                                           "\n\n\n10\n30\n0\n50\n3\n30\n50001\n");
    ASSERT_TRUE(in_netns(lab.ns("solo"), [&] { cpe.start(); }));

    // Waits up to wait_ms for the first datagram, then takes what is already queued without
    // waiting. Only Binding Requests are counted.
    auto take_requests = [&](int wait_ms) {
        int n = 0;
        pollfd p = {server, POLLIN, 0};
        while (poll(&p, 1, wait_ms) == 1) {
            char buf[2048];
            if (recv(server, buf, sizeof(buf), 0) >= 20 && buf[0] == 0 && buf[1] == 1)
                n++;
            wait_ms = 0;
        }
        return n;
    };
    int requests = 0;
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (requests == 0 && std::chrono::steady_clock::now() < deadline)
        requests += take_requests(200);
    // Exactly one, because the next is not due until the 3 s response timeout has passed.
    ASSERT_EQ(requests, 1) << cpe.log();
    auto first = std::chrono::steady_clock::now();

    // 300 stray datagrams to the agent's STUN port: bytes, a word, a
    // Binding Response with a transaction ID the agent never used.
    sockaddr_in agent = {};
    agent.sin_family = AF_INET;
    agent.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    agent.sin_port = htons(50001);
    // A bare header: type 0x0101, length 0 and a transaction ID of zeros.
    std::string response(20, '\0');
    response[0] = 0x01;
    response[1] = 0x01;
    const std::string strays[] = {std::string(1, '\x01'), "x", response};
    for (int i = 0; i < 300; i++) {
        const std::string &d = strays[i % 3];
        sendto(stranger, d.data(), d.size(), 0, reinterpret_cast<sockaddr *>(&agent),
               sizeof(agent));
        // A pause after every 30 datagrams spreads the 300 over about a second, so they do not all
        // land in the agent's socket buffer at once.
        if (i % 30 == 29)
            std::this_thread::sleep_for(100ms);
    }
    // Until 4.5 s after the first request only the one retransmission that
    // the 3 s response timeout makes is due.
    while (std::chrono::steady_clock::now() < first + 4500ms)
        requests += take_requests(100);
    double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - first).count();
    // The first request, one for each full 3 s that has passed, and one to spare: after 4.5 s that
    // is 1 + 1 + 1 = 3, far below what 300 strays could cause.
    EXPECT_LE(requests, 1 + int(elapsed / 3) + 1)
        << requests << " Binding Requests in " << elapsed << " s";
    EXPECT_GE(requests, 1);
    EXPECT_TRUE(cpe.alive());
    cpe.stop();
    close(server);
    close(stranger);
}

// A STUN server on 127.0.0.1 that answers every Binding Request with the
// sender's own address (no NAT) and keeps the times they came.
struct EchoStun {
    int fd = -1;
    uint16_t port = 0;
    std::atomic<bool> stop{false};
    std::thread t;
    std::mutex m;
    // Filled by the server thread and guarded by m; the test reads its size through count.
    std::vector<std::chrono::steady_clock::time_point> seen;

    // Call it inside the namespace where the server is to answer. The thread starts last, when the
    // socket is bound and port is known, so after a failure there is no thread to join.
    bool open_here()
    {
        fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
            getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0)
            return false;
        port = ntohs(a.sin_port);
        t = std::thread([this] { run(); });
        return true;
    }
    void run()
    {
        unsigned char b[2048];
        sockaddr_in from{};
        for (ssize_t n; (n = next_binding_request(fd, stop, b, sizeof b, &from)) >= 0;) {
            {
                std::lock_guard<std::mutex> g(m);
                seen.push_back(std::chrono::steady_clock::now());
            }
            // Type 0x0101 and length 12, which is one MAPPED-ADDRESS of 4 + 8 bytes. The explicit
            // lengths here and below keep the zero bytes, at which a plain C string would end.
            std::string r = std::string("\x01\x01\x00\x0c", 4);
            r.append(reinterpret_cast<char *>(b + 4), 16);
            r += std::string("\x00\x01\x00\x08\x00\x01", 6);
            r.append(reinterpret_cast<char *>(&from.sin_port), 2);
            r.append(reinterpret_cast<char *>(&from.sin_addr), 4);
            sendto(fd, r.data(), r.size(), 0, reinterpret_cast<sockaddr *>(&from), sizeof from);
        }
    }
    size_t count()
    {
        std::lock_guard<std::mutex> g(m);
        return seen.size();
    }
    ~EchoStun()
    {
        stop = true;
        if (t.joinable())
            t.join();
        if (fd >= 0)
            close(fd);
    }
};

// Gives the text of the first Status element, or "(none)", so that a fault makes the comparison
// with "0" fail with a readable value.
std::string status_in(const acs_sim::rpc_result &r)
{
    size_t b = r.envelope.find("<Status>");
    size_t e = r.envelope.find("</Status>");
    return b == std::string::npos || e == std::string::npos ? "(none)"
                                                            : r.envelope.substr(b + 8, e - b - 8);
}

// line counts from 1, in the order that write_stun_conf writes.
std::string stun_conf_line(AgentWorld &w, int line)
{
    std::string conf = read_file(w.conf + "stun.conf");
    size_t at = 0;
    for (int i = 1; i < line && at != std::string::npos; i++)
        at = conf.find('\n', at) + 1;
    return at == std::string::npos ? "" : conf.substr(at, conf.find('\n', at) - at);
}

// Counts sessions, not events: has_event adds at most 1 for a session, however often the code
// appears in it.
int sessions_with(const std::vector<acs_sim::session_record> &s, const std::string &code)
{
    int n = 0;
    for (auto &r : s)
        n += r.has_event(code);
    return n;
}

// The STUN settings an ACS sets hold at once in the running agent, for the
// model's root: STUN switched on with a server of its own (stund), then
// moved to another server with a shorter keep-alive, then switched off;
// each SetParameterValues answers Status 0 and no restart follows.
void stun_settings_hold_at_once(const std::string &root, bool tr181)
{
    NetLab lab;
    if (!lab.add("solo"))
        GTEST_SKIP() << "this machine cannot create network namespaces";
    const std::string MS = root + ".ManagementServer.";
    acs_sim::acs acs;
    acs_sim::options o;
    int acs_port = -1;
    pid_t stund = -1;
    EchoStun echo;
    bool echo_ok = false;
    ASSERT_TRUE(in_netns(lab.ns("solo"), [&] {
        acs_port = acs.start(o);
        echo_ok = echo.open_here();
        stund = fork();
        if (stund == 0) {
            int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            dup2(null, 2);
            execlp("stund", "stund", "-h", "127.0.0.1", "-a", "127.0.0.2", "-p", "3478", "-o",
                   "3479", nullptr);
            _exit(127);
        }
    }));
    ASSERT_GT(acs_port, 0) << acs.last_error();
    ASSERT_TRUE(echo_ok);
    ASSERT_GT(stund, 0);
    struct Reaper {
        pid_t &p;
        ~Reaper()
        {
            if (p > 0) {
                kill(p, SIGTERM);
                waitpid(p, nullptr, 0);
            }
        }
    } reap{stund};

    // Boot: STUN on, stund as its server (the fixture's stun.conf has it off).
    acs.set_script(1, {acs_sim::rpc_from_line("SetParameterValues " + MS + "STUNEnable:boolean=1 " +
                                              MS + "STUNServerAddress=127.0.0.1 " + MS +
                                              "STUNServerPort:unsignedInt=3478 ParameterKey=s1")});
    // The address stund reports: another server, a keep-alive of 1 s, and a
    // session 5 s later.
    acs.set_script(
        2, {acs_sim::rpc_from_line("SetParameterValues " + MS +
                                   "STUNServerPort:unsignedInt=" + std::to_string(echo.port) + " " +
                                   MS + "STUNMinimumKeepAlivePeriod:unsignedInt=1"),
            acs_sim::rpc_from_line("ScheduleInform 5 off")});
    acs.set_script(3,
                   {acs_sim::rpc_from_line("SetParameterValues " + MS + "STUNEnable:boolean=0")});

    AgentWorld cpe;
    prepare(cpe, acs.url());
    // Switches the agent to the Device model, so it must agree with the root used in the parameter
    // names.
    if (tr181)
        cpe.set_int(0x30000a, 1);
    // A restart would end the process (status 3) instead of re-executing it.
    ASSERT_TRUE(in_netns(lab.ns("solo"), [&] {
        cpe.start({"-L", "4", "-M", "1"}, {"ORVANE_REBOOT_MODE=exit"});
    }));
    pid_t pid = cpe.pid;

    // stund answered the agent: its mapping (its own loopback address and
    // port, no NAT) comes as a value change.
    ASSERT_TRUE(
        eventually([&] { return with_event(acs.sessions(), "4 VALUE CHANGE") != nullptr; }, 40s))
        << cpe.log();
    auto s = acs.sessions();
    ASSERT_GE(s[0].rpcs.size(), 1u);
    EXPECT_EQ(s[0].rpcs[0].response_method, "SetParameterValuesResponse") << s[0].rpcs[0].envelope;
    EXPECT_EQ(status_in(s[0].rpcs[0]), "0") << "taken up without a restart";
    const acs_sim::session_record *vc = with_event(s, "4 VALUE CHANGE");
    // Session numbers start at 1, so this is s[1], the one that receives the second script.
    ASSERT_EQ(vc->number, 2) << "the value change follows the boot session";
    const acs_sim::parameter *addr = vc->find_parameter(MS + "UDPConnectionRequestAddress");
    ASSERT_NE(addr, nullptr);
    EXPECT_EQ(addr->value, "127.0.0.1:50001");

    // Session 2 moved it to the echo server: its requests arrive there
    // right after the session, every second.
    ASSERT_TRUE(acs.wait_sessions(2, 30s, true)) << cpe.log();
    s = acs.sessions();
    ASSERT_GE(s[1].rpcs.size(), 1u);
    EXPECT_EQ(status_in(s[1].rpcs[0]), "0") << s[1].rpcs[0].envelope;
    // One request could come from the change of server alone; a second shows that the agent goes
    // on sending to it.
    EXPECT_TRUE(eventually([&] { return echo.count() >= 2; }, 15s)) << cpe.log();
    EXPECT_EQ(stun_conf_line(cpe, 5), std::to_string(echo.port));
    EXPECT_EQ(stun_conf_line(cpe, 9), "1");

    // Session 3 switches STUN off: no request follows.
    ASSERT_TRUE(acs.wait_sessions(3, 40s, true)) << cpe.log();
    s = acs.sessions();
    EXPECT_TRUE(s[2].has_event("M ScheduleInform"));
    ASSERT_GE(s[2].rpcs.size(), 1u);
    EXPECT_EQ(status_in(s[2].rpcs[0]), "0") << s[2].rpcs[0].envelope;
    EXPECT_EQ(stun_conf_line(cpe, 3), "0");
    // Lets a request that was already on its way arrive before the count is taken. The 4 s that
    // follow would hold about four requests at the 1 s keep-alive.
    std::this_thread::sleep_for(1s);
    size_t before_off = echo.count();
    std::this_thread::sleep_for(4s);
    EXPECT_EQ(echo.count(), before_off) << "Binding Requests after STUN was switched off";

    s = acs.sessions();
    EXPECT_EQ(sessions_with(s, "1 BOOT"), 1) << "booted once";
    EXPECT_EQ(sessions_with(s, "M Reboot"), 0);
    EXPECT_TRUE(cpe.alive()) << "exit status " << cpe.status << "\n" << cpe.log();
    EXPECT_EQ(cpe.pid, pid);
}

TEST(StunNat, SettingsFromTheAcsHoldAtOnce)
{
    // Checked here because the helper calls lab.add directly, without the root check that build
    // makes.
    if (getuid() != 0)
        GTEST_SKIP() << "network namespaces need root";
    stun_settings_hold_at_once("InternetGatewayDevice", false);
}

TEST(StunNat, SettingsFromTheAcsHoldAtOnceTr181)
{
    if (getuid() != 0)
        GTEST_SKIP() << "network namespaces need root";
    stun_settings_hold_at_once("Device", true);
}

// UDP connection requests as GenieACS sends them: signed in lower-case hex,
// each sent three times, from the ACS to the address the agent learnt from
// Debian's stund. One loopback-only namespace holds the ACS, stund and the
// agent.
TEST(StunNat, GenieacsUdpConnectionRequestsStartOneSessionEach)
{
    if (getuid() != 0)
        GTEST_SKIP() << "network namespaces need root";
    NetLab lab;
    if (!lab.add("solo"))
        GTEST_SKIP() << "this machine cannot create network namespaces";
    acs_sim::acs acs;
    int acs_port = -1, sender = -1;
    pid_t stund = -1;
    ASSERT_TRUE(in_netns(lab.ns("solo"), [&] {
        acs_port = acs.start(acs_sim::options());
        sender = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        stund = fork();
        if (stund == 0) {
            int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            dup2(null, 2);
            execlp("stund", "stund", "-h", "127.0.0.1", "-a", "127.0.0.2", "-p", "3478", "-o",
                   "3479", nullptr);
            _exit(127);
        }
    }));
    ASSERT_GT(acs_port, 0) << acs.last_error();
    ASSERT_GE(sender, 0);
    ASSERT_GT(stund, 0);
    // Also owns the sending socket, so that an early return closes it as well as stopping stund.
    struct Reaper {
        pid_t &p;
        int fd;
        ~Reaper()
        {
            if (p > 0) {
                kill(p, SIGTERM);
                waitpid(p, nullptr, 0);
            }
            close(fd);
        }
    } reap{stund, sender};

    AgentWorld cpe;
    prepare(cpe, acs.url());
    // stund as the server; a keep-alive of 300 s, so that no Binding Request
    // is in flight while the requests arrive.
    write_file(cpe.conf + "stun.conf",
               "\n10\n1\n127.0.0.1\n3478\n\n\n10\n300\n0\n3\n2\n30\n50001\n");
    ASSERT_TRUE(in_netns(lab.ns("solo"), [&] { cpe.start(); }));
    // stund's answer: the agent's own address, reported as a value change
    // (or already in the boot's Inform when the binding was answered first).
    const std::string udp_addr =
        "InternetGatewayDevice.ManagementServer.UDPConnectionRequestAddress";
    auto with_address = [&](const std::vector<acs_sim::session_record> &all) {
        for (const auto &r : all)
            if (r.find_parameter(udp_addr))
                return &r;
        return static_cast<const acs_sim::session_record *>(nullptr);
    };
    ASSERT_TRUE(eventually([&] { return with_address(acs.sessions()) != nullptr; }, 40s))
        << cpe.log();
    // Lets the sessions caused by the start-up end first, so that they do not overlap with the
    // ones the requests start.
    ASSERT_TRUE(acs.wait_sessions(acs.session_count(), 30s, true)) << cpe.log();
    auto reported = acs.sessions();
    const acs_sim::parameter *addr = with_address(reported)->find_parameter(udp_addr);
    ASSERT_NE(addr, nullptr);
    ASSERT_EQ(addr->value, "127.0.0.1:50001");

    sockaddr_in agent = {};
    agent.sin_family = AF_INET;
    agent.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    agent.sin_port = htons(50001);
    // Sends as many copies as times says. A failed assertion in here leaves only the lambda,
    // though the test is still marked as failed.
    auto send3 = [&](const std::string &d, int times) {
        for (int i = 0; i < times; i++)
            ASSERT_EQ(sendto(sender, d.data(), d.size(), 0, reinterpret_cast<sockaddr *>(&agent),
                             sizeof agent),
                      ssize_t(d.size()));
    };
    auto cr_sessions = [&] { return sessions_with(acs.sessions(), "6 CONNECTION REQUEST"); };
    const char ACCEPTED[] = "UDP connection request accepted";
    const char REPLAY[] = "Timestamp is not greater";
    long long now = time(nullptr);
    // accepted, replays and sessions are totals since the agent started, not per step. Three
    // copies of the first request give 1 accepted and 2 replays, the second request makes it 2 and
    // 2, its repeat 2 and 3, and the last three copies 2 and 6.
    struct Step {
        const char *what;
        std::string datagram;
        int copies, accepted, replays, sessions;
    } steps[] = {
        {"lower-case hex, three times",
         udp_request(std::to_string(now), "4021", CR_USER, CR_PASS, true), 3, 1, 2, 1},
        {"upper-case hex", udp_request(std::to_string(now + 1), "4022", CR_USER, CR_PASS), 1, 2, 2,
         2},
        {"the upper-case one again", udp_request(std::to_string(now + 1), "4022", CR_USER, CR_PASS),
         1, 2, 3, 2},
        {"the lower-case one again",
         udp_request(std::to_string(now), "4021", CR_USER, CR_PASS, true), 3, 2, 6, 2},
    };
    for (const Step &st : steps) {
        SCOPED_TRACE(st.what);
        send3(st.datagram, st.copies);
        // Every copy is judged before the next step: accepted or a replay.
        ASSERT_TRUE(eventually(
            [&] {
                std::string log = cpe.log();
                // The two counts together equal the datagrams sent so far, 3 + 1 + 1 + 3 = 8 after
                // the last step, so reaching the sum means that no copy is still waiting.
                return count_of(log, ACCEPTED) + count_of(log, REPLAY) >= st.accepted + st.replays;
            },
            20s))
            << cpe.log();
        std::string log = cpe.log();
        EXPECT_EQ(count_of(log, ACCEPTED), st.accepted) << log;
        EXPECT_EQ(count_of(log, REPLAY), st.replays) << log;
        EXPECT_EQ(count_of(log, "HMAC SHA1 authenticate failed"), 0) << log;
        // Waits until the expected session has begun and the sessions seen so far have ended; the
        // exact comparison after that catches a replay that started one of its own.
        ASSERT_TRUE(eventually([&] { return cr_sessions() >= st.sessions; }, 30s)) << cpe.log();
        ASSERT_TRUE(acs.wait_sessions(acs.session_count(), 30s, true)) << cpe.log();
        EXPECT_EQ(cr_sessions(), st.sessions);
    }
    auto s = acs.sessions();
    for (auto &r : s)
        if (r.has_event("6 CONNECTION REQUEST")) {
            EXPECT_TRUE(r.completed) << "session " << r.number;
        }
    EXPECT_TRUE(cpe.alive());
}

} // namespace
