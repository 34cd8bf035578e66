/*
 * comm: session connection, transfer threads, retry back-off.
 *
 * Ownership: the socket and the per-session semaphores belong to the
 * session; whichever thread tears the session down (p_send normally,
 * p_recv when p_send never ran, start_comm when neither exists) closes and
 * destroys them and posts SEM_CONNECTED, exactly once.
 */
#include "transport/comm.h"
#include "transport/redirect.h"

#include "runtime/acs_url.h"
#include "runtime/agent_conf.h"
#include "runtime/global_res.h"
#include "runtime/logger.h"
#include "runtime/event_hook.h"
#include "transport/auth.h"
#include "transport/httparser.h"
#include "transport/qbuf.h"
#include "transport/tls.h"

#include <dev_iface.h>
#include <tavel.h>
#include "transport/url.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <string>
#include <strings.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

static const char LOG_UNIT[] = "comm";

char acs_ip[ACS_ADDR_TEXT_MAX];
char http_port[64];
char acs_path[100];
char http_host[ACS_HOST_MAX + 8];
int conn_mode_flag;
int configured_mode_flag;
int conn_mode;
int sockfd = -1;
std::atomic<int> stop_flag{0};
std::atomic<int> recv_thread_flag{0};
pthread_t p_send, p_recv;
sem_t sem_recv_GO, sem_goodbye_pthread;

/* One session may use several connections in turn: an ACS (or a proxy in
 * front of it) that answers "Connection: close" gets the next request on a
 * new one. link_lock guards sockfd and link_gen together; p_send opens the
 * next connection and posts sem_link, p_recv then closes the old socket
 * and reads the new one. */
static pthread_mutex_t link_lock = PTHREAD_MUTEX_INITIALIZER;
static unsigned link_gen;
static sem_t sem_link;

static void current_link(int *fd, unsigned *gen)
{
    pthread_mutex_lock(&link_lock);
    *fd = sockfd;
    *gen = link_gen;
    pthread_mutex_unlock(&link_lock);
}

/* Which transfer threads are alive; guarded by alive_lock so that a signal
 * is never sent to a thread that has already ended. */
static pthread_mutex_t alive_lock = PTHREAD_MUTEX_INITIALIZER;
static bool send_alive, recv_alive;

static void set_alive(bool *flag, bool v)
{
    pthread_mutex_lock(&alive_lock);
    *flag = v;
    pthread_mutex_unlock(&alive_lock);
}

static int signal_if_alive(bool *flag, pthread_t t, int sig)
{
    pthread_mutex_lock(&alive_lock);
    int rc = *flag ? post_signal(t, sig) : -1;
    pthread_mutex_unlock(&alive_lock);
    return rc;
}

int signal_send_thread(int sig)
{
    return signal_if_alive(&send_alive, p_send, sig);
}

int signal_recv_thread(int sig)
{
    return signal_if_alive(&recv_alive, p_recv, sig);
}

/* The host name of the URL this thread parsed last, with its address:
 * connect_auth checks an https peer's certificate against it, so the
 * session and file transfers (parse, then connect, on one thread) get the
 * check without passing the name along. */
static thread_local char parsed_host[URL_HOST_MAX];
static thread_local char parsed_ip[33];
/* Where the session talks to now: the configured ACS URL, or where the
 * ACS redirected it. The handler thread sets them (session start,
 * comm_redirect) before it queues the request that needs them; p_send
 * reads them for a connection it reopens, after taking that request off
 * the queue (the queue's lock orders the two). session_host is the name an
 * https peer must prove. */
static url_parts session_url;
static peer_addrs session_peers;

static char session_host[ACS_HOST_MAX];

/* The agent's address on its last connection to the ACS, for the
 * ConnectionRequestURL the device library reports. */
static pthread_mutex_t local_lock = PTHREAD_MUTEX_INITIALIZER;
static char local_address[ACS_ADDR_TEXT_MAX];

