/*
 * Host kernel layer: the kernel socket layer over real host sockets.
 * A struct socket and its struct sock are kmalloc'ed by sock_create and
 * freed by sock_release; the host descriptor in sk is closed by the release
 * operation, which is safe to call twice (the second call finds no sk), as
 * kernel code calls it once itself and once through sock_release.
 */
#include "knet.h"
#include "knet_host.h"
#include "uaccess.h"

#include <atomic>
#include <cstring>

namespace
{

std::atomic<long> sockets_live{0};
// Countdown for forced failures, off while negative. Set to 2, it lets two calls of sock_create
// pass (2 to 1, 1 to 0); the third finds 0, stores -1 and returns -ENOMEM, after which creation
// works again.
std::atomic<long> create_fail_after{-1};

// Gives -1 for a socket whose sk is already gone, so the operations below need one test, below 0,
// to answer -EBADF after a release.
int fd_of(struct socket *sock)
{
    return sock->sk ? sock->sk->sk_hostfd : -1;
}

int inet_release(struct socket *sock)
{
    struct sock *sk = sock->sk;
    if (!sk)
        return 0;
    // The sk is detached before it is closed and freed, which is what makes a second call return
    // 0. A failed close is reported, but the sk is freed all the same.
    sock->sk = nullptr;
    int r = sk->sk_hostfd >= 0 ? khost_close(sk->sk_hostfd) : 0;
    kfree(sk);
    return r;
}

int inet_bind(struct socket *sock, struct sockaddr *addr, int len)
{
    if (fd_of(sock) < 0)
        return -EBADF;
    return khost_bind(fd_of(sock), addr, len);
}

int inet_connect(struct socket *sock, struct sockaddr *addr, int len, int flags)
{
    if (fd_of(sock) < 0)
        return -EBADF;
    return khost_connect(fd_of(sock), addr, len, (flags & O_NONBLOCK) != 0);
}

int inet_accept(struct socket *sock, struct socket *newsock, int)
{
    if (fd_of(sock) < 0 || !newsock->sk)
        return -EBADF;
    // The accept comes before newsock is touched, so on failure newsock keeps its own descriptor
    // and can be released as usual. newsock must already have an sk, as one from sock_create does.
    int nfd = khost_accept(fd_of(sock));
    if (nfd < 0)
        return nfd;
    /* the accepted connection takes the place of the fresh socket's own */
    if (newsock->sk->sk_hostfd >= 0)
        khost_close(newsock->sk->sk_hostfd);
    newsock->sk->sk_hostfd = nfd;
    return 0;
}

int inet_getname(struct socket *sock, struct sockaddr *addr, int *len, int peer)
{
    if (fd_of(sock) < 0)
        return -EBADF;
    return khost_getname(fd_of(sock), addr, len, peer);
}

int inet_listen(struct socket *sock, int backlog)
{
    if (fd_of(sock) < 0)
        return -EBADF;
    // Both sides of this comparison are target numbers: sock_create stores the type it was given,
    // and knet.h redefines SOCK_STREAM to the target's value.
    if (sock->type != SOCK_STREAM)
        return -EOPNOTSUPP;
    return khost_listen(fd_of(sock), backlog);
}

int inet_shutdown(struct socket *sock, int how)
{
    if (fd_of(sock) < 0)
        return -EBADF;
    return khost_shutdown(fd_of(sock), how);
}

/* Option values are read as the socket layer reads any user pointer, so a
 * kernel buffer only gets through under KERNEL_DS or an unfaultable pointer. */
int copy_option(char __user *optval, int optlen, char *buf, size_t size)
{
    if (optlen < 0 || static_cast<size_t>(optlen) > size)
        return -EINVAL;
    // copy_from_user returns the number of bytes it could not copy, so a partial copy fails as a
    // whole. A length of 0 passes.
    if (copy_from_user(buf, optval, static_cast<unsigned long>(optlen)))
        return -EFAULT;
    return 0;
}

int inet_setsockopt(struct socket *sock, int level, int optname, char __user *optval, int optlen)
{
    if (fd_of(sock) < 0)
        return -EBADF;
    char val[64];
    int r = copy_option(optval, optlen, val, sizeof(val));
    if (r < 0)
        return r;
    return khost_setsockopt(fd_of(sock), level, optname, val, optlen);
}

// Stops at the first segment whose range is refused; a message without segments passes. It checks
// address ranges only and reads no data.
int check_iov(const struct msghdr *m)
{
    for (size_t i = 0; i < m->msg_iovlen; i++)
        if (!access_ok(VERIFY_READ, m->msg_iov[i].iov_base, m->msg_iov[i].iov_len))
            return -EFAULT;
    return 0;
}

// The total length is ignored: the amount sent follows from the segment lengths in msg_iov.
int inet_sendmsg(struct kiocb *, struct socket *sock, struct msghdr *m, size_t)
{
    if (fd_of(sock) < 0)
        return -EBADF;
    int r = check_iov(m);
    if (r < 0)
        return r;
    return static_cast<int>(khost_sendmsg(fd_of(sock), m->msg_name,
                                          static_cast<int>(m->msg_namelen), m->msg_iov,
                                          m->msg_iovlen, m->msg_flags));
}

int inet_recvmsg(struct kiocb *, struct socket *sock, struct msghdr *m, size_t, int flags)
{
    if (fd_of(sock) < 0)
        return -EBADF;
    int r = check_iov(m);
    if (r < 0)
        return r;
    // khost_recvmsg takes the room for the address in namelen and puts the address length there.
    // It is written back only on success and when the caller asked for an address, so otherwise
    // msg_namelen keeps its value.
    int namelen = static_cast<int>(m->msg_namelen);
    long n = khost_recvmsg(fd_of(sock), m->msg_name, &namelen, m->msg_iov, m->msg_iovlen, flags);
    if (n >= 0 && m->msg_name)
        m->msg_namelen = static_cast<socklen_t>(namelen);
    return static_cast<int>(n);
}

} // namespace

