/*
 * qdrtp: BSD-style sockets for code running inside the kernel. Thin
 * wrappers over the kernel socket layer that take and return struct socket
 * pointers instead of descriptors, and the two dotted-quad conversions.
 * They keep no state and take no lock; call them from a task that may sleep.
 * A socket from ksocket or kaccept belongs to the caller until kclose; a
 * string from inet_ntoa belongs to the caller, who frees it with kfree.
 */
#ifndef QDRTP_KSOCKET_H
#define QDRTP_KSOCKET_H

#include "knet.h"

struct socket *ksocket(int domain, int type, int protocol);
int kbind(struct socket *socket, struct sockaddr *address, int address_len);
int klisten(struct socket *socket, int backlog);
int kconnect(struct socket *socket, struct sockaddr *address, int address_len);
struct socket *kaccept(struct socket *socket, struct sockaddr *address, int *address_len);
int ksend(struct socket *socket, const void *buffer, size_t length, int flags);
int ksendto(struct socket *socket, const void *message, size_t length, int flags,
            const struct sockaddr *dest_addr, int dest_len);
int krecv(struct socket *socket, void *buffer, size_t length, int flags);
int krecvfrom(struct socket *socket, void *buffer, size_t length, int flags,
              struct sockaddr *address, int *address_len);
int kshutdown(struct socket *socket, int how);
int kclose(struct socket *socket);
int kgetsockname(struct socket *socket, struct sockaddr *address, int *address_len);
int kgetpeername(struct socket *socket, struct sockaddr *address, int *address_len);
int ksetsockopt(struct socket *socket, int level, int optname, void *optval, int optlen);
int kgetsockopt(struct socket *socket, int level, int optname, void *optval, int *optlen);
u32 inet_addr(const char *cp);
char *inet_ntoa(u32 in);

#endif
