/*
 * qdrtp: the kernel socket helpers. Each data-transfer wrapper builds its
 * message header on its own stack (one scatter element, no control data)
 * and runs the socket layer under KERNEL_DS, so kernel buffers pass where
 * the layer expects user pointers; the previous limit is always restored
 * before returning. The limit is per task, so concurrent callers do not see
 * each other's switch.
 */
#include "ksocket.h"
#include "uaccess.h"

#include <cstdio>
#include <cstring>

/* One message header over the caller's buffer. */
static void one_buffer(struct msghdr *msg, struct iovec *iov, const void *buffer, size_t length)
{
    // Zeroing leaves msg_name null and the control fields empty, so a caller that sets no address
    // sends or receives without one.
    memset(msg, 0, sizeof(*msg));
    // The same iovec serves both directions, so its base pointer cannot be const; the cast lets
    // the send path pass a const buffer.
    iov->iov_base = const_cast<void *>(buffer);
    iov->iov_len = length;
    msg->msg_iov = iov;
    msg->msg_iovlen = 1;
}

struct socket *ksocket(int domain, int type, int protocol)
{
    struct socket *sk = nullptr;
    // The negative error code is dropped here; callers can only test for null.
    if (sock_create(domain, type, protocol, &sk) < 0)
        return nullptr;
    return sk;
}

int kbind(struct socket *socket, struct sockaddr *address, int address_len)
{
    return socket->ops->bind(socket, address, address_len);
}

int klisten(struct socket *socket, int backlog)
{
    /* compared unsigned, so a negative backlog is capped as well */
    if (static_cast<unsigned>(backlog) > SOMAXCONN)
        backlog = SOMAXCONN;
    return socket->ops->listen(socket, backlog);
}

int kconnect(struct socket *socket, struct sockaddr *address, int address_len)
{
    // A socket with no file attached connects with flags 0, that is, blocking; otherwise the
    // file's own flags, such as O_NONBLOCK, apply.
    int flags = socket->file ? static_cast<int>(socket->file->f_flags) : 0;
    return socket->ops->connect(socket, address, address_len, flags);
}

// Returns a new socket that the caller must close, or null on any failure. When address is given,
// address_len must be valid too.
struct socket *kaccept(struct socket *socket, struct sockaddr *address, int *address_len)
{
    struct socket *new_sock = nullptr;
    // The accept operation fills in an existing socket, so an empty one with the listener's
    // family, type and protocol is made first.
    int ret = sock_create(socket->sk->sk_family, socket->type, socket->sk->sk_protocol, &new_sock);
    if (ret < 0 || !new_sock)
        return nullptr;
    new_sock->type = socket->type;
    new_sock->ops = socket->ops;
    // Flags 0 makes this wait for a connection, even if the listener's file is non-blocking.
    ret = socket->ops->accept(socket, new_sock, 0);
    if (ret < 0) {
        sock_release(new_sock);
        return nullptr;
    }
    if (address) {
        // The last argument 1 asks for the peer's address. If that fails, the connection just
        // accepted is dropped as well.
        ret = new_sock->ops->getname(new_sock, address, address_len, 1);
        if (ret < 0) {
            sock_release(new_sock);
            return nullptr;
        }
    }
    return new_sock;
}

int ksend(struct socket *socket, const void *buffer, size_t length, int flags)
{
    return ksendto(socket, buffer, length, flags, nullptr, 0);
}

int ksendto(struct socket *socket, const void *message, size_t length, int flags,
            const struct sockaddr *dest_addr, int dest_len)
{
    struct msghdr msg;
    struct iovec iov;
    one_buffer(&msg, &iov, message, length);
    msg.msg_flags = flags;
    // Without a destination msg_name stays null, which suits a connected socket; ksend relies on
    // this.
    if (dest_addr) {
        msg.msg_name = const_cast<struct sockaddr *>(dest_addr);
        msg.msg_namelen = static_cast<socklen_t>(dest_len);
    }
    mm_segment_t oldfs = get_fs();
    set_fs(KERNEL_DS);
    int len = sock_sendmsg(socket, &msg, length);
    set_fs(oldfs);
    return len;
}

int krecv(struct socket *socket, void *buffer, size_t length, int flags)
{
    return krecvfrom(socket, buffer, length, flags, nullptr, nullptr);
}

