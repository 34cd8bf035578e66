/*
 * Host device library: the probes of the ping and trace route diagnostics
 * (dev_probe.h).
 */
#include "dev_probe.h"

#include "dev_diag_run.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <ifaddrs.h>
#include <linux/errqueue.h>
#include <linux/icmp.h>
#include <netdb.h>
#include <netinet/icmp6.h>
#include <netinet/ip.h>
#include <poll.h>
#include <unistd.h>
#include <vector>

namespace devdiag
{

namespace
{

// ICMPv4 and ICMPv6 give the same number different meanings: 3 is unreachable in the first and
// time exceeded in the second, so a received type may only be compared with the constants of the
// socket's own family.
const uint8_t V4_ECHO_REQUEST = 8, V4_ECHO_REPLY = 0;
const uint8_t V4_UNREACH = 3, V4_PORT_UNREACH = 3, V4_TIME_EXCEEDED = 11;
const uint8_t V6_ECHO_REQUEST = 128, V6_ECHO_REPLY = 129;
const uint8_t V6_UNREACH = 1, V6_PORT_UNREACH = 4, V6_TIME_EXCEEDED = 3;
/* Largest datagram the socket may receive: an IPv4 header and 65535. */
const size_t RECV_MAX = 65535 + 60;
// Upper bound of one poll, and so about the longest a stop request can go unnoticed.
const int SLICE_MS = 100;

// Monotonic, so setting the system clock during a probe cannot bend a round trip time. Nanoseconds
// are cut, not rounded: 2 s and 5000999 ns give 2005000.
long long now_us()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
}

// Internet checksum: the one's complement of the one's complement sum of big-endian 16-bit words.
// The checksum field must be zero when this runs. The bytes 08 00 00 00 00 01 00 01 sum to 0x0802
// and give 0xf7fd.
uint16_t checksum(const uint8_t *p, size_t n)
{
    uint32_t sum = 0;
    for (; n > 1; p += 2, n -= 2)
        sum += static_cast<uint32_t>(p[0] << 8 | p[1]);
    // An odd last byte counts as the high half of a word padded with zero.
    if (n)
        sum += static_cast<uint32_t>(p[0] << 8);
    // Folding can itself carry, hence the loop: 0x1ffff becomes 0x10000, then 1.
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

void set_dscp(int fd, int family, int dscp)
{
    // The DSCP is the upper six bits of the byte and the lower two belong to ECN: 46 becomes 184.
    // A refused option is ignored, and the probe then goes out with the default marking.
    int tos = dscp << 2;
    if (family == AF_INET)
        setsockopt(fd, IPPROTO_IP, IP_TOS, &tos, sizeof(tos));
    else
        setsockopt(fd, IPPROTO_IPV6, IPV6_TCLASS, &tos, sizeof(tos));
}

/* Binds fd to the address of ifname (or to any address); 0, -2 when
 * ifname has none of the family, -1 otherwise. */
int bind_source(int fd, int family, const char *ifname)
{
    // All zero except the family means the wildcard address and port 0, which leaves both choices
    // to the kernel when no interface is named.
    sockaddr_storage src = {};
    socklen_t len = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    src.ss_family = static_cast<sa_family_t>(family);
    if (ifname && *ifname && iface_address(ifname, family, &src, &len) != 0)
        return -2;
    return bind(fd, reinterpret_cast<sockaddr *>(&src), len) == 0 ? 0 : -1;
}

/* Waits up to the deadline, in slices, so that a cancelled run stops at
 * once: 1 readable (or an error queued), 0 deadline, -1 stop. */
int wait_readable(int fd, long long deadline_ms, const stop_check &stop)
{
    for (;;) {
        // Stop is asked before the deadline is looked at, so a cancelled run yields -1 even when
        // its time is up as well.
        if (stop())
            return -1;
        long long left = deadline_ms - now_ms();
        if (left <= 0)
            return 0;
        pollfd p = {fd, POLLIN, 0};
        // With 250 ms left the polls last at most 100, 100 and 50 ms. POLLERR is reported without
        // being asked for, which is how a queued ICMP error wakes the caller.
        int r = poll(&p, 1, static_cast<int>(left < SLICE_MS ? left : SLICE_MS));
        if (r > 0)
            return 1;
        // A signal only starts another round; any other poll failure ends the wait as if the
        // deadline had come.
        if (r < 0 && errno != EINTR)
            return 0;
    }
}

} // namespace

void address_text(const sockaddr *a, char *out, size_t width)
{
    // Leaves an empty string for a family other than the two below; width must be at least 1.
    out[0] = '\0';
    if (a->sa_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(a)->sin_addr, out,
                  static_cast<socklen_t>(width));
    else if (a->sa_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6 *>(a)->sin6_addr, out,
                  static_cast<socklen_t>(width));
}

int resolve(const char *host, int family, target *t)
{
    if (!host || !*host)
        return -1;
    addrinfo hints = {};
    hints.ai_family = family;
    // One socket type keeps the resolver from listing each address once per type. No service is
    // given, so the port stays 0 until udp_probe sets it in its own copy.
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo *res = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &res) != 0 || !res)
        return -1;
    int rc = -1;
    for (addrinfo *a = res; a; a = a->ai_next) {
        // The length test guards the copy into t->addr. Entries that fail it are passed over, and
        // t is left untouched when none fits.
        if ((a->ai_family == AF_INET || a->ai_family == AF_INET6) &&
            a->ai_addrlen <= sizeof(t->addr)) {
            memset(&t->addr, 0, sizeof(t->addr));
            memcpy(&t->addr, a->ai_addr, a->ai_addrlen);
            t->len = a->ai_addrlen;
            t->family = a->ai_family;
            address_text(a->ai_addr, t->text, sizeof(t->text));
            rc = 0;
            break;
        }
    }
    freeaddrinfo(res);
    return rc;
}

