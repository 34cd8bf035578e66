// ACS URL parsing, timed connect and send/receive on loopback, and the
// retry back-off.
#include "runtime/global_res.h"
#include "session/event.h"
#include "session/retry.h"
#include "transport/comm.h"
#include "transport/url.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <string>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace
{

TEST(AcsUrl, ParsesSchemeHostPortAndPath)
{
    struct Case {
        const char *url;
        int rc;
        const char *ip, *port, *path;
        int scheme, no_port;
    } cases[] = {
        {"http://localhost:7547/cwmp", 0, "127.0.0.1", "7547", "/cwmp", 0, 0},
        {"http://127.0.0.1", 0, "127.0.0.1", "80", "/", 0, 1},
        {"127.0.0.2:8080", 0, "127.0.0.2", "8080", "/", -1, 0},
        {"127.0.0.1/acs", 0, "127.0.0.1", "443", "/acs", -1, 1},
        {"https://127.0.0.1/acs", 0, "127.0.0.1", "443", "/acs", 1, 1},
        {"http://127.0.0.1:9/a/b?c=d", 0, "127.0.0.1", "9", "/a/b?c=d", 0, 0},
        {"", -1, "", "", "", 0, 0},
        {"http://no-such-host.invalid/acs", -1, "", "", "", 0, 0},
        // The scheme is read at the start only, never found inside the query.
        {"https://127.0.0.1/acs?next=http://10.0.0.1/", 0, "127.0.0.1", "443",
         "/acs?next=http://10.0.0.1/", 1, 1},
        {"HTTP://127.0.0.1:81/", 0, "127.0.0.1", "81", "/", 0, 0},
        {"ftp://127.0.0.1/acs", -1, "", "", "", 0, 0},
        {"http://user:pw@127.0.0.1/acs", -1, "", "", "", 0, 0},
        {"http://127.0.0.1:0/acs", -1, "", "", "", 0, 0},
    };
    for (const Case &c : cases) {
        // The call passes no sizes for these arrays, so their lengths have to match what the
        // function may write; the next test checks the edge for path, 99 characters and a
        // terminator.
        char host[ACS_HOST_MAX] = {}, ip[33] = {}, port[64] = {}, path[100] = {};
        // No row expects 99, so an output that the function leaves unwritten fails the comparisons
        // below.
        int scheme = 99, no_port = 99;
        int rc = dev_get_acs_ip_path(c.url, host, ip, port, path, &scheme, 1, &no_port);
        EXPECT_EQ(rc, c.rc) << c.url;
        // Only the return code counts for a refused URL; what the output buffers hold then is not
        // part of the contract tested here.
        if (rc != 0)
            continue;
        EXPECT_STREQ(ip, c.ip) << c.url;
        EXPECT_STREQ(port, c.port) << c.url;
        EXPECT_STREQ(path, c.path) << c.url;
        EXPECT_EQ(scheme, c.scheme) << c.url;
        EXPECT_EQ(no_port, c.no_port) << c.url;
    }
}

TEST(AcsUrl, OverlongPartsAreRefusedNotOverrun)
{
    char host[ACS_HOST_MAX], ip[33], port[64], path[100];
    int scheme, no_port;
    // The path is 201 characters with its slash, about twice the path buffer.
    std::string long_url = "http://127.0.0.1/" + std::string(200, 'p');
    EXPECT_EQ(dev_get_acs_ip_path(long_url.c_str(), host, ip, port, path, &scheme, 1, &no_port),
              -1);
    // At 106 characters with the slash, this path is just past the 100-byte buffer, where a check
    // that is slightly off would show.
    std::string long_path = "http://127.0.0.1:1/" + std::string(105, 'p');
    EXPECT_EQ(dev_get_acs_ip_path(long_path.c_str(), host, ip, port, path, &scheme, 1, &no_port),
              -1);
    // A port is a number from 1 to 65535, never a truncated text.
    std::string long_port = "127.0.0.1:" + std::string(100, '1');
    // A hundred digits exceed both the 64-byte port buffer and the largest port number.
    EXPECT_EQ(dev_get_acs_ip_path(long_port.c_str(), host, ip, port, path, &scheme, 0, &no_port),
              -1);
    // A path of 99 characters still fits the session's buffer.
    std::string fits = "http://127.0.0.1:1/" + std::string(98, 'p');
    EXPECT_EQ(dev_get_acs_ip_path(fits.c_str(), host, ip, port, path, &scheme, 1, &no_port), 0);
    // The slash and 98 letters make 99 characters, so with the terminator path[100] is exactly
    // full.
    EXPECT_EQ(strlen(path), 99u);
}

int listener(int *port)
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    // Zeroing leaves sin_port at 0, which asks bind for any free port, so tests don't collide on a
    // fixed number.
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr *>(&a), sizeof(a));
    // With a backlog the kernel completes a handshake before accept is called, so one thread can
    // connect first and accept afterwards.
    listen(s, 4);
    socklen_t len = sizeof(a);
    // The chosen port is known only after bind; it is read back here in network byte order.
    getsockname(s, reinterpret_cast<sockaddr *>(&a), &len);
    *port = ntohs(a.sin_port);
    return s;
}

