/*
 * Host kernel layer: real host sockets behind the kernel socket layer.
 * Translates the target ABI's families, types, option levels, options and
 * error numbers to the host's and back. Stateless: every call works on the
 * descriptor it is given; descriptors are owned by the kernel socket that
 * holds them (knet.cpp).
 */
#include "knet_host.h"
#include "knet_abi.h"

#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

namespace
{

// Pairs a host error number with the target's. The unprefixed names in this file are the host's
// own, which holds only as long as knet.h is not included here: it redefines many of them to the
// target's values, and the translation would then map those numbers to themselves.
struct errmap {
    int host;
    int target;
};

/* Only the numbers that differ between the host and the target. */
const errmap errors[] = {
    {ENOSYS, KABI_ENOSYS},
    {ENOTSOCK, KABI_ENOTSOCK},
    {EDESTADDRREQ, KABI_EDESTADDRREQ},
    {EMSGSIZE, KABI_EMSGSIZE},
    {EPROTOTYPE, KABI_EPROTOTYPE},
    {ENOPROTOOPT, KABI_ENOPROTOOPT},
    {EPROTONOSUPPORT, KABI_EPROTONOSUPPORT},
    {ESOCKTNOSUPPORT, KABI_ESOCKTNOSUPPORT},
    {EOPNOTSUPP, KABI_EOPNOTSUPP},
    {EAFNOSUPPORT, KABI_EAFNOSUPPORT},
    {EADDRINUSE, KABI_EADDRINUSE},
    {EADDRNOTAVAIL, KABI_EADDRNOTAVAIL},
    {ENETDOWN, KABI_ENETDOWN},
    {ENETUNREACH, KABI_ENETUNREACH},
    {ECONNABORTED, KABI_ECONNABORTED},
    {ECONNRESET, KABI_ECONNRESET},
    {ENOBUFS, KABI_ENOBUFS},
    {EISCONN, KABI_EISCONN},
    {ENOTCONN, KABI_ENOTCONN},
    {ETIMEDOUT, KABI_ETIMEDOUT},
    {ECONNREFUSED, KABI_ECONNREFUSED},
    {EHOSTUNREACH, KABI_EHOSTUNREACH},
    {EALREADY, KABI_EALREADY},
    {EINPROGRESS, KABI_EINPROGRESS},
};

// Reads errno, so it has to be called straight after the failed host call, before another library
// call can overwrite it.
int fail()
{
    return -khost_errno(errno);
}

// The numbers can't be passed through: target type 1 is a datagram socket, while 1 is a stream
// socket on common Linux hosts. Unknown types give -1.
int host_type(int type)
{
    switch (type) {
    case KABI_SOCK_DGRAM:
        return SOCK_DGRAM;
    case KABI_SOCK_STREAM:
        return SOCK_STREAM;
    case KABI_SOCK_RAW:
        return SOCK_RAW;
    }
    return -1;
}

/* level and option of the target -> the host's; false when unknown */
bool host_option(int level, int optname, int *hlevel, int *hopt)
{
    // The level is settled first because option numbers repeat between levels: 1 is KABI_IP_TOS at
    // the IP level and KABI_TCP_NODELAY at the TCP level. On false *hopt is left unset, though
    // *hlevel may already have been written, so callers must look at the result first.
    switch (level) {
    case KABI_SOL_SOCKET:
        *hlevel = SOL_SOCKET;
        switch (optname) {
        case KABI_SO_REUSEADDR:
            *hopt = SO_REUSEADDR;
            return true;
        case KABI_SO_KEEPALIVE:
            *hopt = SO_KEEPALIVE;
            return true;
        case KABI_SO_BROADCAST:
            *hopt = SO_BROADCAST;
            return true;
        case KABI_SO_SNDBUF:
            *hopt = SO_SNDBUF;
            return true;
        case KABI_SO_RCVBUF:
            *hopt = SO_RCVBUF;
            return true;
        case KABI_SO_SNDTIMEO:
            *hopt = SO_SNDTIMEO;
            return true;
        case KABI_SO_RCVTIMEO:
            *hopt = SO_RCVTIMEO;
            return true;
        }
        return false;
    case KABI_IPPROTO_IP:
        *hlevel = IPPROTO_IP;
        switch (optname) {
        case KABI_IP_TOS:
            *hopt = IP_TOS;
            return true;
        case KABI_IP_TTL:
            *hopt = IP_TTL;
            return true;
        }
        return false;
    case KABI_IPPROTO_TCP:
        *hlevel = IPPROTO_TCP;
        if (optname == KABI_TCP_NODELAY) {
            *hopt = TCP_NODELAY;
            return true;
        }
        return false;
    }
    return false;
}

} // namespace

// Takes and returns positive numbers; fail() adds the sign. On a common Linux host ECONNREFUSED is
// 111 and comes back as 146, while EINVAL, 22, is not in the table and comes back unchanged.
int khost_errno(int host_errno)
{
    for (const errmap &e : errors)
        if (e.host == host_errno)
            return e.target;
    return host_errno; /* the classic numbers agree */
}