// Takes the first IPv4 address, but for IPv6 prefers one that is not link-local. With fe80::1
// listed before 2001:db8::1, the first is stored, then overwritten by the second. A link-local
// address is returned only when the interface has nothing else. On failure out and len are
// unchanged.
int iface_address(const char *ifname, int family, sockaddr_storage *out, socklen_t *len)
{
    ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0)
        return -1;
    int rc = -1;
    for (ifaddrs *i = list; i; i = i->ifa_next) {
        // Some entries carry no address at all, so the null test has to come first.
        if (!i->ifa_addr || i->ifa_addr->sa_family != family || strcmp(i->ifa_name, ifname) != 0)
            continue;
        size_t n = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
        // rc is 0 here only when a link-local address is already held; a further one does not
        // replace it.
        if (family == AF_INET6 &&
            IN6_IS_ADDR_LINKLOCAL(&reinterpret_cast<sockaddr_in6 *>(i->ifa_addr)->sin6_addr) &&
            rc == 0)
            continue;
        memset(out, 0, sizeof(*out));
        memcpy(out, i->ifa_addr, n);
        *len = static_cast<socklen_t>(n);
        rc = 0;
        if (family == AF_INET ||
            !IN6_IS_ADDR_LINKLOCAL(&reinterpret_cast<sockaddr_in6 *>(i->ifa_addr)->sin6_addr))
            break;
    }
    freeifaddrs(list);
    return rc;
}

/* ---- ICMP echo ---- */

int echo_open(echo_socket *s, const target &t, int dscp, const char *ifname, char *used,
              size_t used_width)
{
    int proto = t.family == AF_INET ? int(IPPROTO_ICMP) : int(IPPROTO_ICMPV6);
    s->family = t.family;
    s->raw = false;
    // Non-blocking, because a readable poll does not guarantee that recv finds a datagram, and a
    // blocking recv would ignore both deadline and stop.
    s->fd = socket(t.family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, proto);
    if (s->fd < 0) {
        /* Not allowed an ICMP datagram socket: a raw one needs CAP_NET_RAW. */
        s->fd = socket(t.family, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, proto);
        s->raw = true;
    }
    if (s->fd < 0)
        return -1;
    set_dscp(s->fd, t.family, dscp);
    if (s->raw && t.family == AF_INET) {
        // A set bit blocks its type, so the inverted mask lets only echo replies (type 0) through.
        // The filter merely saves wakeups: echo_wait checks the type again.
        icmp_filter f = {~(1u << V4_ECHO_REPLY)};
        setsockopt(s->fd, SOL_RAW, ICMP_FILTER, &f, sizeof(f));
    } else if (s->raw) {
        icmp6_filter f;
        ICMP6_FILTER_SETBLOCKALL(&f);
        ICMP6_FILTER_SETPASS(V6_ECHO_REPLY, &f);
        setsockopt(s->fd, IPPROTO_ICMPV6, ICMP6_FILTER, &f, sizeof(f));
    }
    int rc = bind_source(s->fd, t.family, ifname);
    // Connecting sends nothing; it makes the kernel pick route and source address, which
    // getsockname reads below. A missing route shows here as -3, apart from other failures.
    if (rc == 0 && connect(s->fd, reinterpret_cast<const sockaddr *>(&t.addr), t.len) != 0)
        rc = errno == ENETUNREACH || errno == EHOSTUNREACH ? -3 : -1;
    sockaddr_storage me = {};
    socklen_t len = sizeof(me);
    if (rc == 0 && getsockname(s->fd, reinterpret_cast<sockaddr *>(&me), &len) != 0)
        rc = -1;
    if (rc != 0) {
        echo_close(s);
        return rc;
    }
    if (used)
        address_text(reinterpret_cast<sockaddr *>(&me), used, used_width);
    /* A datagram socket's identifier is its port, which the kernel both
     * writes into every request and matches replies with; a raw socket
     * sees every reply and tells its own by an identifier of its own. */
    static unsigned counter;
    // The counter is raised atomically, so sockets opened one after another in a process get
    // different identifiers. The sum is cut to 16 bits: pid 3000 and count 1 give 93001, stored as
    // 27465. Reading sin_port also serves IPv6, whose port lies at the same offset.
    s->id = s->raw ? static_cast<uint16_t>(getpid() * 31 + __atomic_add_fetch(&counter, 1, 0))
                   : ntohs(reinterpret_cast<sockaddr_in *>(&me)->sin_port);
    return 0;
}