// Both ends live in one thread. That works because the connect completes in the listener's backlog
// and the five bytes wait in the socket buffer until they are read.
TEST(AcsConnection, ConnectSendReceiveAndRefusals)
{
    int port;
    int ls = listener(&port);
    int s = socket(AF_INET, SOCK_STREAM, 0);
    // Starts at a value other than 0 so that the check below proves connect_auth wrote it.
    int mode = 7;
    // The caller creates the socket and still owns it after the call, whether the connect succeeds
    // or fails; comm_connect, used further down, returns a descriptor of its own instead.
    ASSERT_EQ(connect_auth("127.0.0.1", port, s, 0, &mode, 0), 0);
    EXPECT_EQ(mode, 0);
    int peer = accept(ls, nullptr, nullptr);
    ASSERT_GE(peer, 0);
    // Success is 0, not the number of bytes sent, unlike sock_recv, which returns the count.
    EXPECT_EQ(sock_send(s, 0, "hello", 5, 0), 0);
    char buf[16] = {};
    EXPECT_EQ(sock_recv(peer, 0, buf, sizeof(buf) - 1, 5, 0), 5);
    EXPECT_STREQ(buf, "hello");
    // The peer is still open but has sent nothing, so the wait runs out. This -4 must stay
    // distinct from the 0 that an orderly close gives three lines below.
    EXPECT_EQ(sock_recv(s, 0, buf, sizeof(buf), 1, 0), -4) << "nothing sent: time-out";
    EXPECT_EQ(sock_send(s, 0, "x", 1, 1), -2) << "only plain TCP exists";
    close(peer);
    EXPECT_EQ(sock_recv(s, 0, buf, sizeof(buf), 5, 0), 0) << "peer closed";
    close(s);

    // An unknown scheme is an error; a closed port refuses, http and https.
    s = socket(AF_INET, SOCK_STREAM, 0);
    // The listener is still open at this point, so the -1 can only come from scheme 5 and not from
    // a refused connection.
    EXPECT_EQ(connect_auth("127.0.0.1", port, s, 5, &mode, 0), -1);
    close(s);
    // From here on nothing listens on the port, which is what makes the connects in the loop below
    // fail.
    close(ls);
    for (int scheme : {0, 1}) {
        // Each attempt gets a new socket, because one whose connect has failed is not portably
        // reusable.
        s = socket(AF_INET, SOCK_STREAM, 0);
        EXPECT_EQ(connect_auth("127.0.0.1", port, s, scheme, &mode, 0), -1) << scheme;
        // Closing must succeed even though the socket never got connected.
        EXPECT_EQ(sock_close(s), 0);
    }
}

