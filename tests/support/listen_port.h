// A port for a server the test starts later (the agent's connection request
// port, a test ACS given its port up front).
//
// Asking the kernel for port 0 hands out a port of the ephemeral range, the
// same range every outgoing connection of the tests running beside this one
// takes its local port from: between our check and the server's bind, a
// client somewhere else may take it (seen with eight test programs at once).
// Ports below the ephemeral range are never given to outgoing connections,
// so one that binds now, on IPv4 and IPv6, stays free unless another test
// chose the same one: the pick is random over some thousands of ports.
#ifndef ORVANE_TEST_LISTEN_PORT_H
#define ORVANE_TEST_LISTEN_PORT_H

#include <arpa/inet.h>
#include <chrono>
#include <cstdint>
#include <netinet/in.h>
#include <random>
#include <sys/socket.h>
#include <unistd.h>

namespace listen_port_detail
{
inline bool bindable(int family, uint16_t port)
{
    int fd = socket(family, SOCK_STREAM, 0);
    if (fd < 0)
        return family == AF_INET6; // no IPv6 here: IPv4 decides alone
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    int rc;
    if (family == AF_INET) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        rc = bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a));
    } else {
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof(one));
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(port);
        a.sin6_addr = in6addr_any;
        rc = bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a));
    }
    close(fd);
    return rc == 0;
}
} // namespace listen_port_detail

inline uint16_t pick_listen_port()
{
    static std::mt19937 rng(static_cast<unsigned>(
        getpid() ^ std::chrono::steady_clock::now().time_since_epoch().count()));
    for (int i = 0; i < 500; i++) {
        uint16_t port = static_cast<uint16_t>(20000 + rng() % 12000);
        if (listen_port_detail::bindable(AF_INET, port) &&
            listen_port_detail::bindable(AF_INET6, port))
            return port;
    }
    return 0;
}

#endif
