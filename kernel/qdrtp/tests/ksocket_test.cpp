/*
 * The kernel socket helpers on real host sockets over loopback. Where a
 * wrapper's effect is only visible in what it hands the protocol (backlog,
 * access limit, release result), the test puts a recording operations
 * table in front of the socket's real one.
 */
#include "ksocket.h"
#include "uaccess.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace
{

// Takes the port in host byte order. Port 0 in a bind lets the stack choose a free one, which
// ksock::port then reads back.
sockaddr_in loopback(uint16_t port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = inet_addr("127.0.0.1");
    return a;
}

sockaddr *sa(sockaddr_in *a)
{
    return reinterpret_cast<sockaddr *>(a);
}

/* A socket that is closed with kclose when the test is done with it. */
struct ksock {
    struct socket *s;
    explicit ksock(int type = SOCK_DGRAM) : s(ksocket(AF_INET, type, 0)) {}
    ~ksock()
    {
        if (s)
            kclose(s);
    }
    uint16_t port() const
    {
        sockaddr_in a{};
        int len = sizeof(a);
        kgetsockname(s, sa(&a), &len);
        return ntohs(a.sin_port);
    }
    // ASSERT_EQ in a helper returns from the helper only, so after a failed bind the calling test
    // carries on with the failure recorded.
    void bind_loopback()
    {
        sockaddr_in a = loopback(0);
        ASSERT_EQ(kbind(s, sa(&a), sizeof(a)), 0);
    }
};

// The seconds are fixed at 0, so usec has to stay below 1000000.
void set_timeout(struct socket *s, long usec)
{
    struct timeval tv = {0, usec};
    ASSERT_EQ(ksetsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)), 0);
}

/* Recording operations table in front of a socket's real one. */
const struct proto_ops *real_ops;
// There is one table and one real_ops for all sockets, and the replacement functions are lambdas
// without captures, since they must convert to plain function pointers. What they record therefore
// lives in these variables.
struct proto_ops spy_ops;
int seen_backlog;
// Sampled inside the operation, while the wrapper is still active. Tests clear it before each
// call, so an operation that was never reached shows up as false.
bool seen_kernel_ds;
// Keeps its value between tests, and ksock's destructor also closes through the spy, so tests set
// it when they install one.
int release_result;

// Install it once per socket: a second time would store spy_ops as the real table, and the
// recording functions would then call themselves without end.
void install_spy(struct socket *s)
{
    real_ops = s->ops;
    // Copying the whole table first keeps the operations that are not replaced below working as
    // before.
    spy_ops = *s->ops;
    spy_ops.listen = [](struct socket *sock, int backlog) {
        seen_backlog = backlog;
        return real_ops->listen(sock, backlog);
    };
    spy_ops.sendmsg = [](struct kiocb *io, struct socket *sock, struct msghdr *m, size_t len) {
        seen_kernel_ds = segment_eq(get_fs(), KERNEL_DS);
        return real_ops->sendmsg(io, sock, m, len);
    };
    spy_ops.recvmsg = [](struct kiocb *io, struct socket *sock, struct msghdr *m, size_t len,
                         int flags) {
        seen_kernel_ds = segment_eq(get_fs(), KERNEL_DS);
        return real_ops->recvmsg(io, sock, m, len, flags);
    };
    spy_ops.setsockopt = [](struct socket *sock, int level, int opt, char *val, int len) {
        seen_kernel_ds = segment_eq(get_fs(), KERNEL_DS);
        return real_ops->setsockopt(sock, level, opt, val, len);
    };
    spy_ops.release = [](struct socket *sock) {
        // The real release runs first, so the socket is freed even when the test asks for an
        // error. A genuine failure takes precedence over release_result.
        int r = real_ops->release(sock);
        return r == 0 ? release_result : r;
    };
    s->ops = &spy_ops;
}

} // namespace