int comm_addr_text(const sockaddr *sa, char *out, size_t size)
{
    const void *a;
    if (sa->sa_family == AF_INET)
        a = &reinterpret_cast<const sockaddr_in *>(sa)->sin_addr;
    else if (sa->sa_family == AF_INET6)
        a = &reinterpret_cast<const sockaddr_in6 *>(sa)->sin6_addr;
    else
        return -1;
    return inet_ntop(sa->sa_family, a, out, static_cast<socklen_t>(size)) ? 0 : -1;
}

static void note_local_address(int fd)
{
    sockaddr_storage a = {};
    socklen_t len = sizeof(a);
    char text[ACS_ADDR_TEXT_MAX];
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0 ||
        comm_addr_text(reinterpret_cast<sockaddr *>(&a), text, sizeof(text)) != 0)
        return;
    pthread_mutex_lock(&local_lock);
    memcpy(local_address, text, sizeof(text));
    pthread_mutex_unlock(&local_lock);
}

extern "C" int cwmp_local_address(char *out, size_t width)
{
    pthread_mutex_lock(&local_lock);
    bool known = local_address[0] != '\0' && strlen(local_address) < width;
    if (known)
        memcpy(out, local_address, strlen(local_address) + 1);
    pthread_mutex_unlock(&local_lock);
    return known ? 0 : -1;
}

int comm_resolve_peers(const url_parts *u, peer_addrs *out)
{
    out->count = 0;
    struct addrinfo hints = {}, *res = nullptr;
    hints.ai_family = u->ip_literal == 4 ? AF_INET : u->ip_literal == 6 ? AF_INET6 : AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    if (u->ip_literal)
        hints.ai_flags = AI_NUMERICHOST;
    char port[8];
    snprintf(port, sizeof(port), "%u", static_cast<unsigned>(u->port));
    if (getaddrinfo(u->host, port, &hints, &res) != 0 || !res) {
        LOG(MOD_COMM, 1, "gethostbyname unsuccessfully.\n");
        return -1;
    }
    for (addrinfo *ai = res; ai && out->count < PEER_ADDR_MAX; ai = ai->ai_next) {
        if ((ai->ai_family != AF_INET && ai->ai_family != AF_INET6) ||
            ai->ai_addrlen > sizeof(out->addr[0]))
            continue;
        memcpy(&out->addr[out->count], ai->ai_addr, ai->ai_addrlen);
        out->len[out->count] = ai->ai_addrlen;
        out->count++;
    }
    freeaddrinfo(res);
    if (out->count == 0) {
        LOG(MOD_COMM, 1, "gethostbyname unsuccessfully.\n");
        return -1;
    }
    return 0;
}

int comm_resolve_url(const url_parts *u, char ip[33])
{
    struct addrinfo hints = {}, *res = nullptr;
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    if (u->ip_literal == 4)
        hints.ai_flags = AI_NUMERICHOST;
    if (u->ip_literal == 6 || getaddrinfo(u->host, nullptr, &hints, &res) != 0 || !res) {
        LOG(MOD_COMM, 1, "gethostbyname unsuccessfully.\n");
        return -1;
    }
    auto *sin = reinterpret_cast<sockaddr_in *>(res->ai_addr);
    inet_ntop(AF_INET, &sin->sin_addr, ip, 33);
    freeaddrinfo(res);
    snprintf(parsed_host, sizeof(parsed_host), "%s", u->host);
    snprintf(parsed_ip, sizeof(parsed_ip), "%s", ip);
    return 0;
}

/* An ACS URL written without a scheme ("192.0.2.1:7547/acs") has always
 * been taken as plain HTTP; it is read as the same URL with "http://" in
 * front. Text that does start with a scheme and "//" must be an http or
 * https URL. */