// A receive never trades a data byte for its terminator: at most size - 1
// bytes are taken, and what does not fit waits for the next receive.
TEST(AcsConnection, ReceiveThatFillsTheBufferKeepsEveryByte)
{
    // A socket pair gives a connected stream without any listener, and 64 bytes written to one end
    // can be read at once from the other.
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    std::string data;
    // The letters repeat every 26 bytes, so neighbours always differ: byte 62 is 'k' and byte 63
    // is 'l'. A byte lost or doubled at the edge therefore shows.
    for (int i = 0; i < 64; i++)
        data += static_cast<char>('a' + i % 26);
    ASSERT_EQ(write(sv[0], data.data(), data.size()), 64);
    char buf[65];
    // Filled with 'X' so that a '\0' found later must have been written by sock_recv.
    memset(buf, 'X', sizeof(buf));
    ASSERT_EQ(sock_recv(sv[1], 0, buf, 65, 5, 0), 64) << "exactly the room of the buffer";
    EXPECT_EQ(std::string(buf, 64), data);
    EXPECT_EQ(buf[64], '\0');

    ASSERT_EQ(write(sv[0], data.data(), data.size()), 64);
    ASSERT_EQ(sock_recv(sv[1], 0, buf, 64, 5, 0), 63) << "one byte more than the room";
    EXPECT_EQ(std::string(buf, 63), data.substr(0, 63));
    EXPECT_EQ(buf[63], '\0');
    // The byte that did not fit, 'l', was left in the socket and arrives alone.
    ASSERT_EQ(sock_recv(sv[1], 0, buf, 64, 5, 0), 1);
    EXPECT_EQ(buf[0], data[63]);
    close(sv[0]);
    close(sv[1]);
}

// Failed sessions are retried for ever: the waits follow TR-069's table and
// stop growing after the max-retries setting; the retry event and the
// events waiting for delivery stay on the list.
TEST(Retry, BackOffDoublesWithinRangeAndStopsGrowingAtTheLimit)
{
    ASSERT_EQ(init_event_list(), 0);
    ASSERT_EQ(init_try_time(), 0);
    // Starts at 0 so that the semaphore's value at the end equals the number of posts made by the
    // retries.
    sem_init(&SEM_INFORM, 0, 0);
    set_max_try_time(3);
    inform_retry = 0;
    ASSERT_EQ(add_event("1 BOOT", ""), 0);
    // With a limit of 3 the lower bound goes 5, 10, 20 and then stays. The upper bound is twice
    // the lower, so the third and all later waits lie between 20 and 40.
    int lows[] = {5, 10, 20, 20, 20, 20};
    for (int n = 0; n < 6; n++) {
        ASSERT_EQ(post_retry(), 0);
        EXPECT_GE(retry_interval, lows[n]) << "attempt " << n + 1;
        EXPECT_LE(retry_interval, 2 * lows[n]) << "attempt " << n + 1;
        // The count keeps rising past the limit of 3; only the wait stops growing.
        EXPECT_EQ(inform_retry, n + 1) << "the next Inform's RetryCount";
        EXPECT_TRUE(has_event("M RETRY CONNECT"));
        EXPECT_TRUE(has_event("1 BOOT"));
    }
    int posts = 0;
    // Drains the semaphore without blocking. Six posts mean that each post_retry woke the waiting
    // side exactly once.
    while (sem_trywait(&SEM_INFORM) == 0)
        posts++;
    EXPECT_EQ(posts, 6);
    // The limit, the counter and the event list are globals shared with the other tests of this
    // program, so they are put back.
    set_max_try_time(10);
    inform_retry = 0;
    del_event("M RETRY CONNECT");
    del_event("1 BOOT");
}

// The wait ranges of TR-069's session retry table.
TEST(Retry, WaitRangesFollowTheMinimumWaitAndTheMultiplier)
{
    // The low bound is min_wait * (multiplier / 1000)^(n - 1) and the high bound has one more
    // factor. Attempt 3 with 10 and 1500 gives 22.5 and 33.75, cut to 22 and 33. n stops at the
    // limit and at 10 in any case: limit 99 with attempt 12 still gives 2560. Limit 0 does not
    // hold attempt 4 down, a min_wait of 0 acts as 5 and a multiplier of 999 as 2000.
    struct Case {
        int attempt, limit, min_wait, multiplier, low, high;
    } cases[] = {
        {1, 10, 5, 2000, 5, 10},
        {2, 10, 5, 2000, 10, 20},
        {10, 10, 5, 2000, 2560, 5120},
        {11, 10, 5, 2000, 2560, 5120},
        {500, 10, 5, 2000, 2560, 5120},
        {4, 3, 5, 2000, 20, 40},
        {4, 0, 5, 2000, 40, 80},
        {12, 99, 5, 2000, 2560, 5120},
        {1, 10, 1, 2000, 1, 2},
        {4, 10, 1, 2000, 8, 16},
        {3, 10, 10, 1500, 22, 33},
        {2, 10, 60, 1000, 60, 60},
        {1, 10, 0, 2000, 5, 10},
        {1, 10, 5, 999, 5, 10},
        {10, 10, 65535, 65535, 2592000, 2592000},
    };
    for (const Case &c : cases) {
        // No row expects -1, so a bound left unset is noticed. The last row would reach about
        // 1.5e21 without its cap, more than 64 bits hold, so the cap has to act before the product
        // overflows.
        int low = -1, high = -1;
        ASSERT_EQ(session_retry_range(c.attempt, c.limit, c.min_wait, c.multiplier, &low, &high),
                  0);
        EXPECT_EQ(low, c.low) << "attempt " << c.attempt << " m " << c.min_wait << " k "
                              << c.multiplier << " limit " << c.limit;
        EXPECT_EQ(high, c.high) << "attempt " << c.attempt << " m " << c.min_wait << " k "
                                << c.multiplier << " limit " << c.limit;
    }
}