TEST(KSocket, DatagramTravelsOnLoopbackWithTheSendersAddress)
{
    ksock rx, tx;
    rx.bind_loopback();
    // Binding the sender fixes its address before the send, so the receiver's view of it can be
    // compared with tx.port().
    tx.bind_loopback();
    sockaddr_in to = loopback(rx.port());
    const char msg[] = "voice packet";
    ASSERT_EQ(ksendto(tx.s, msg, sizeof(msg), 0, sa(&to), sizeof(to)), int(sizeof(msg)));

    char buf[64] = {};
    sockaddr_in from{};
    // Starts at 0 to show that krecvfrom uses the length only as a result: the full address
    // arrives although no room was announced.
    int fromlen = 0;
    ASSERT_EQ(krecvfrom(rx.s, buf, sizeof(buf), 0, sa(&from), &fromlen), int(sizeof(msg)));
    EXPECT_STREQ(buf, msg);
    EXPECT_EQ(fromlen, int(sizeof(sockaddr_in)));
    EXPECT_EQ(ntohs(from.sin_port), tx.port());
    EXPECT_EQ(from.sin_addr.s_addr, inet_addr("127.0.0.1"));
}

TEST(KSocket, KrecvfromWithoutAddressBufferLeavesTheLengthAlone)
{
    ksock rx, tx;
    rx.bind_loopback();
    sockaddr_in to = loopback(rx.port());
    ASSERT_EQ(ksendto(tx.s, "abc", 3, 0, sa(&to), sizeof(to)), 3);
    char buf[8];
    // An arbitrary value that no address length would match, so any write to len is noticed.
    int len = 12345;
    EXPECT_EQ(krecvfrom(rx.s, buf, sizeof(buf), 0, nullptr, &len), 3);
    EXPECT_EQ(len, 12345);
}

TEST(KSocket, KsendtoWithoutAddressBehavesLikeKsend)
{
    for (bool connected : {true, false}) {
        SCOPED_TRACE(connected ? "connected" : "unconnected");
        ksock rx, tx;
        rx.bind_loopback();
        // The unconnected case expects that nothing arrives. Without the 200 ms limit the krecv
        // that checks this would block for good.
        set_timeout(rx.s, 200000);
        if (connected) {
            sockaddr_in to = loopback(rx.port());
            ASSERT_EQ(kconnect(tx.s, sa(&to), sizeof(to)), 0);
        }
        int by_send = ksend(tx.s, "one", 3, 0);
        int by_sendto = ksendto(tx.s, "two", 3, 0, nullptr, 0);
        EXPECT_EQ(by_send, by_sendto);
        char buf[8] = {};
        if (connected) {
            EXPECT_EQ(by_send, 3);
            EXPECT_EQ(krecv(rx.s, buf, sizeof(buf), 0), 3);
            EXPECT_EQ(std::string(buf, 3), "one");
            EXPECT_EQ(krecv(rx.s, buf, sizeof(buf), 0), 3);
            EXPECT_EQ(std::string(buf, 3), "two");
        } else {
            // With neither a peer nor a destination both calls fail the same way, and the receiver
            // then times out with -EAGAIN.
            EXPECT_EQ(by_send, -EDESTADDRREQ);
            EXPECT_EQ(krecv(rx.s, buf, sizeof(buf), 0), -EAGAIN);
        }
    }
}

TEST(KSocket, ListenBacklogIsCappedAt128ComparedUnsigned)
{
    const struct {
        int asked;
        int passed;
    } cases[] = {{200, 128}, {-1, 128}, {5, 5}, {128, 128}, {129, 128}, {0, 0}};
    // Compared as unsigned, -1 becomes 4294967295, which is above 128 and is cut to 128. 129 is
    // cut as well, while 128, 5 and 0 pass unchanged.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.asked);
        ksock s(SOCK_STREAM);
        s.bind_loopback();
        // Each round has a new socket, so the spy is always laid over a real table. It goes in
        // before klisten, the call to be recorded.
        install_spy(s.s);
        release_result = 0;
        // Since 0 is a valid expected backlog, the start value has to be one that no case passes
        // on.
        seen_backlog = -12345;
        EXPECT_EQ(klisten(s.s, c.asked), 0);
        EXPECT_EQ(seen_backlog, c.passed);
    }
}