static bool has_scheme(const char *url)
{
    const char *colon = strchr(url, ':');
    if (!colon || colon == url || strncmp(colon, "://", 3) != 0)
        return false;
    for (const char *p = url; p < colon; p++)
        if (!((*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z') || (*p >= '0' && *p <= '9') ||
              *p == '+' || *p == '-' || *p == '.'))
            return false;
    return true;
}

/* Host and path within what the session keeps of them. */
static int fits_session(const url_parts *u)
{
    if (strlen(u->host) >= ACS_HOST_MAX) {
        LOG(MOD_COMM, 1, "The URL's host name is too long\n");
        return -1;
    }
    if (strlen(u->path) > 99) {
        LOG(MOD_COMM, 1, "The ACS path is too long\n");
        return -1;
    }
    return 0;
}

/* Reads an ACS URL (one without a scheme as plain HTTP, scheme -1). */
static int read_acs_url(const char *url, url_parts *u, int *scheme)
{
    if (!url || !*url) {
        LOG(MOD_COMM, 1, "The ACS URL is empty\n");
        return -1;
    }
    int rc;
    bool schemeless = !has_scheme(url);
    if (schemeless) {
        std::string with_scheme = std::string("http://") + url;
        rc = url_parse(with_scheme.c_str(), u);
    } else {
        rc = url_parse(url, u);
    }
    if (rc != 0) {
        LOG(MOD_COMM, 1, "The URL is not a valid http or https URL\n");
        return -1;
    }
    if (fits_session(u) != 0)
        return -1;
    *scheme = schemeless ? -1 : u->https;
    return 0;
}

/* Makes u (already resolved into session_peers) the session's place:
 * path, Host header, scheme and the name TLS checks. */
static void session_use(const url_parts *u, int scheme)
{
    memcpy(&session_url, u, sizeof(session_url));
    conn_mode_flag = scheme;
    snprintf(http_port, sizeof(http_port), "%u", static_cast<unsigned>(u->port));
    COPY_FIELD(acs_path, u->path);
    COPY_FIELD(session_host, u->host);
    if (url_host_header(u, http_host, sizeof(http_host)) != 0)
        COPY_FIELD(http_host, u->host);
    acs_ip[0] = '\0';
    if (session_peers.count > 0)
        comm_addr_text(reinterpret_cast<sockaddr *>(&session_peers.addr[0]), acs_ip,
                       sizeof(acs_ip));
    LOG(MOD_COMM, 4, "ACS %s, address %s, port %s, path %s\n", u->host, acs_ip, http_port,
        acs_path);
}

int redirect_target(const url_parts *from, const char *location, url_parts *target)
{
    if (redirect_resolve(from, location, target, MOD_COMM) != 0)
        return -1;
    return fits_session(target);
}

int comm_redirect(const char *location, bool *other_origin)
{
    url_parts target;
    peer_addrs peers;
    if (redirect_target(&session_url, location, &target) != 0 ||
        comm_resolve_peers(&target, &peers) != 0)
        return -1;
    *other_origin = target.https != session_url.https || target.port != session_url.port ||
                    strcasecmp(target.host, session_url.host) != 0;
    memcpy(&session_peers, &peers, sizeof(peers));
    session_use(&target, target.https);
    /* A Digest answer names the path it is for; a challenge of this host
     * held from before is answered for the new one. */
    COPY_FIELD(digest_auth.uri, acs_path);
    return 0;
}

int dev_get_acs_ip_path(const char *url, char *host, char ip[33], char port[64], char path[100],
                        int *scheme, int want_host, int *no_port)
{
    url_parts u;
    if (read_acs_url(url, &u, scheme) != 0)
        return -1;
    *no_port = u.port_given ? 0 : 1;
    if (u.port_given)
        snprintf(port, 64, "%u", static_cast<unsigned>(u.port));
    else
        snprintf(port, 64, "%s", *scheme == 0 ? "80" : "443");
    copy_field(path, 100, u.path);
    if (want_host && host)
        memcpy(host, u.host, strlen(u.host) + 1);
    if (comm_resolve_url(&u, ip) != 0)
        return -1;
    if (want_host)
        LOG(MOD_COMM, 4, "host name: %s\n", u.host);
    LOG(MOD_COMM, 4, "address %s, port %s, path %s\n", ip, port, path);
    return 0;
}

static int set_nonblocking(int sock, bool on)
{
    int fl = fcntl(sock, F_GETFL);
    if (fl < 0)
        return -1;
    return fcntl(sock, F_SETFL, on ? (fl | O_NONBLOCK) : (fl & ~O_NONBLOCK));
}

/* Connects sock to addr within 30 seconds; 0 or -1 (logged). */
static int timed_connect(int sock, const sockaddr *addr, socklen_t addr_len)
{
    if (set_nonblocking(sock, true) != 0) {
        LOG(MOD_COMM, 1, "ioctl error.\n");
        return -1;
    }
    if (connect(sock, addr, addr_len) == 0) {
        LOG(MOD_COMM, 4, "TCP connected\n");
    } else if (errno != EINPROGRESS) {
        LOG(MOD_COMM, 1, "Network is unreachable.\n");
        return -1;
    } else {
        fd_set wset;
        FD_ZERO(&wset);
        FD_SET(sock, &wset);
        timeval tv = {30, 0};
        int n;
        do {
            n = select(sock + 1, nullptr, &wset, nullptr, &tv);
        } while (n < 0 && errno == EINTR && !stop_flag);
        if (n <= 0) {
            LOG(MOD_COMM, 1, "Connect Timeout\n");
            return -1;
        }
        int err = 0;
        socklen_t len = sizeof(err);
        if (getsockopt(sock, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
            LOG(MOD_COMM, 1, "error\n");
            return -1;
        }
    }
    if (set_nonblocking(sock, false) != 0) {
        LOG(MOD_COMM, 1, "ioctl error\n");
        return -1;
    }
    return 0;
}

int init_socket_http_mode(const char *ip, int port, int sock)
{
    sockaddr_storage addr = {};
    socklen_t len;
    auto *a4 = reinterpret_cast<sockaddr_in *>(&addr);
    auto *a6 = reinterpret_cast<sockaddr_in6 *>(&addr);
    if (inet_pton(AF_INET, ip, &a4->sin_addr) == 1) {
        a4->sin_family = AF_INET;
        a4->sin_port = htons(static_cast<uint16_t>(port));
        len = sizeof(*a4);
    } else if (inet_pton(AF_INET6, ip, &a6->sin6_addr) == 1) {
        a6->sin6_family = AF_INET6;
        a6->sin6_port = htons(static_cast<uint16_t>(port));
        len = sizeof(*a6);
    } else {
        LOG(MOD_COMM, 1, "Network is unreachable.\n");
        return -1;
    }
    return timed_connect(sock, reinterpret_cast<sockaddr *>(&addr), len);
}

int comm_connect(const peer_addrs *peers, const char *host, int scheme, int *mode)
{
    if (scheme != 0 && scheme != 1 && scheme != -1) {
        LOG(MOD_COMM, 1, "conn flag error.\n");
        return -1;
    }
    /* A name may stand for several addresses (IPv6 and IPv4, several
     * servers): each is tried in the resolver's order until one answers. */
    for (int i = 0; i < peers->count; i++) {
        const sockaddr *sa = reinterpret_cast<const sockaddr *>(&peers->addr[i]);
        char text[ACS_ADDR_TEXT_MAX] = "";
        comm_addr_text(sa, text, sizeof(text));
        int fd = socket(sa->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            LOG(MOD_COMM, 2, "no socket for %s\n", text);
            continue;
        }
        if (timed_connect(fd, sa, peers->len[i]) != 0) {
            LOG(MOD_COMM, 2, "%s cannot be reached%s\n", text,
                i + 1 < peers->count ? ", trying the next address" : "");
            close(fd);
            continue;
        }
        /* The certificate is checked once the peer answers: a refused one
         * ends the attempt, another address of the name would show the same. */
        if (scheme == 1) {
            if (tls_attach(fd, host, 30) != 0) {
                close(fd);
                return -1;
            }
            *mode = 1;
        } else {
            tls_detach(fd);
            *mode = 0;
        }
        return fd;
    }
    return -1;
}

int connect_auth(const char *ip, int port, int sock, int scheme, int *mode, int no_port)
{
    if (scheme == 1) {
        if (init_socket_http_mode(ip, port, sock) != 0)
            return -1;
        /* Without a parsed name for this address the address itself is the
         * name the certificate must carry. */
        const char *host = strcmp(ip, parsed_ip) == 0 && parsed_host[0] ? parsed_host : ip;
        if (tls_attach(sock, host, 30) != 0)
            return -1;
        *mode = 1;
        return 0;
    }
    tls_detach(sock);
    if (scheme != 0 && scheme != -1) {
        LOG(MOD_COMM, 1, "conn flag error.\n");
        return -1;
    }
    *mode = 0;
    if (scheme == -1 && no_port == 1)
        port = 80;
    return init_socket_http_mode(ip, port, sock);
}

/* Waits up to timeout_s for the socket; 1 ready, 0 time-out, -1 error. */
static int wait_socket(int sock, bool for_write, int timeout_s)
{
    fd_set set;
    FD_ZERO(&set);
    FD_SET(sock, &set);
    timeval tv = {timeout_s, 0};
    int n = select(sock + 1, for_write ? nullptr : &set, for_write ? &set : nullptr, nullptr, &tv);
    if (n == 0)
        return 0;
    if (n < 0 || !FD_ISSET(sock, &set))
        return -1;
    return 1;
}

int sock_send(int sock, int, const char *text, int timeout_s, int mode)
{
    if (tls_active(sock))
        return tls_send(sock, text, strlen(text), timeout_s);
    if (mode != 0)
        return -2;
    /* A message larger than the socket's buffer goes out in pieces, each
     * waited for as long as the whole once was: an ACS that stops reading
     * ends the send instead of holding the thread. */
    size_t len = strlen(text), off = 0;
    while (off < len) {
        int w = wait_socket(sock, true, timeout_s);
        if (w == 0)
            return -4;
        if (w < 0)
            return -3;
        ssize_t n = send(sock, text + off, len - off, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0)
            off += static_cast<size_t>(n);
        else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            return -1;
    }
    return 0;
}

int sock_send_bytes(int sock, const char *data, size_t len, int timeout_s)
{
    if (tls_active(sock))
        return tls_send(sock, data, len, timeout_s);
    while (len > 0) {
        /* Each part has the whole time-out: a slow but moving peer is
         * judged by the caller's own deadline. */
        int w = wait_socket(sock, true, timeout_s);
        if (w == 0)
            return -4;
        if (w < 0)
            return -3;
        ssize_t n = send(sock, data, len, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
            continue;
        if (n <= 0)
            return -1;
        data += n;
        len -= static_cast<size_t>(n);
    }
    return 0;
}

int sock_recv(int sock, int, char *buf, int size, int timeout_s, int mode)
{
    if (tls_active(sock))
        return tls_recv(sock, buf, size, timeout_s);
    if (mode != 0)
        return -2;
    int w = wait_socket(sock, false, timeout_s);
    if (w == 0)
        return -4;
    if (w < 0)
        return -3;
    if (size < 1)
        return -1;
    /* One byte is kept for the terminator, so no received byte is ever
     * overwritten by it. */
    ssize_t n = recv(sock, buf, static_cast<size_t>(size - 1), 0);
    if (n < 0)
        return -1;
    buf[n] = '\0';
    return static_cast<int>(n);
}

static void recv_abort_signal(int)
{
    stop_flag = 1;
}

static void destroy_session_sems()
{
    sem_destroy(&sem_goodbye_pthread);
    sem_destroy(&sem_recv_GO);
    sem_destroy(&sem_link);
}

/* Ends a connection without a reset: the agent says it is done, then
 * reads whatever the ACS still sends until it closes too (bounded), so no
 * unread byte is left when the socket closes. */
static void close_gracefully(int fd)
{
    if (fd < 0)
        return;
    if (shutdown(fd, SHUT_WR) == 0) {
        char sink[512];
        for (int i = 0; i < 20; i++) {
            fd_set set;
            FD_ZERO(&set);
            FD_SET(fd, &set);
            timeval tv = {0, 50000};
            int n = select(fd + 1, &set, nullptr, nullptr, &tv);
            if (n < 0 && errno != EINTR)
                break;
            if (n > 0 && recv(fd, sink, sizeof(sink), MSG_DONTWAIT) <= 0)
                break;
        }
    }
    close(fd);
}

int sock_close(int sock)
{
    if (sock < 0)
        return -1;
    tls_detach(sock);
    return close(sock);
}

static void close_session()
{
    pthread_mutex_lock(&link_lock);
    int fd = sockfd;
    sockfd = -1;
    pthread_mutex_unlock(&link_lock);
    /* The TLS closing alert goes first; the drain below then only throws
     * away the raw bytes still coming. */
    if (fd >= 0)
        tls_detach(fd);
    close_gracefully(fd);
    destroy_session_sems();
    sem_post(&SEM_CONNECTED);
}

/* Waits (in one-second slices, so that an abort is seen) until p_send has
 * put a connection newer than gen in place; false when the session ends. */
static bool wait_next_link(unsigned gen)
{
    for (;;) {
        int fd;
        unsigned now;
        current_link(&fd, &now);
        if (now != gen)
            return true;
        if (stop_flag)
            return false;
        timespec ts;
        clock_gettime(CLOCK_REALTIME, &ts);
        ts.tv_sec += 1;
        sem_timedwait(&sem_link, &ts);
    }
}

static void *func_recv(void *)
{
    sem_wait(&sem_recv_GO);
    int fd;
    unsigned gen;
    current_link(&fd, &gen);
    while (!stop_flag) {
        qbuf *b = empty_qbuf_list.get_buf(&empty_qbuf_list);
        if (!b) {
            LOG(MOD_COMM, 1, "get qbuf from empty_qbuf_head failure.\n");
            sleep(1);
            continue;
        }
        char *data = b->get_data(b);
        memset(data, 0, QBUF_DATA_SIZE - 1);
        b->conn_gen = gen;
        b->conn_flags = 0;
        /* The 60-second receive time-out is waited in one-second slices: an
         * abort that lands just before the wait starts (the signal only sets
         * stop_flag) is then seen within a second instead of a minute. */
        int n = fd < 0 ? 0 : -4;
        for (int waited = 0; waited < 60 && !stop_flag && n == -4; waited++)
            n = sock_recv(fd, 0, data, QBUF_DATA_SIZE - 1, 1, conn_mode);
        bool closed = false;
        if (n == -4) {
            /* Silence or an abort ends the session. */
            stop_flag = 1;
            data[0] = '\0';
        } else if (n <= 0) {
            /* The ACS has closed (or reset) this connection. The handler
             * decides: the end of a response that runs to the close, a
             * request to send again on a new connection, or a lost session. */
            data[0] = '\0';
            b->conn_flags = QBUF_PEER_CLOSED;
            closed = true;
        }
        recv_qbuf_list.append_buf(&recv_qbuf_list, b);
        sem_post(&SEM_RECV);
        if (closed) {
            if (!wait_next_link(gen))
                break;
            int old = fd;
            current_link(&fd, &gen);
            if (old >= 0 && old != fd)
                sock_close(old);
        }
    }
    /* A socket this thread moved off is its own to close; the current one
     * is closed by the teardown. */
    pthread_mutex_lock(&link_lock);
    bool own_old = fd >= 0 && fd != sockfd;
    pthread_mutex_unlock(&link_lock);
    if (own_old)
        sock_close(fd);
    sem_post(&SEM_RECV);
    sem_post(&sem_goodbye_pthread);
    bool teardown = recv_thread_flag == 1;
    if (teardown)
        close_session();
    set_alive(&recv_alive, false);
    return nullptr;
}

/* p_send: the ACS closed the last connection; the next request goes on a
 * new one. The old socket is shut down so that p_recv leaves it. A failed
 * connect leaves no socket (-1): p_recv then reports the end at once and
 * the handler ends the session with a retry. */
static void reopen_link()
{
    int old;
    unsigned gen;
    current_link(&old, &gen);
    if (old >= 0)
        shutdown(old, SHUT_RDWR);
    int mode = 0;
    int fd = comm_connect(&session_peers, session_host, conn_mode_flag, &mode);
    if (fd >= 0)
        note_local_address(fd);
    LOG(MOD_COMM, 3, "new connection to the ACS%s\n", fd < 0 ? " failed" : "");
    pthread_mutex_lock(&link_lock);
    sockfd = fd;
    conn_mode = mode;
    link_gen = gen + 1;
    pthread_mutex_unlock(&link_lock);
    sem_post(&sem_link);
}

static void *func_send(void *)
{
    recv_thread_flag = 0;
    sem_post(&sem_recv_GO);
    bool send_failed = false;
    while (!stop_flag) {
        while (sem_wait(&SEM_SEND) != 0 && errno == EINTR && !stop_flag) {
        }
        if (stop_flag)
            break;
        qbuf *b = send_qbuf_list.get_buf(&send_qbuf_list);
        if (!b) {
            stop_flag = 1;
            break;
        }
        const char *text = b->get_data(b);
        if (text[0] != '\0' && (b->conn_flags & QBUF_REOPEN))
            reopen_link();
        int fd;
        unsigned gen;
        current_link(&fd, &gen);
        if (text[0] == '\0') {
            stop_flag = 1;
        } else if (fd < 0 || sock_send(fd, 0, text, 30, conn_mode) != 0) {
            /* The receive side then reports the end of the connection and
             * the handler decides what follows. */
            LOG(MOD_COMM, 1, "send data error.\n");
            if (fd >= 0)
                shutdown(fd, SHUT_RDWR);
        }
        empty_qbuf_list.append_buf(&empty_qbuf_list, b);
    }
    /* The handler queues its last message (the final empty POST) and aborts
     * this thread right away; the abort may overtake the wake-up. What was
     * queued before the abort still goes out, unless the socket has failed. */
    for (qbuf *b; (b = send_qbuf_list.get_buf(&send_qbuf_list)) != nullptr;) {
        const char *text = b->get_data(b);
        int fd;
        unsigned gen;
        current_link(&fd, &gen);
        if (!send_failed && text[0] != '\0' && (b->conn_flags & QBUF_REOPEN) == 0 &&
            (fd < 0 || sock_send(fd, 0, text, 30, conn_mode) != 0)) {
            LOG(MOD_COMM, 1, "send data error.\n");
            send_failed = true;
        }
        empty_qbuf_list.append_buf(&empty_qbuf_list, b);
    }
    /* Teardown: the receive thread and the handler end first. */
    while (sem_wait(&sem_goodbye_pthread) != 0 && errno == EINTR) {
    }
    while (sem_wait(&SEM_HANDLER_ABORT) != 0 && errno == EINTR) {
    }
    LOG(MOD_COMM, 4, "comm stop.\n");
    set_alive(&send_alive, false);
    close_session();
    return nullptr;
}

static const char *thread_error(int err)
{
    if (err == EAGAIN)
        return "too much thread numbers";
    if (err == EINVAL)
        return "thread id illegality";
    return "unknown";
}

static int start_thread()
{
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    set_alive(&recv_alive, true);
    int err = pthread_create(&p_recv, &attr, func_recv, nullptr);
    if (err != 0) {
        set_alive(&recv_alive, false);
        LOG(MOD_COMM, 1, "%s\n", thread_error(err));
        pthread_attr_destroy(&attr);
        return -1;
    }
    recv_thread_flag = 1;
    set_alive(&send_alive, true);
    err = pthread_create(&p_send, &attr, func_send, nullptr);
    pthread_attr_destroy(&attr);
    if (err != 0) {
        set_alive(&send_alive, false);
        LOG(MOD_COMM, 1, "%s\n", thread_error(err));
        stop_flag = 1;
        sem_post(&sem_recv_GO);
        return -1;
    }
    return 0;
}

static int init_comm()
{
    pthread_mutex_lock(&link_lock);
    sockfd = -1;
    link_gen = 0;
    pthread_mutex_unlock(&link_lock);
    sem_init(&sem_link, 0, 0);
    conn_mode = 0;
    conn_mode_flag = 0;
    stop_flag = 0;
    recv_thread_flag = 0;
    sem_init(&sem_goodbye_pthread, 0, 0);
    sem_init(&sem_recv_GO, 0, 0);
    reset_sys_sem();
    empty_qbuf_list.reset_lock(&empty_qbuf_list);
    send_qbuf_list.reset_lock(&send_qbuf_list);
    recv_qbuf_list.reset_lock(&recv_qbuf_list);
    while (send_qbuf_list.node_num(&send_qbuf_list) > 0)
        if (send_qbuf_list.node_move(&send_qbuf_list, &empty_qbuf_list) != 0) {
            LOG(MOD_COMM, 1, "qbuf reset failed\n");
            return -1;
        }
    while (recv_qbuf_list.node_num(&recv_qbuf_list) > 0)
        if (recv_qbuf_list.node_move(&recv_qbuf_list, &empty_qbuf_list) != 0) {
            LOG(MOD_COMM, 1, "qbuf reset failed\n");
            return -1;
        }
    agent_conf conf;
    if (get_agent_conf(&conf) != 0)
        return -1;
    /* No URL of its own: the DHCP lease's, if it names one. */
    if (acs_url_with_dhcp(&conf) != 0) {
        LOG(MOD_COMM, 1, "No ACS URL.\n");
        return -1;
    }
    http_port[0] = '\0';
    /* Every session starts at the configured URL, wherever the last one
     * was redirected. */
    url_parts u;
    int scheme;
    if (read_acs_url(conf.url, &u, &scheme) != 0 || comm_resolve_peers(&u, &session_peers) != 0) {
        LOG(MOD_COMM, 1, "dev_get_acs_ip_path() failure.\n");
        return -1;
    }
    session_use(&u, scheme);
    configured_mode_flag = scheme;
    auth_begin_session();
    return 0;
}

int start_comm()
{
    while (sem_wait(&SEM_CONNECTED) != 0 && errno == EINTR) {
    }
    int rc = init_comm();
    if (rc == 0) {
        int mode = 0;
        int fd = comm_connect(&session_peers, session_host, conn_mode_flag, &mode);
        pthread_mutex_lock(&link_lock);
        sockfd = fd;
        conn_mode = mode;
        pthread_mutex_unlock(&link_lock);
        if (fd < 0)
            rc = -1;
        else
            note_local_address(fd);
    }
    if (rc == 0) {
        struct sigaction sa = {};
        sa.sa_handler = recv_abort_signal;
        if (sigemptyset(&sa.sa_mask) != 0) {
            LOG(MOD_COMM, 1, "sigemptyset() failure.\n");
            rc = -1;
        } else if (sigaction(SIGABRT, &sa, nullptr) != 0) {
            LOG(MOD_COMM, 1, "sigaction() failure.\n");
            rc = -1;
        }
    }
    if (rc == 0)
        rc = start_thread();
    if (rc != 0) {
        if (recv_thread_flag == 0)
            close_session();
        return rc;
    }
    return 0;
}
