/*
 * Probes the ping and trace route diagnostics send: ICMP echo requests
 * (RFC 792, RFC 4443) and TTL-limited UDP datagrams whose ICMP answers come
 * back on the probe socket's error queue. No shell and no other program:
 * an ICMP datagram socket where the system lets this user have one
 * (net.ipv4.ping_group_range), a raw socket otherwise.
 */
#ifndef ORVANE_DEV_PROBE_H
#define ORVANE_DEV_PROBE_H

#include <cstddef>
#include <cstdint>
#include <netinet/in.h>
#include <sys/socket.h>

namespace devdiag
{

struct target {
    sockaddr_storage addr;
    socklen_t len = 0;
    int family = 0;
    char text[64] = ""; /* numeric form */
};

/* The first address of host (a name or a numeric address) in family
 * (AF_INET, AF_INET6 or AF_UNSPEC for the resolver's order); 0 or -1. */
int resolve(const char *host, int family, target *t);

/* The numeric form of an address. */
void address_text(const sockaddr *a, char *out, size_t width);

/* Whether a run is to stop (the test was cancelled or superseded). */
struct stop_check {
    bool (*fn)(const void *arg);
    const void *arg;
    bool operator()() const { return fn && fn(arg); }
};

/* ---- ICMP echo ---- */

struct echo_socket {
    int fd = -1;
    int family = 0;
    bool raw = false;
    uint16_t id = 0;
};

/* Opens an echo socket towards t with the DSCP, bound to the IPv4 or IPv6
 * address of ifname when one is given, and connected to t (so the source
 * address is known: used receives its numeric form). 0; -1 when no socket
 * can be had; -2 when ifname has no address of t's family; -3 when there
 * is no route to t. */
int echo_open(echo_socket *s, const target &t, int dscp, const char *ifname, char *used,
              size_t used_width);
void echo_close(echo_socket *s);

/* Sends echo request seq with size bytes of data; 0 or -1. */
int echo_send(echo_socket *s, uint16_t seq, size_t size);

/* Waits for the reply to seq until deadline_ms (monotonic): 1 when it came,
 * 0 at the deadline, -1 when stop said so. */
int echo_wait(echo_socket *s, uint16_t seq, long long deadline_ms, const stop_check &stop);

/* ---- TTL-limited UDP probes ---- */

struct hop_answer {
    bool answered = false;
    bool reached = false;     /* the target itself answered (port unreachable) */
    bool unreachable = false; /* a router said the target cannot be reached */
    unsigned code = 0;        /* ICMP code of an unreachable answer; 0 otherwise */
    sockaddr_storage from;    /* who answered */
    long long rtt_us = 0;
};

/* Sends one UDP probe to t with hop limit ttl and size bytes of data to
 * port, from a fresh socket with the DSCP (and the address of ifname), and
 * waits for its ICMP answer until deadline_ms. 0 (answer filled in, maybe
 * unanswered), -1 on a socket failure, -2 when stop said so. */
int udp_probe(const target &t, int ttl, int dscp, const char *ifname, size_t size, uint16_t port,
              long long deadline_ms, const stop_check &stop, hop_answer *a);

/* Source address of ifname in family; 0 or -1. */
int iface_address(const char *ifname, int family, sockaddr_storage *out, socklen_t *len);

} // namespace devdiag

#endif