TEST(KSocket, StreamConnectAcceptAndNames)
{
    ksock listener(SOCK_STREAM);
    listener.bind_loopback();
    ASSERT_EQ(klisten(listener.s, 5), 0);
    sockaddr_in to = loopback(listener.port());

    ksock client(SOCK_STREAM);
    // The stack completes the handshake into the listen queue, so connect returns before anyone
    // accepts and a single thread can play both ends.
    ASSERT_EQ(kconnect(client.s, sa(&to), sizeof(to)), 0);
    sockaddr_in peer{};
    int peerlen = 0;
    struct socket *conn = kaccept(listener.s, sa(&peer), &peerlen);
    ASSERT_NE(conn, nullptr);
    EXPECT_EQ(conn->type, SOCK_STREAM);
    // The accepted socket has to use the listener's operations, because the later ksend, krecv and
    // kclose calls go through them.
    EXPECT_EQ(conn->ops, listener.s->ops);
    EXPECT_EQ(peerlen, int(sizeof(sockaddr_in)));
    EXPECT_EQ(ntohs(peer.sin_port), client.port());

    sockaddr_in name{};
    int namelen = sizeof(name);
    ASSERT_EQ(kgetpeername(client.s, sa(&name), &namelen), 0);
    EXPECT_EQ(ntohs(name.sin_port), listener.port());

    ASSERT_EQ(ksend(client.s, "hello", 5, 0), 5);
    char buf[16] = {};
    EXPECT_EQ(krecv(conn, buf, sizeof(buf), 0), 5);
    EXPECT_STREQ(buf, "hello");
    EXPECT_EQ(kshutdown(client.s, 1), 0); /* no more sending: the peer sees the end */
    EXPECT_EQ(krecv(conn, buf, sizeof(buf), 0), 0);
    // A socket from kaccept has no ksock around it here, so the test closes it itself and can
    // check the result.
    EXPECT_EQ(kclose(conn), 0);

    ksock second(SOCK_STREAM);
    ASSERT_EQ(kconnect(second.s, sa(&to), sizeof(to)), 0);
    // A caller that does not care who connected may pass null for both the address and its length.
    struct socket *anon = kaccept(listener.s, nullptr, nullptr);
    ASSERT_NE(anon, nullptr);
    kclose(anon);
}

TEST(KSocket, FailedAcceptLeavesNoSocketBehind)
{
    // Compared with a starting count rather than with 0, so sockets or blocks that other code
    // holds do not matter. The inner block makes the ksock destructors run before the second
    // count.
    long socks = kplat_sockets_live();
    long blocks = kplat_kmalloc_live();
    {
        ksock dgram;
        EXPECT_EQ(kaccept(dgram.s, nullptr, nullptr), nullptr); /* not a listening socket */
        ksock listener(SOCK_STREAM);
        listener.bind_loopback();
        ASSERT_EQ(klisten(listener.s, 1), 0);
        // Armed only after the listener exists, so the failure hits the socket that kaccept needs
        // for the connection and not the setup.
        kplat_fail_sock_create_after(0);
        EXPECT_EQ(kaccept(listener.s, nullptr, nullptr), nullptr);
    }
    EXPECT_EQ(kplat_sockets_live(), socks);
    EXPECT_EQ(kplat_kmalloc_live(), blocks);
}

// An unknown family, an unknown type and an injected failure all come back as a plain null, not as
// an error pointer, so callers such as start_channel need only a null test.
TEST(KSocket, KsocketReportsEveryFailureAsNull)
{
    long socks = kplat_sockets_live();
    EXPECT_EQ(ksocket(99, SOCK_DGRAM, 0), nullptr);
    EXPECT_EQ(ksocket(AF_INET, 7, 0), nullptr);
    kplat_fail_sock_create_after(0);
    EXPECT_EQ(ksocket(AF_INET, SOCK_DGRAM, 0), nullptr);
    EXPECT_EQ(kplat_sockets_live(), socks);
}