// Returns the byte count or a negative error. With an address, address_len must not be null, and
// its value on entry is ignored.
int krecvfrom(struct socket *socket, void *buffer, size_t length, int flags,
              struct sockaddr *address, int *address_len)
{
    struct msghdr msg;
    struct iovec iov;
    one_buffer(&msg, &iov, buffer, length);
    if (address) {
        msg.msg_name = address;
        // The socket layer is told there is room for 128 bytes, so the caller's address buffer
        // must be at least that large.
        msg.msg_namelen = 128;
    }
    mm_segment_t oldfs = get_fs();
    set_fs(KERNEL_DS);
    int len = sock_recvmsg(socket, &msg, length, flags);
    set_fs(oldfs);
    // Written even when the receive failed, so check the return value before using the length.
    if (address)
        *address_len = static_cast<int>(msg.msg_namelen);
    return len;
}

int kshutdown(struct socket *socket, int how)
{
    // A null socket counts as already shut down; kclose has no such check and needs a live socket.
    if (!socket)
        return 0;
    return socket->ops->shutdown(socket, how);
}

int kclose(struct socket *socket)
{
    int ret = socket->ops->release(socket);
    sock_release(socket);
    return ret;
}

int kgetsockname(struct socket *socket, struct sockaddr *address, int *address_len)
{
    return socket->ops->getname(socket, address, address_len, 0);
}

int kgetpeername(struct socket *socket, struct sockaddr *address, int *address_len)
{
    return socket->ops->getname(socket, address, address_len, 1);
}

int ksetsockopt(struct socket *socket, int level, int optname, void *optval, int optlen)
{
    mm_segment_t oldfs = get_fs();
    set_fs(KERNEL_DS);
    int ret;
    // Generic options are handled by the socket layer itself, all other levels by the protocol's
    // own handler.
    if (level == SOL_SOCKET)
        ret = sock_setsockopt(socket, level, optname, static_cast<char *>(optval), optlen);
    else
        ret = socket->ops->setsockopt(socket, level, optname, static_cast<char *>(optval), optlen);
    set_fs(oldfs);
    return ret;
}

// Neither optval nor optlen is touched, so callers must not read them afterwards.
int kgetsockopt(struct socket *, int, int, void *, int *)
{
    return -ENOSYS;
}

/* Text that does not hold four dot-separated numbers gives INADDR_NONE
 * (255.255.255.255), which no send reaches without SO_BROADCAST, rather than
 * whatever was left on the stack. */
u32 inet_addr(const char *cp)
{
    int a = 0, b = 0, c = 0, d = 0;
    if (sscanf(cp, "%d.%d.%d.%d", &a, &b, &c, &d) != 4)
        return 0xffffffffu;
    u8 octets[4] = {static_cast<u8>(a), static_cast<u8>(b), static_cast<u8>(c), static_cast<u8>(d)};
    u32 addr;
    memcpy(&addr, octets, sizeof(addr));
    return addr;
}

char *inet_ntoa(u32 in)
{
    char *str = static_cast<char *>(kmalloc(16, GFP_KERNEL));
    if (!str)
        return nullptr;
    memset(str, 0, 16);
    u8 octets[4];
    memcpy(octets, &in, sizeof(octets));
    snprintf(str, 16, "%d.%d.%d.%d", octets[0], octets[1], octets[2], octets[3]);
    return str;
}

EXPORT_SYMBOL(ksocket);
EXPORT_SYMBOL(kbind);
EXPORT_SYMBOL(klisten);
EXPORT_SYMBOL(kconnect);
EXPORT_SYMBOL(kaccept);
EXPORT_SYMBOL(ksend);
EXPORT_SYMBOL(ksendto);
EXPORT_SYMBOL(krecv);
EXPORT_SYMBOL(krecvfrom);
EXPORT_SYMBOL(kshutdown);
EXPORT_SYMBOL(kclose);
EXPORT_SYMBOL(kgetsockname);
EXPORT_SYMBOL(kgetpeername);
EXPORT_SYMBOL(ksetsockopt);
EXPORT_SYMBOL(kgetsockopt);
EXPORT_SYMBOL(inet_addr);
EXPORT_SYMBOL(inet_ntoa);