void echo_close(echo_socket *s)
{
    if (s->fd >= 0)
        close(s->fd);
    // Makes a second close harmless, even if the number has since been given to another
    // descriptor.
    s->fd = -1;
}

int echo_send(echo_socket *s, uint16_t seq, size_t size)
{
    // The vector starts zeroed, which supplies code 0 and the empty checksum field that the sum
    // below relies on.
    std::vector<uint8_t> pkt(8 + size);
    pkt[0] = s->family == AF_INET ? V4_ECHO_REQUEST : V6_ECHO_REQUEST;
    pkt[4] = static_cast<uint8_t>(s->id >> 8);
    pkt[5] = static_cast<uint8_t>(s->id);
    pkt[6] = static_cast<uint8_t>(seq >> 8);
    pkt[7] = static_cast<uint8_t>(seq);
    for (size_t i = 0; i < size; i++)
        pkt[8 + i] = static_cast<uint8_t>(i);
    /* ICMPv6's checksum covers a pseudo-header: the kernel writes it. */
    if (s->family == AF_INET) {
        // Must follow every other write to the packet, since header and data are both covered.
        uint16_t c = checksum(pkt.data(), pkt.size());
        pkt[2] = static_cast<uint8_t>(c >> 8);
        pkt[3] = static_cast<uint8_t>(c);
    }
    return send(s->fd, pkt.data(), pkt.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(pkt.size())
               ? 0
               : -1;
}

// Whatever is not the awaited reply is dropped and the wait resumes with the same deadline, so
// stray traffic cannot prolong it. A late reply to request 1 that arrives during the wait for
// request 2 is discarded by its sequence number.
int echo_wait(echo_socket *s, uint16_t seq, long long deadline_ms, const stop_check &stop)
{
    std::vector<uint8_t> buf(RECV_MAX);
    uint8_t want = s->family == AF_INET ? V4_ECHO_REPLY : V6_ECHO_REPLY;
    for (;;) {
        int w = wait_readable(s->fd, deadline_ms, stop);
        if (w <= 0)
            return w;
        ssize_t n = recv(s->fd, buf.data(), buf.size(), 0);
        if (n < 0)
            continue; /* nothing after all, or an ICMP error of the path */
        const uint8_t *p = buf.data();
        size_t len = static_cast<size_t>(n);
        // Only a raw IPv4 socket delivers the IP header too. Its length is the low four bits in
        // units of four bytes: 0x45 gives 20. The range check keeps the skip inside the received
        // data.
        if (s->raw && s->family == AF_INET) {
            size_t ihl = len > 0 ? static_cast<size_t>(p[0] & 0x0f) * 4 : 0;
            if (ihl < 20 || ihl > len)
                continue;
            p += ihl;
            len -= ihl;
        }
        if (len < 8 || p[0] != want)
            continue;
        uint16_t id = static_cast<uint16_t>(p[4] << 8 | p[5]);
        uint16_t sq = static_cast<uint16_t>(p[6] << 8 | p[7]);
        // On a datagram socket the kernel has already matched the identifier, so it is compared
        // for raw sockets only.
        if (sq == seq && (!s->raw || id == s->id))
            return 1;
    }
}

/* ---- TTL-limited UDP probes ---- */

int udp_probe(const target &t, int ttl, int dscp, const char *ifname, size_t size, uint16_t port,
              long long deadline_ms, const stop_check &stop, hop_answer *a)
{
    *a = hop_answer();
    // A new socket per probe means a late answer to an earlier hop cannot be taken for this one's.
    int fd = socket(t.family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return -1;
    int on = 1;
    bool v4 = t.family == AF_INET;
    // Error queueing must be on before the send, or the ICMP answer would never reach the queue.
    // Unlike the DSCP, these options are essential, so their failure ends the probe.
    bool ok = (v4 ? setsockopt(fd, IPPROTO_IP, IP_TTL, &ttl, sizeof(ttl))
                  : setsockopt(fd, IPPROTO_IPV6, IPV6_UNICAST_HOPS, &ttl, sizeof(ttl))) == 0 &&
              (v4 ? setsockopt(fd, IPPROTO_IP, IP_RECVERR, &on, sizeof(on))
                  : setsockopt(fd, IPPROTO_IPV6, IPV6_RECVERR, &on, sizeof(on))) == 0;
    set_dscp(fd, t.family, dscp);
    if (!ok || bind_source(fd, t.family, ifname) != 0) {
        close(fd);
        return -1;
    }
    sockaddr_storage dst = t.addr;
    if (v4)
        reinterpret_cast<sockaddr_in *>(&dst)->sin_port = htons(port);
    else
        reinterpret_cast<sockaddr_in6 *>(&dst)->sin6_port = htons(port);
    std::vector<uint8_t> data(size, 0x40);
    long long sent = now_us();
    // An unreachable host or network is a finding about the path, not a socket failure, so the
    // wait still follows and may end unanswered.
    if (sendto(fd, data.data(), data.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr *>(&dst),
               t.len) < 0 &&
        errno != EHOSTUNREACH && errno != ENETUNREACH) {
        close(fd);
        return -1;
    }
    int rc = 0;
    for (;;) {
        int w = wait_readable(fd, deadline_ms, stop);
        if (w <= 0) {
            // Stop becomes -2 because -1 already means a socket failure here.
            rc = w < 0 ? -2 : 0;
            break;
        }
        // Size does not matter, as only the arrival counts and a longer datagram is simply
        // truncated. The failing recv also collects the socket's pending error before the queue is
        // read.
        uint8_t buf[2048];
        /* A datagram from the target itself: it listens there, and so is reached. */
        if (recv(fd, buf, sizeof(buf), MSG_DONTWAIT) >= 0) {
            a->answered = a->reached = true;
            a->from = t.addr;
            a->rtt_us = now_us() - sent;
            break;
        }
        char ctl[512];
        sockaddr_storage who = {};
        iovec iov = {buf, sizeof(buf)};
        msghdr m = {};
        m.msg_name = &who;
        m.msg_namelen = sizeof(who);
        m.msg_iov = &iov;
        m.msg_iovlen = 1;
        m.msg_control = ctl;
        m.msg_controllen = sizeof(ctl);
        if (recvmsg(fd, &m, MSG_ERRQUEUE | MSG_DONTWAIT) < 0)
            continue;
        const sock_extended_err *ee = nullptr;
        for (cmsghdr *c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c))
            if ((c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_RECVERR) ||
                (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_RECVERR))
                ee = reinterpret_cast<const sock_extended_err *>(CMSG_DATA(c));
        // Errors raised by the local host come through the same queue but name no answering
        // router, so they are skipped.
        if (!ee || (ee->ee_origin != SO_EE_ORIGIN_ICMP && ee->ee_origin != SO_EE_ORIGIN_ICMP6))
            continue;
        // The offender's address lies right behind the error record inside ctl, so it has to be
        // copied out before the buffer goes.
        const sockaddr *off = SO_EE_OFFENDER(ee);
        a->answered = true;
        a->rtt_us = now_us() - sent;
        memset(&a->from, 0, sizeof(a->from));
        memcpy(&a->from, off,
               off->sa_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
        // For IPv4, type 11 is a router on the way, type 3 code 3 is the target reached, and type
        // 3 code 1 sets unreachable with code 1. In IPv6 the port case is type 1 code 4.
        bool exceeded = v4 ? ee->ee_type == V4_TIME_EXCEEDED : ee->ee_type == V6_TIME_EXCEEDED;
        bool port_unreach = v4 ? ee->ee_type == V4_UNREACH && ee->ee_code == V4_PORT_UNREACH
                               : ee->ee_type == V6_UNREACH && ee->ee_code == V6_PORT_UNREACH;
        a->reached = port_unreach;
        a->unreachable = !exceeded && !port_unreach;
        a->code = a->unreachable ? ee->ee_code : 0;
        break;
    }
    close(fd);
    return rc;
}

} // namespace devdiag