TEST(KSocket, ShutdownOfNoSocketIsZero)
{
    EXPECT_EQ(kshutdown(nullptr, 2), 0);
}

TEST(KSocket, GetsockoptIsNotImplemented)
{
    ksock s;
    int v = 7;
    int len = sizeof(v);
    // The literal pins the number itself: ENOSYS is 89 on MIPS Linux, where x86 has 38. The value
    // and the length must also come back untouched.
    EXPECT_EQ(kgetsockopt(s.s, SOL_SOCKET, SO_RCVTIMEO, &v, &len), -89);
    EXPECT_EQ(kgetsockopt(nullptr, 0, 0, nullptr, nullptr), -ENOSYS);
    EXPECT_EQ(v, 7);
    EXPECT_EQ(len, int(sizeof(v)));
}

TEST(KSocket, ReceiveTimeoutAndOptionLevels)
{
    ksock s;
    s.bind_loopback();
    set_timeout(s.s, 10000);
    char buf[4];
    // Nothing was sent, so the 10 ms limit, the same one the relay sets, turns an endless wait
    // into -EAGAIN. The relay's receive loop depends on this to notice a stop.
    EXPECT_EQ(krecv(s.s, buf, sizeof(buf), 0), -EAGAIN);
    int tos = 0xb8;
    EXPECT_EQ(ksetsockopt(s.s, IPPROTO_IP, IP_TOS, &tos, sizeof(tos)), 0);
    // An unknown option is refused at both levels, which shows that the level is passed on and the
    // error is not swallowed.
    EXPECT_EQ(ksetsockopt(s.s, IPPROTO_IP, 4242, &tos, sizeof(tos)), -ENOPROTOOPT);
    EXPECT_EQ(ksetsockopt(s.s, SOL_SOCKET, 4242, &tos, sizeof(tos)), -ENOPROTOOPT);
}

TEST(KSocket, WrappersRunUnderKernelDsAndRestoreTheCallersLimit)
{
    ksock rx, tx;
    rx.bind_loopback();
    install_spy(tx.s);
    release_result = 0;
    sockaddr_in to = loopback(rx.port());
    // Both starting limits are needed: a wrapper that always went back to USER_DS would pass the
    // first round and fail the second.
    for (bool caller_kernel : {false, true}) {
        SCOPED_TRACE(caller_kernel ? "caller under KERNEL_DS" : "caller under USER_DS");
        mm_segment_t before = caller_kernel ? KERNEL_DS : USER_DS;
        set_fs(before);
        seen_kernel_ds = false;
        EXPECT_EQ(ksendto(tx.s, "x", 1, 0, sa(&to), sizeof(to)), 1);
        EXPECT_TRUE(seen_kernel_ds);
        EXPECT_TRUE(segment_eq(get_fs(), before));
        seen_kernel_ds = false;
        int tos = 0;
        EXPECT_EQ(ksetsockopt(tx.s, IPPROTO_IP, IP_TOS, &tos, sizeof(tos)), 0);
        EXPECT_TRUE(seen_kernel_ds);
        EXPECT_TRUE(segment_eq(get_fs(), before));
    }
    // The last round left KERNEL_DS set; put back USER_DS for the check below and for the tests
    // that follow in this thread.
    set_fs(USER_DS);
    // real_ops now comes from rx, while tx still points at spy_ops. That works because both are
    // datagram sockets.
    install_spy(rx.s);
    char buf[4];
    seen_kernel_ds = false;
    // The loop sent two one-byte datagrams, so one is already queued and this does not block.
    EXPECT_EQ(krecv(rx.s, buf, sizeof(buf), 0), 1);
    EXPECT_TRUE(seen_kernel_ds);
    EXPECT_TRUE(segment_eq(get_fs(), USER_DS));
}

