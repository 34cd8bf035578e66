/*
 * Host kernel layer: the numbers of the target's socket ABI (big-endian
 * MIPS32, Linux 2.6.22). Kernel code sees these values through knet.h; the
 * host side of the socket layer (knet_host.cpp) translates them to and from
 * the host's own values. This header is the only place they are written, so
 * it includes no host header and defines no standard name.
 */
#ifndef KPLAT_KNET_ABI_H
#define KPLAT_KNET_ABI_H

enum knet_abi {
    /* address families and socket types */
    KABI_AF_INET = 2,
    KABI_SOCK_DGRAM = 1,
    KABI_SOCK_STREAM = 2,
    KABI_SOCK_RAW = 3,

    /* option levels and options */
    KABI_SOL_SOCKET = 0xffff,
    KABI_SO_REUSEADDR = 0x0004,
    KABI_SO_KEEPALIVE = 0x0008,
    KABI_SO_BROADCAST = 0x0020,
    KABI_SO_SNDBUF = 0x1001,
    KABI_SO_RCVBUF = 0x1002,
    KABI_SO_SNDTIMEO = 0x1005,
    KABI_SO_RCVTIMEO = 0x1006,
    KABI_IPPROTO_IP = 0,
    KABI_IP_TOS = 1,
    KABI_IP_TTL = 2,
    KABI_IPPROTO_TCP = 6,
    KABI_TCP_NODELAY = 1,
    KABI_IPPROTO_UDP = 17,

    /* error numbers that differ from the generic table */
    KABI_ENOSYS = 89,
    KABI_ENOTSOCK = 95,
    KABI_EDESTADDRREQ = 96,
    KABI_EMSGSIZE = 97,
    KABI_EPROTOTYPE = 98,
    KABI_ENOPROTOOPT = 99,
    KABI_EPROTONOSUPPORT = 120,
    KABI_ESOCKTNOSUPPORT = 121,
    KABI_EOPNOTSUPP = 122,
    KABI_EAFNOSUPPORT = 124,
    KABI_EADDRINUSE = 125,
    KABI_EADDRNOTAVAIL = 126,
    KABI_ENETDOWN = 127,
    KABI_ENETUNREACH = 128,
    KABI_ECONNABORTED = 130,
    KABI_ECONNRESET = 131,
    KABI_ENOBUFS = 132,
    KABI_EISCONN = 133,
    KABI_ENOTCONN = 134,
    KABI_ETIMEDOUT = 145,
    KABI_ECONNREFUSED = 146,
    KABI_EHOSTUNREACH = 148,
    KABI_EALREADY = 149,
    KABI_EINPROGRESS = 150,
};

#endif
