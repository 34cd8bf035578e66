/*
 * comm: the ACS connection of one session and its two transfer threads.
 *
 * start_comm (main thread) takes the SEM_CONNECTED token, opens the socket
 * and starts p_recv and p_send. The threads move buffers between the queues
 * and the socket until stop_flag is set (by SIGABRT from the handler, an
 * empty send buffer, or a socket error); p_send then waits for p_recv and
 * the handler to end, closes the socket and gives the token back. The URL
 * parser, connect_auth and the timed send and receive also serve file
 * transfers and STUN.
 */
#ifndef ORVANE_COMM_H
#define ORVANE_COMM_H

#include <atomic>
#include <cstddef>
#include <netinet/in.h>
#include <pthread.h>
#include <semaphore.h>
#include <sys/socket.h>

#define ACS_URL_MAX 128
#define ACS_HOST_MAX 128

/* Text of the ACS address the session's connection went to last (IPv4 or
 * IPv6, without brackets). */
#define ACS_ADDR_TEXT_MAX 48
extern char acs_ip[ACS_ADDR_TEXT_MAX];
extern char http_port[64];
extern char acs_path[100];
/* Host header value: the URL's host, and ":port" when the port is not the
 * scheme's default. */
extern char http_host[ACS_HOST_MAX + 8];
extern int conn_mode_flag;
/* The scheme of the session's configured ACS URL (where it started, before
 * any redirect), as conn_mode_flag: only when it is https may a redirect
 * target get Basic. */
extern int configured_mode_flag;
extern int conn_mode;
extern int sockfd;
extern std::atomic<int> stop_flag;
extern std::atomic<int> recv_thread_flag;
extern pthread_t p_send, p_recv;
extern sem_t sem_recv_GO, sem_goodbye_pthread;

struct url_parts;

/* Every address a URL's host stands for, in the resolver's order (IPv6 and
 * IPv4 alike), each with the URL's port: a connection tries them in turn. */
#define PEER_ADDR_MAX 8
struct peer_addrs {
    int count;
    sockaddr_storage addr[PEER_ADDR_MAX];
    socklen_t len[PEER_ADDR_MAX];
};

/* Resolves the host of a parsed URL (an address literal is taken as it
 * is) into out. 0 or -1 (logged). */
int comm_resolve_peers(const url_parts *u, peer_addrs *out);
/* A new TCP socket connected to the first address of peers that accepts
 * (30 seconds each); for https (scheme 1) the handshake follows and the
 * certificate must be issued for host (a name, or an address as written in
 * the URL). *mode is 1 with TLS, else 0. The socket (close it with
 * sock_close), or -1 when no address could be reached. */
int comm_connect(const peer_addrs *peers, const char *host, int scheme, int *mode);
/* The text of an address (IPv4 dotted, IPv6 without brackets); 0 or -1. */
int comm_addr_text(const sockaddr *sa, char *out, size_t size);

/* Resolves the host of a parsed URL to a dotted IPv4 address (an IP literal
 * is taken as it is) and notes the host as the name an https peer reached
 * next from this thread must prove (connect_auth). 0 or -1. STUN speaks
 * IPv4 only and uses this. */
int comm_resolve_url(const url_parts *u, char ip[33]);
/* Parses url (url.h; a URL without a scheme is taken as plain HTTP, scheme
 * -1) and resolves its host to an IPv4 address (comm_resolve_url);  host
 * (ACS_HOST_MAX bytes) is filled only when want_host. */
int dev_get_acs_ip_path(const char *url, char *host, char ip[33], char port[64], char path[100],
                        int *scheme, int want_host, int *no_port);

/* An ACS redirect of the running session (the Location value of a 302 or
 * 307, resolved against the URL the session talks to now): the session's
 * later requests and connections go there. A target that is no http(s)
 * URL, whose path is longer than acs_path holds, that cannot be resolved,
 * or plain http after https is refused: -1, nothing changed. 0, with
 * *other_origin true when scheme, host or port differ from before. The
 * session handler calls it; the next session starts at the configured URL
 * again. */
int comm_redirect(const char *location, bool *other_origin);
/* The rules of comm_redirect without resolving: the Location resolved
 * against from into target; 0, or -1 for a target the session cannot
 * follow. */
int redirect_target(const url_parts *from, const char *location, url_parts *target);
/* Connects sockfd for a URL of the given scheme. For https the handshake
 * follows and the certificate must be valid for the host name of the URL
 * this thread parsed last with dev_get_acs_ip_path (for the address itself
 * when that URL led elsewhere); *mode becomes 1, and sock_send / sock_recv
 * go through TLS for this socket whatever mode they are given. */
int connect_auth(const char *ip, int port, int sock, int scheme, int *mode, int no_port);
/* The timed connect of sock (whose family must be the address's) to an
 * IPv4 or IPv6 address text; 0 or -1. */
int init_socket_http_mode(const char *ip, int port, int sock);
int sock_send(int sock, int, const char *text, int timeout_s, int mode);
/* Sends len bytes (any bytes, NULs too), through TLS when the socket has
 * it: 0, -4 time-out, -3 socket not ready, -1 error. */
int sock_send_bytes(int sock, const char *data, size_t len, int timeout_s);
/* Receives at most size - 1 bytes and terminates them: bytes received (0
 * when the peer closed), -4 time-out, -3 socket not ready, -1 error. */
int sock_recv(int sock, int, char *buf, int size, int timeout_s, int mode);
/* Closes a socket of connect_auth and frees its TLS state; every such socket
 * is closed this way. */
int sock_close(int sock);

/* Connects a session and starts its transfer threads: 0, or -1 when no
 * connection could be made (the caller, the session loop, posts the retry). */
int start_comm();

/* SIGABRT to a transfer thread, only while it is still alive (a detached
 * thread that has ended must not be signalled). */
int signal_send_thread(int sig);
int signal_recv_thread(int sig);

#endif
