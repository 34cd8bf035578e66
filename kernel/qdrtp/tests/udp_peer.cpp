/*
 * Host UDP peers for the relay tests. Each call works on the peer's own
 * descriptor; nothing is shared between peers.
 */
#include "udp_peer.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace
{

sockaddr_in loopback(uint16_t port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

} // namespace

udp_peer::udp_peer()
{
    fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return;
    sockaddr_in a = loopback(0);
    int on = 1;
    setsockopt(fd, IPPROTO_IP, IP_RECVTOS, &on, sizeof(on));
    int rcvbuf = 1 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf));
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) < 0) {
        close(fd);
        fd = -1;
        return;
    }
    socklen_t len = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    port = ntohs(a.sin_port);
}

udp_peer::~udp_peer()
{
    if (fd >= 0)
        close(fd);
}

long udp_peer::send_to(uint16_t to_port, const void *buf, size_t len) const
{
    sockaddr_in a = loopback(to_port);
    return sendto(fd, buf, len, 0, reinterpret_cast<sockaddr *>(&a), sizeof(a));
}

long udp_peer::recv(void *buf, size_t size, int *tos, int timeout_ms) const
{
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0)
        return -1;
    iovec iov{buf, size};
    char control[64];
    msghdr m{};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof(control);
    ssize_t n = recvmsg(fd, &m, MSG_DONTWAIT);
    if (n < 0)
        return -1;
    if (tos) {
        *tos = -1;
        for (cmsghdr *c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c))
            if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TOS)
                *tos = *reinterpret_cast<unsigned char *>(CMSG_DATA(c));
    }
    return n;
}

uint16_t udp_free_port()
{
    udp_peer p;
    return p.port;
}

bool udp_port_in_use(uint16_t port)
{
    /* read from the kernel's table rather than probed with a bind, which
     * would itself hold the port for a moment and could make the relay's
     * own bind fail */
    FILE *f = fopen("/proc/net/udp", "r");
    if (!f)
        return false;
    char line[512];
    bool used = false;
    while (!used && fgets(line, sizeof(line), f)) {
        unsigned slot, addr, lport;
        if (sscanf(line, " %u: %8X:%4X", &slot, &addr, &lport) == 3 && lport == port)
            used = true;
    }
    fclose(f);
    return used;
}