// The entries are positional and must follow the member order of struct proto_ops. listen and
// shutdown have the same signature, so swapping those two would still compile.
const struct proto_ops inet_stream_ops = {
    AF_INET,     inet_release,  inet_bind,       inet_connect, inet_accept,  inet_getname,
    inet_listen, inet_shutdown, inet_setsockopt, inet_sendmsg, inet_recvmsg,
};

const struct proto_ops inet_dgram_ops = inet_stream_ops;

int sock_create(int family, int type, int protocol, struct socket **res)
{
    *res = nullptr;
    // The countdown runs before the arguments are checked, so a call with an unsupported family or
    // type uses up a step too.
    long f = create_fail_after.load();
    if (f >= 0) {
        create_fail_after.store(f - 1);
        if (f == 0)
            return -ENOMEM;
    }
    if (family != AF_INET)
        return -EAFNOSUPPORT;
    if (type != SOCK_DGRAM && type != SOCK_STREAM)
        return -ESOCKTNOSUPPORT;
    struct socket *sock = static_cast<struct socket *>(kzalloc(sizeof(*sock), GFP_KERNEL));
    struct sock *sk = static_cast<struct sock *>(kzalloc(sizeof(*sk), GFP_KERNEL));
    // kfree accepts null, so one branch covers the failure of either allocation.
    if (!sock || !sk) {
        kfree(sock);
        kfree(sk);
        return -ENOMEM;
    }
    int fd = khost_socket(family, type, protocol);
    if (fd < 0) {
        kfree(sock);
        kfree(sk);
        return fd;
    }
    sk->sk_family = static_cast<unsigned short>(family);
    sk->sk_type = static_cast<unsigned short>(type);
    sk->sk_protocol = protocol;
    // kzalloc left this field at 0, which is a valid descriptor number, so the real one is stored
    // before sk becomes reachable through the socket.
    sk->sk_hostfd = fd;
    sock->type = static_cast<short>(type);
    sock->ops = type == SOCK_STREAM ? &inet_stream_ops : &inet_dgram_ops;
    sock->sk = sk;
    sockets_live.fetch_add(1);
    *res = sock;
    return 0;
}

void sock_release(struct socket *sock)
{
    if (!sock)
        return;
    // Kernel code may have called the release operation already; sk is then null and this call
    // does nothing more. Clearing ops keeps the freed record from pointing at an operations table.
    if (sock->ops) {
        sock->ops->release(sock);
        sock->ops = nullptr;
    }
    /* a socket whose operations were swapped may still hold its sk */
    if (sock->sk)
        inet_release(sock);
    sockets_live.fetch_sub(1);
    kfree(sock);
}

// Goes through ops, so kernel code that swapped the operations gets its own function called. ops
// must not be null here.
int sock_sendmsg(struct socket *sock, struct msghdr *msg, size_t len)
{
    return sock->ops->sendmsg(nullptr, sock, msg, len);
}

int sock_recvmsg(struct socket *sock, struct msghdr *msg, size_t size, int flags)
{
    return sock->ops->recvmsg(nullptr, sock, msg, size, flags);
}

int sock_setsockopt(struct socket *sock, int level, int optname, char __user *optval, int optlen)
{
    // Handles the socket level alone and does not go through ops; options of other levels belong
    // to the setsockopt operation. A released socket answers -EBADF whatever the level is.
    if (level != SOL_SOCKET || fd_of(sock) < 0)
        return fd_of(sock) < 0 ? -EBADF : -ENOPROTOOPT;
    char val[64];
    int r = copy_option(optval, optlen, val, sizeof(val));
    if (r < 0)
        return r;
    return khost_setsockopt(fd_of(sock), level, optname, val, optlen);
}

long kplat_sockets_live()
{
    return sockets_live.load();
}

void kplat_fail_sock_create_after(long n)
{
    create_fail_after.store(n);
}
