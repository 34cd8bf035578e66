/*
 * Host kernel layer: the kernel socket layer (struct socket, its protocol
 * operations, sock_create/sock_release/sock_sendmsg/sock_recvmsg and
 * sock_setsockopt) and the socket ABI of the target as kernel code sees it.
 *
 * Every struct socket made by sock_create owns one real host UDP or TCP
 * socket (in its sk); the protocol operations act on it, so kernel code moves
 * real datagrams on the host's loopback. The socket record and its sk come
 * from kmalloc, so a module's leak check covers its sockets; the record is
 * owned by whoever created it until sock_release. The layer keeps no lock:
 * a socket is used by one task at a time, as in the kernel.
 *
 * The address records are the host's (struct sockaddr, sockaddr_in,
 * msghdr, iovec have the kernel's layout); the numbers that differ on the
 * target (socket types, option levels, options, network error numbers) are
 * redefined here to the target's values after the host headers have been
 * read, so kernel code compiled against this header sees the target ABI.
 */
#ifndef KPLAT_KNET_H
#define KPLAT_KNET_H

#include "kcore.h"
#include "kfs.h"
#include "knet_abi.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>

typedef uint8_t u8;
typedef uint16_t u16;
typedef uint32_t u32;
typedef int32_t s32;
typedef uint16_t __be16;
typedef uint32_t __be32;

/* The target ABI. */
#undef SOCK_DGRAM
#undef SOCK_STREAM
#undef SOCK_RAW
#undef SOL_SOCKET
#undef SO_REUSEADDR
#undef SO_KEEPALIVE
#undef SO_BROADCAST
#undef SO_SNDBUF
#undef SO_RCVBUF
#undef SO_SNDTIMEO
#undef SO_RCVTIMEO
#define SOCK_DGRAM KABI_SOCK_DGRAM
#define SOCK_STREAM KABI_SOCK_STREAM
#define SOCK_RAW KABI_SOCK_RAW
#define SOL_SOCKET KABI_SOL_SOCKET
#define SO_REUSEADDR KABI_SO_REUSEADDR
#define SO_KEEPALIVE KABI_SO_KEEPALIVE
#define SO_BROADCAST KABI_SO_BROADCAST
#define SO_SNDBUF KABI_SO_SNDBUF
#define SO_RCVBUF KABI_SO_RCVBUF
#define SO_SNDTIMEO KABI_SO_SNDTIMEO
#define SO_RCVTIMEO KABI_SO_RCVTIMEO
#undef SOMAXCONN
#define SOMAXCONN 128 /* the target kernel's listen backlog limit */
/* AF_INET, IPPROTO_IP, IP_TOS, IP_TTL, IPPROTO_TCP, TCP_NODELAY agree. */

#undef ENOSYS
#undef ENOTSOCK
#undef EDESTADDRREQ
#undef EMSGSIZE
#undef ENOPROTOOPT
#undef EPROTONOSUPPORT
#undef ESOCKTNOSUPPORT
#undef EOPNOTSUPP
#undef EAFNOSUPPORT
#undef EADDRINUSE
#undef EADDRNOTAVAIL
#undef ENOTCONN
#undef EISCONN
#undef ETIMEDOUT
#undef ECONNREFUSED
#undef EINPROGRESS
#define ENOSYS KABI_ENOSYS
#define ENOTSOCK KABI_ENOTSOCK
#define EDESTADDRREQ KABI_EDESTADDRREQ
#define EMSGSIZE KABI_EMSGSIZE
#define ENOPROTOOPT KABI_ENOPROTOOPT
#define EPROTONOSUPPORT KABI_EPROTONOSUPPORT
#define ESOCKTNOSUPPORT KABI_ESOCKTNOSUPPORT
#define EOPNOTSUPP KABI_EOPNOTSUPP
#define EAFNOSUPPORT KABI_EAFNOSUPPORT
#define EADDRINUSE KABI_EADDRINUSE
#define EADDRNOTAVAIL KABI_EADDRNOTAVAIL
#define ENOTCONN KABI_ENOTCONN
#define EISCONN KABI_EISCONN
#define ETIMEDOUT KABI_ETIMEDOUT
#define ECONNREFUSED KABI_ECONNREFUSED
#define EINPROGRESS KABI_EINPROGRESS

struct kiocb;
struct socket;

struct sock {
    unsigned short sk_family;
    unsigned short sk_type;
    int sk_protocol;
    int sk_hostfd; /* the host socket behind this one */
};

struct proto_ops {
    int family;
    int (*release)(struct socket *sock);
    int (*bind)(struct socket *sock, struct sockaddr *myaddr, int sockaddr_len);
    int (*connect)(struct socket *sock, struct sockaddr *vaddr, int sockaddr_len, int flags);
    int (*accept)(struct socket *sock, struct socket *newsock, int flags);
    int (*getname)(struct socket *sock, struct sockaddr *addr, int *sockaddr_len, int peer);
    int (*listen)(struct socket *sock, int len);
    int (*shutdown)(struct socket *sock, int flags);
    int (*setsockopt)(struct socket *sock, int level, int optname, char __user *optval, int optlen);
    int (*sendmsg)(struct kiocb *iocb, struct socket *sock, struct msghdr *m, size_t total_len);
    int (*recvmsg)(struct kiocb *iocb, struct socket *sock, struct msghdr *m, size_t total_len,
                   int flags);
};

struct socket {
    int state;
    short type;
    unsigned long flags;
    const struct proto_ops *ops;
    struct file *file; /* none for sockets made inside the kernel */
    struct sock *sk;
};

/* The IPv4 operations every socket of this layer starts with. */
extern const struct proto_ops inet_stream_ops;
extern const struct proto_ops inet_dgram_ops;

int sock_create(int family, int type, int protocol, struct socket **res);
void sock_release(struct socket *sock);
int sock_sendmsg(struct socket *sock, struct msghdr *msg, size_t len);
int sock_recvmsg(struct socket *sock, struct msghdr *msg, size_t size, int flags);
int sock_setsockopt(struct socket *sock, int level, int optname, char __user *optval, int optlen);

/* Test hooks. */
long kplat_sockets_live();                 /* sockets created and not yet released */
void kplat_fail_sock_create_after(long n); /* the n-th next sock_create fails; -1 never */

#endif