int khost_socket(int family, int type, int protocol)
{
    if (family != KABI_AF_INET)
        return -KABI_EAFNOSUPPORT;
    int htype = host_type(type);
    if (htype < 0)
        return -KABI_ESOCKTNOSUPPORT;
    // The close-on-exec flag keeps the descriptor out of programs that the host process starts
    // with exec. The protocol number is passed on untranslated.
    int fd = ::socket(AF_INET, htype | SOCK_CLOEXEC, protocol);
    return fd < 0 ? fail() : fd;
}

int khost_close(int fd)
{
    return ::close(fd) < 0 ? fail() : 0;
}

int khost_bind(int fd, const void *addr, int addrlen)
{
    // socklen_t is unsigned, so a length of -1 would turn into 4294967295 in the cast below.
    // EINVAL is the same number on both sides and needs no translation.
    if (addrlen < 0)
        return -EINVAL;
    return ::bind(fd, static_cast<const sockaddr *>(addr), static_cast<socklen_t>(addrlen)) < 0
               ? fail()
               : 0;
}

int khost_connect(int fd, const void *addr, int addrlen, int nonblock)
{
    if (addrlen < 0)
        return -EINVAL;
    if (nonblock) {
        // The current flags are read first so that only O_NONBLOCK is added. A TCP connect that
        // can't finish at once then returns -KABI_EINPROGRESS, -150, instead of blocking.
        int fl = fcntl(fd, F_GETFL);
        fcntl(fd, F_SETFL, fl | O_NONBLOCK);
    }
    int r = ::connect(fd, static_cast<const sockaddr *>(addr), static_cast<socklen_t>(addrlen));
    return r < 0 ? fail() : 0;
}

int khost_listen(int fd, int backlog)
{
    return ::listen(fd, backlog) < 0 ? fail() : 0;
}

int khost_accept(int fd)
{
    // The peer's address is not collected here; a caller that wants it asks khost_getname with
    // peer set.
    int nfd = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    return nfd < 0 ? fail() : nfd;
}

int khost_getname(int fd, void *addr, int *addrlen, int peer)
{
    // The length at addrlen is output only: addr must have room for a whole sockaddr_in whatever
    // value the caller left there.
    sockaddr_storage ss{};
    socklen_t len = sizeof(ss);
    int r = peer ? ::getpeername(fd, reinterpret_cast<sockaddr *>(&ss), &len)
                 : ::getsockname(fd, reinterpret_cast<sockaddr *>(&ss), &len);
    if (r < 0)
        return fail();
    /* IPv4 only: the whole address is a sockaddr_in, which the kernel's
     * getname hands back without looking at the caller's length */
    if (len > sizeof(sockaddr_in))
        len = sizeof(sockaddr_in);
    __builtin_memcpy(addr, &ss, len);
    *addrlen = static_cast<int>(len);
    return 0;
}

int khost_shutdown(int fd, int how)
{
    return ::shutdown(fd, how) < 0 ? fail() : 0;
}

int khost_setsockopt(int fd, int level, int optname, const void *optval, int optlen)
{
    int hlevel = 0;
    int hopt = 0;
    // An option outside the map fails with -99 before the host is asked, so no untranslated number
    // reaches setsockopt.
    if (!host_option(level, optname, &hlevel, &hopt))
        return -KABI_ENOPROTOOPT;
    if (optlen < 0)
        return -EINVAL;
    // Only level and option are translated. The value bytes go to the host as they are, so they
    // must already have the layout the host expects.
    int r = ::setsockopt(fd, hlevel, hopt, optval, static_cast<socklen_t>(optlen));
    return r < 0 ? fail() : 0;
}

long khost_sendmsg(int fd, const void *name, int namelen, const struct iovec *iov, size_t iovlen,
                   int flags)
{
    msghdr m{};
    // msghdr has no const members, but sendmsg only reads through these pointers, so casting const
    // away is harmless. Without a name the length is forced to 0 and namelen is ignored.
    m.msg_name = const_cast<void *>(name);
    m.msg_namelen = name ? static_cast<socklen_t>(namelen) : 0;
    m.msg_iov = const_cast<struct iovec *>(iov);
    m.msg_iovlen = iovlen;
    /* a kernel socket never raises SIGPIPE in the sending task */
    ssize_t n = ::sendmsg(fd, &m, flags | MSG_NOSIGNAL);
    return n < 0 ? fail() : n;
}

long khost_recvmsg(int fd, void *name, int *namelen, const struct iovec *iov, size_t iovlen,
                   int flags)
{
    sockaddr_storage ss{};
    msghdr m{};
    // The address is received into a local buffer large enough for any family, then cut to the
    // caller's room. On failure the function returns before name or *namelen is written.
    m.msg_name = name ? &ss : nullptr;
    m.msg_namelen = name ? sizeof(ss) : 0;
    m.msg_iov = const_cast<struct iovec *>(iov);
    m.msg_iovlen = iovlen;
    ssize_t n = ::recvmsg(fd, &m, flags);
    if (n < 0)
        return fail();
    if (name) {
        socklen_t len = m.msg_namelen;
        // Copies no more than fits but reports the full length, as recvfrom does: with room for 8
        // bytes and a 16-byte address, 8 bytes are copied and *namelen becomes 16. If the host
        // gives no address, the length is 0 and nothing is copied.
        if (static_cast<int>(len) > *namelen)
            len = static_cast<socklen_t>(*namelen);
        __builtin_memcpy(name, &ss, len);
        *namelen = static_cast<int>(m.msg_namelen);
    }
    return n;
}