// Both ends of the range are included. With six possible values and 2000 draws, missing 5 or 10
// altogether is practically impossible for an even spread.
TEST(Retry, RandomTimeCoversItsRange)
{
    int seen_low = 0, seen_high = 0;
    for (int i = 0; i < 2000; i++) {
        int t = get_random_time(5, 10);
        ASSERT_GE(t, 5);
        ASSERT_LE(t, 10);
        seen_low += t == 5;
        seen_high += t == 10;
    }
    EXPECT_GT(seen_low, 0);
    EXPECT_GT(seen_high, 0);
    EXPECT_EQ(my_pow(2, 0), 1);
    EXPECT_EQ(my_pow(2, 5), 32);
    // A negative exponent acts like 0 and gives 1, not a fraction or an endless loop.
    EXPECT_EQ(my_pow(2, -1), 1);
}

} // namespace

namespace
{

// Where an ACS's redirect may lead: resolved against the URL the session
// talks to, never from https to http, within what the session keeps.
TEST(AcsRedirect, TargetsTheSessionMayFollow)
{
    // The accepted rows show what is inherited: "/other?x=1" keeps host and port 7547, and
    // "//b.example/a" keeps only the scheme, so it gets the https port 443. An IPv6 host is stored
    // without its brackets. In the rows with rc -1 the remaining fields are fillers.
    struct {
        const char *from, *location;
        int rc;
        int https;
        const char *host, *path;
        unsigned port;
    } const cases[] = {
        {"http://acs.example:7547/cwmp", "http://[::1]:8080/acs", 0, 0, "::1", "/acs", 8080},
        {"http://acs.example:7547/cwmp", "/other?x=1", 0, 0, "acs.example", "/other?x=1", 7547},
        {"http://acs.example/cwmp", "https://b.example/acs", 0, 1, "b.example", "/acs", 443},
        {"https://acs.example/cwmp", "https://b.example:4443/a", 0, 1, "b.example", "/a", 4443},
        {"https://acs.example/cwmp", "//b.example/a", 0, 1, "b.example", "/a", 443},
        {"https://acs.example/cwmp", "http://b.example/acs", -1, 0, "", "", 0},
        {"https://acs.example/cwmp", "HTTP://acs.example/cwmp", -1, 0, "", "", 0},
        {"http://acs.example/cwmp", "ftp://b.example/acs", -1, 0, "", "", 0},
        {"http://acs.example/cwmp", "", -1, 0, "", "", 0},
        {"http://acs.example/cwmp", "http://user:pw@b.example/", -1, 0, "", "", 0},
    };
    for (const auto &c : cases) {
        url_parts from, to;
        ASSERT_EQ(url_parse(c.from, &from), 0) << c.from;
        int rc = redirect_target(&from, c.location, &to);
        EXPECT_EQ(rc, c.rc) << c.location;
        // The targets are compared only when success was both expected and returned; a mismatch
        // has been reported just above, and `to` would hold nothing meaningful.
        if (rc != 0 || c.rc != 0)
            continue;
        EXPECT_EQ(to.https, c.https) << c.location;
        EXPECT_STREQ(to.host, c.host) << c.location;
        EXPECT_STREQ(to.path, c.path) << c.location;
        EXPECT_EQ(to.port, c.port) << c.location;
    }
    // A path longer than the session keeps is not cut to some other place.
    url_parts from, to;
    ASSERT_EQ(url_parse("http://acs.example/", &from), 0);
    // The slash and 99 letters make 100 characters, one too many; with 98 letters the path is 99
    // long and passes, the same edge as for path in dev_get_acs_ip_path.
    EXPECT_EQ(redirect_target(&from, ("/" + std::string(99, 'p')).c_str(), &to), -1);
    EXPECT_EQ(redirect_target(&from, ("/" + std::string(98, 'p')).c_str(), &to), 0);
}

// A listener on ::1 (or -1 when the machine has no IPv6 loopback).
int listener6(int *port)
{
    int s = socket(AF_INET6, SOCK_STREAM, 0);
    if (s < 0)
        return -1;
    sockaddr_in6 a = {};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    socklen_t len = sizeof(a);
    // A kernel may offer IPv6 sockets while ::1 is not configured; bind then fails, and that
    // counts as no IPv6 as well.
    if (bind(s, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0 || listen(s, 4) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
        close(s);
        return -1;
    }
    *port = ntohs(a.sin6_port);
    return s;
}

// IPv6 literals resolve as they are; a connection tries the addresses in
// the resolver's order and takes the first that answers.
TEST(AcsConnection, Ipv6AndFallbackToTheNextAddress)
{
    int port6 = 0;
    int ls6 = listener6(&port6);
    // The check comes before the IPv4 listener is opened, so skipping leaves no descriptor behind.
    if (ls6 < 0)
        GTEST_SKIP() << "no IPv6 loopback on this machine";
    int port4 = 0;
    int ls4 = listener(&port4);

    url_parts u;
    std::string url = "http://[::1]:" + std::to_string(port6) + "/acs";
    ASSERT_EQ(url_parse(url.c_str(), &u), 0);
    peer_addrs v6 = {};
    ASSERT_EQ(comm_resolve_peers(&u, &v6), 0);
    // A literal address yields exactly one entry, so the lists built below have known positions.
    ASSERT_EQ(v6.count, 1);
    int mode = 7;
    int fd = comm_connect(&v6, u.host, 0, &mode);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(mode, 0);
    // A connection to ::1 also has ::1 as its local address, so reading it back shows that IPv6
    // was really used. The text form has neither brackets nor port.
    sockaddr_storage local = {};
    socklen_t len = sizeof(local);
    ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr *>(&local), &len), 0);
    char text[ACS_ADDR_TEXT_MAX];
    ASSERT_EQ(comm_addr_text(reinterpret_cast<sockaddr *>(&local), text, sizeof(text)), 0);
    EXPECT_STREQ(text, "::1");
    EXPECT_EQ(sock_close(fd), 0);