TEST(KSocket, KcloseReturnsTheReleaseResult)
{
    long socks = kplat_sockets_live();
    struct socket *s = ksocket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_NE(s, nullptr);
    install_spy(s);
    // kclose has to hand back the -5 from the release, while the live count shows that the socket
    // is gone all the same.
    release_result = -5;
    EXPECT_EQ(kclose(s), -5);
    EXPECT_EQ(kplat_sockets_live(), socks);
}

TEST(InetAddr, DottedQuadsSurviveTheRoundTrip)
{
    const char *texts[] = {"0.0.0.0",         "127.0.0.1",       "10.1.2.3",
                           "192.168.100.254", "255.255.255.255", "1.0.0.128"};
    long blocks = kplat_kmalloc_live();
    for (const char *t : texts) {
        SCOPED_TRACE(t);
        char *back = inet_ntoa(inet_addr(t));
        ASSERT_NE(back, nullptr);
        EXPECT_STREQ(back, t);
        // Each string is a kmalloc block owned by the caller; without this the block count at the
        // end would be too high.
        kfree(back);
    }
    EXPECT_EQ(kplat_kmalloc_live(), blocks);
}

// The four octets are compared as bytes in memory, so the check holds on either byte order. 300
// does not fit in 8 bits and leaves 300 - 256 = 44.
TEST(InetAddr, OctetsGoInTextOrderTruncatedTo8Bits)
{
    const struct {
        const char *text;
        u8 bytes[4];
    } cases[] = {
        {"192.168.1.20", {192, 168, 1, 20}},
        {"1.2.3.300", {1, 2, 3, 44}},
        {"0.0.0.0", {0, 0, 0, 0}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        u32 a = inet_addr(c.text);
        EXPECT_EQ(memcmp(&a, c.bytes, 4), 0);
    }
    EXPECT_EQ(inet_addr("0.0.0.0"), 0u);
}

TEST(InetAddr, TextWithoutFourNumbersGivesNoAddress)
{
    for (const char *t : {"", "abc", "1.2.3", "localhost"}) {
        SCOPED_TRACE(t);
        EXPECT_EQ(inet_addr(t), 0xffffffffu);
    }
}

TEST(InetNtoa, FailedAllocationGivesNull)
{
    // Lets the very next kmalloc fail, which is the one for the result string.
    kplat_fail_kmalloc_after(0);
    EXPECT_EQ(inet_ntoa(inet_addr("1.2.3.4")), nullptr);
}

TEST(KSocket, AllSeventeenAreExported)
{
    const struct {
        const char *name;
        const void *addr;
    } exports[] = {
        {"ksocket", reinterpret_cast<const void *>(&ksocket)},
        {"kbind", reinterpret_cast<const void *>(&kbind)},
        {"klisten", reinterpret_cast<const void *>(&klisten)},
        {"kconnect", reinterpret_cast<const void *>(&kconnect)},
        {"kaccept", reinterpret_cast<const void *>(&kaccept)},
        {"ksend", reinterpret_cast<const void *>(&ksend)},
        {"ksendto", reinterpret_cast<const void *>(&ksendto)},
        {"krecv", reinterpret_cast<const void *>(&krecv)},
        {"krecvfrom", reinterpret_cast<const void *>(&krecvfrom)},
        {"kshutdown", reinterpret_cast<const void *>(&kshutdown)},
        {"kclose", reinterpret_cast<const void *>(&kclose)},
        {"kgetsockname", reinterpret_cast<const void *>(&kgetsockname)},
        {"kgetpeername", reinterpret_cast<const void *>(&kgetpeername)},
        {"ksetsockopt", reinterpret_cast<const void *>(&ksetsockopt)},
        {"kgetsockopt", reinterpret_cast<const void *>(&kgetsockopt)},
        {"inet_addr", reinterpret_cast<const void *>(&inet_addr)},
        {"inet_ntoa", reinterpret_cast<const void *>(&inet_ntoa)},
    };
    // Comparing addresses, not just looking for the names, also catches a name exported for the
    // wrong function.
    for (const auto &e : exports) {
        SCOPED_TRACE(e.name);
        EXPECT_EQ(kplat_find_symbol(e.name), e.addr);
    }
}
