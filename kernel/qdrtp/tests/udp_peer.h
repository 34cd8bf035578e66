/*
 * The far end of the relay in tests and the benchmark: plain host UDP
 * sockets on 127.0.0.1, kept apart from the kernel headers (which carry the
 * target's socket numbers). A peer owns its descriptor and closes it when
 * it goes out of scope.
 */
#ifndef QDRTP_TESTS_UDP_PEER_H
#define QDRTP_TESTS_UDP_PEER_H

#include <cstddef>
#include <cstdint>

struct udp_peer {
    int fd = -1;
    uint16_t port = 0;
    udp_peer(); /* bound to an ephemeral port of 127.0.0.1, reports the TOS byte */
    ~udp_peer();
    udp_peer(const udp_peer &) = delete;
    udp_peer &operator=(const udp_peer &) = delete;

    long send_to(uint16_t to_port, const void *buf, size_t len) const;
    /* One datagram within timeout_ms (0: only what is already there):
     * its length, or -1. *tos gets the datagram's type-of-service byte. */
    long recv(void *buf, size_t size, int *tos, int timeout_ms) const;
};

/* A UDP port of 127.0.0.1 that nothing is bound to right now. */
uint16_t udp_free_port();
/* Whether some UDP socket is bound to the port, on any address. */
bool udp_port_in_use(uint16_t port);

#endif