    // A list whose first address refuses (the IPv6 port closed now) and
    // whose second answers: the second is taken.
    close(ls6);
    url = "http://127.0.0.1:" + std::to_string(port4) + "/acs";
    ASSERT_EQ(url_parse(url.c_str(), &u), 0);
    peer_addrs v4 = {};
    ASSERT_EQ(comm_resolve_peers(&u, &v4), 0);
    // Appends the IPv4 entry by hand. addr and len are parallel arrays, so both need the same
    // index, and count has to cover the new entry.
    peer_addrs both = v6;
    both.addr[1] = v4.addr[0];
    both.len[1] = v4.len[0];
    both.count = 2;
    fd = comm_connect(&both, "example", 0, &mode);
    ASSERT_GE(fd, 0) << "the IPv4 address after the refusing IPv6 one";
    // A connection waiting on the IPv4 listener proves that the second address was reached.
    int peer = accept(ls4, nullptr, nullptr);
    EXPECT_GE(peer, 0);
    if (peer >= 0)
        close(peer);
    EXPECT_EQ(sock_close(fd), 0);
    // Nothing answers: no socket.
    both.count = 1;
    // The IPv4 entry is still in the array and its listener still open; only the count of 1 hides
    // it, so -1 also shows that entries beyond count are not tried.
    EXPECT_EQ(comm_connect(&both, "example", 0, &mode), -1);
    close(ls4);
}

} // namespace
