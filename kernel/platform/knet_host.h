/*
 * Host kernel layer: the host half of the kernel socket layer. Every kernel
 * socket is backed by one real host socket; these calls take and return the
 * target ABI's numbers (knet_abi.h) and report failures as negative target
 * error numbers, so nothing host-specific leaks into kernel code. The caller
 * owns the descriptor it gets from khost_socket or khost_accept and gives it
 * back with khost_close.
 */
#ifndef KPLAT_KNET_HOST_H
#define KPLAT_KNET_HOST_H

#include <cstddef>

struct iovec;

int khost_socket(int family, int type, int protocol); /* descriptor or -errno */
int khost_close(int fd);
int khost_bind(int fd, const void *addr, int addrlen);
int khost_connect(int fd, const void *addr, int addrlen, int nonblock);
int khost_listen(int fd, int backlog);
int khost_accept(int fd); /* new descriptor or -errno */
int khost_getname(int fd, void *addr, int *addrlen, int peer);
int khost_shutdown(int fd, int how);
int khost_setsockopt(int fd, int level, int optname, const void *optval, int optlen);
long khost_sendmsg(int fd, const void *name, int namelen, const struct iovec *iov, size_t iovlen,
                   int flags);
long khost_recvmsg(int fd, void *name, int *namelen, const struct iovec *iov, size_t iovlen,
                   int flags);
int khost_errno(int host_errno); /* host error number -> target error number */

#endif
