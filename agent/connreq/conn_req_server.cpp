/*
 * conn_req_server: the TCP connection request server.
 *
 * Nonces come from the kernel's random source and are good for one accepted
 * answer within CRS_NONCE_LIFETIME_S; a captured Authorization line cannot
 * be replayed to start further sessions. Only the nonce of the last
 * challenge counts. The Digest computation is the auth unit's.
 */
#include "connreq/conn_req_server.h"

#include "model/TRF_param.h"
#include "runtime/agent_conf.h"
#include "runtime/global_res.h"
#include "runtime/logger.h"
#include "session/event.h"
#include "transport/auth.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <strings.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

static const char LOG_UNIT[] = "conn_req_server";

const char *s_realm = "DigAuth";
const char *s_algorithm = "MD5";
const char *s_qop = "auth";
const char *s_domain = "/";
const char *s_display_text = "Connection Request OK";
char s_nonce[CRS_NONCE_LEN + 1];
char s_date[32];

static time_t s_nonce_born; /* monotonic seconds */
static bool s_nonce_used;
int crs_nonce_lifetime_s = CRS_NONCE_LIFETIME_S;

static const char FIREWALL_CMD[] = "iptables -I INPUT 1 -j ACCEPT -i eth1 -p tcp --dport %d";
static const char ACCEPT_FMT[] =
    "HTTP/1.1 200 OK\r\nDate: %s\r\nServer: Apache/2.0.40 (Red Hat Linux)\r\nContent-Length: "
    "%d\r\nConnection: close\r\nContent-Type: text/plain; charset=ISO-8859-1\r\n\r\n%s";
static const char CHALLENGE_FMT[] =
    "HTTP/1.1 401 Authorization Required\r\nDate: %s\r\nServer: Apache/2.0.40 (Red Hat "
    "Linux)\r\nWWW-Authenticate: Digest realm=\"%s\", nonce=\"%s\", algorithm=%s, "
    "domain=\"%s\", qop=\"%s\"%s\r\nVary: accept-language\r\nAccept-Ranges: "
    "bytes\r\nContent-Length: 0\r\nConnection: close\r\nContent-Type: text/html; "
    "charset=ISO-8859-1\r\n\r\n";

enum verdict { V_DROP = -1, V_ACCEPT = 0, V_CHALLENGE = 1, V_STALE = 2 };

static time_t mono_now()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec;
}

void crs_reset_nonce()
{
    s_nonce[0] = '\0';
    s_nonce_born = 0;
    s_nonce_used = false;
}

static int make_nonce()
{
    static const char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    unsigned char r[CRS_NONCE_LEN];
    size_t got = 0;
    while (got < sizeof(r)) {
        ssize_t n = getrandom(r + got, sizeof(r) - got, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            LOG(MOD_SESSION, 1, "No random source for a nonce\n");
            return -1;
        }
        got += static_cast<size_t>(n);
    }
    for (int i = 0; i < CRS_NONCE_LEN; i++)
        s_nonce[i] = alphabet[r[i] & 63]; /* 64 divides 256: no bias */
    s_nonce[CRS_NONCE_LEN] = '\0';
    s_nonce_born = mono_now();
    s_nonce_used = false;
    return 0;
}

static void refresh_date()
{
    time_t now = time(nullptr);
    char buf[64];
    struct tm tm;
    if (!localtime_r(&now, &tm) || !asctime_r(&tm, buf)) {
        s_date[0] = '\0';
        return;
    }
    buf[strcspn(buf, "\n")] = '\0';
    COPY_FIELD(s_date, buf);
}

/* Equal texts, in time independent of where they differ. */
static bool same_secret(const char *a, const char *b)
{
    size_t la = strlen(a), lb = strlen(b);
    unsigned char diff = la != lb;
    for (size_t i = 0; i < la && i < lb; i++)
        diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

static bool send_all(int fd, const char *data, size_t len)
{
    while (len > 0) {
        ssize_t n = send(fd, data, len, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

/* Reads the request head: up to CRS_REQUEST_MAX bytes, until the blank
 * line, the peer's close or CRS_IO_TIMEOUT_S in all. Returns the length. */
static int read_request(int fd, char *buf)
{
    int len = 0;
    timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    while (len < CRS_REQUEST_MAX) {
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        long spent = (now.tv_sec - start.tv_sec) * 1000L + (now.tv_nsec - start.tv_nsec) / 1000000L;
        long left = CRS_IO_TIMEOUT_S * 1000L - spent;
        if (left <= 0)
            break;
        pollfd p = {fd, POLLIN, 0};
        int r = poll(&p, 1, static_cast<int>(left));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            break;
        ssize_t n = recv(fd, buf + len, static_cast<size_t>(CRS_REQUEST_MAX - len), 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        len += static_cast<int>(n);
        buf[len] = '\0';
        if (strstr(buf, "\r\n\r\n") || strstr(buf, "\n\n"))
            break;
    }
    buf[len] = '\0';
    return len;
}

int parse_first_line(const char *line)
{
    const char *p = line;
    while (*p == ' ' || *p == '\t')
        p++;
    const char *method = p;
    while (*p && *p != ' ' && *p != '\t')
        p++;
    if (!*p)
        return -1;
    size_t method_len = static_cast<size_t>(p - method);
    while (*p == ' ' || *p == '\t')
        p++;
    const char *path = p;
    while (*p && *p != ' ' && *p != '\t')
        p++;
    if (!*p)
        return -1;
    size_t path_len = static_cast<size_t>(p - path);
    if (method_len != 3 || strncmp(method, "GET", 3) != 0) {
        LOG(MOD_SESSION, 2, "NOT GET request.\n");
        return -1;
    }
    char expected[16];
    snprintf(expected, sizeof(expected), "/%d", 0);
    if (path_len != strlen(expected) || strncmp(path, expected, path_len) != 0)
        return -1;
    return 0;
}

static void skip_blanks(const char **p)
{
    while (**p == ' ' || **p == '\t')
        (*p)++;
}

int parse_authorization_line(const char *value, crs_authorization *out)
{
    memset(out, 0, sizeof(*out));
    const char *p = value;
    skip_blanks(&p);
    if (strncmp(p, "Digest", 6) != 0) {
        LOG(MOD_SESSION, 2, "Not a digest authorization.\n");
        return -1;
    }
    p += 6;
    struct {
        const char *name;
        char *field;
    } known[] = {
        {"username", out->username},
        {"realm", out->realm},
        {"qop", out->qop},
        {"algorithm", out->algorithm},
        {"uri", out->uri},
        {"nonce", out->nonce},
        {"nc", out->nc},
        {"cnonce", out->cnonce},
        {"response", out->response},
    };
    while (*p) {
        while (*p == ' ' || *p == '\t' || *p == ',')
            p++;
        if (!*p)
            break;
        const char *name = p;
        while (*p && *p != '=' && *p != ' ' && *p != '\t' && *p != ',')
            p++;
        size_t name_len = static_cast<size_t>(p - name);
        skip_blanks(&p);
        char val[CRS_FIELD_LEN] = "";
        if (*p == '=') {
            p++;
            skip_blanks(&p);
            const char *v = p;
            size_t vlen;
            if (*p == '"') {
                v = ++p;
                while (*p && *p != '"')
                    p++;
                vlen = static_cast<size_t>(p - v);
                if (*p == '"')
                    p++;
            } else {
                while (*p && *p != ',')
                    p++;
                vlen = static_cast<size_t>(p - v);
                while (vlen > 0 && (v[vlen - 1] == ' ' || v[vlen - 1] == '\t'))
                    vlen--;
            }
            if (vlen > sizeof(val) - 1)
                vlen = sizeof(val) - 1;
            memcpy(val, v, vlen);
            val[vlen] = '\0';
        }
        bool kept = false;
        for (auto &k : known)
            if (strlen(k.name) == name_len && strncmp(k.name, name, name_len) == 0) {
                copy_field(k.field, CRS_FIELD_LEN, val);
                kept = true;
            }
        if (!kept) {
            char nm[CRS_FIELD_LEN];
            size_t n = name_len < sizeof(nm) - 1 ? name_len : sizeof(nm) - 1;
            memcpy(nm, name, n);
            nm[n] = '\0';
            LOG(MOD_SESSION, 3, "unrecognized: %s=%s\n", nm, val);
        }
        /* Anything up to the next comma belongs to no parameter. */
        while (*p && *p != ',')
            p++;
    }
    if (!out->algorithm[0])
        COPY_FIELD(out->algorithm, "MD5");
    return 0;
}

/* Checks the Digest answer of one Authorization value. */
static verdict check_digest(const char *value)
{
    crs_authorization a;
    if (parse_authorization_line(value, &a) != 0)
        return V_DROP;
    agent_conf conf;
    if (get_agent_conf(&conf) != 0)
        return V_DROP;
    HASHHEX ha1, expected;
    HASHHEX entity = "";
    DigestCalcHA1(a.algorithm, a.username, a.realm, conf.conn_password, a.nonce, a.cnonce, ha1);
    DigestCalcResponse(ha1, a.nonce, a.nc, a.cnonce, a.qop, "GET", a.uri, entity, expected);
    bool answer_ok = strcmp(a.realm, s_realm) == 0 && strcmp(a.algorithm, s_algorithm) == 0 &&
                     strcmp(a.qop, s_qop) == 0 && same_secret(a.username, conf.conn_username) &&
                     same_secret(a.response, expected);
    memset(ha1, 0, sizeof(ha1));
    memset(&conf, 0, sizeof(conf));
    bool our_nonce = s_nonce[0] && strcmp(a.nonce, s_nonce) == 0;
    bool fresh = our_nonce && !s_nonce_used && mono_now() - s_nonce_born < crs_nonce_lifetime_s;
    if (answer_ok && fresh) {
        s_nonce_used = true;
        return V_ACCEPT;
    }
    LOG(MOD_SESSION, 2, "Digest authenticate failed\n");
    /* A right answer on a spent nonce: tell the client to retry with a new one. */
    return answer_ok && our_nonce ? V_STALE : V_CHALLENGE;
}

/* Looks at the header lines after the request line. */
static verdict verify_conn_req(const char *headers)
{
    const char *line = headers;
    while (*line) {
        size_t len = strcspn(line, "\r\n");
        if (len == 0)
            break; /* the blank line ends the head */
        if (len >= 14 && strncasecmp(line, "Authorization:", 14) == 0) {
            char value[CRS_REQUEST_MAX + 1];
            memcpy(value, line + 14, len - 14);
            value[len - 14] = '\0';
            verdict v = check_digest(value);
            memset(value, 0, sizeof(value));
            return v;
        }
        line += len;
        if (*line == '\r')
            line++;
        if (*line == '\n')
            line++;
    }
    return V_CHALLENGE;
}

static int send_challenge(int fd, bool stale)
{
    if (make_nonce() != 0)
        return -1;
    refresh_date();
    char buf[1024];
    int n = snprintf(buf, sizeof(buf), CHALLENGE_FMT, s_date, s_realm, s_nonce, s_algorithm,
                     s_domain, s_qop, stale ? ", stale=true" : "");
    if (n < 0 || n >= static_cast<int>(sizeof(buf)) || !send_all(fd, buf, static_cast<size_t>(n))) {
        LOG(MOD_SESSION, 2, "Write error to socket %d.\n", fd);
        return -1;
    }
    return 0;
}

static int send_acceptance(int fd)
{
    refresh_date();
    char buf[512];
    int n = snprintf(buf, sizeof(buf), ACCEPT_FMT, s_date, static_cast<int>(strlen(s_display_text)),
                     s_display_text);
    if (n < 0 || n >= static_cast<int>(sizeof(buf)) || !send_all(fd, buf, static_cast<size_t>(n))) {
        LOG(MOD_SESSION, 2, "Write error to socket %d.\n", fd);
        return -1;
    }
    if (add_event("6 CONNECTION REQUEST", "") != 0)
        LOG(MOD_SESSION, 1, "Add CONNECTION REQUEST event failed\n");
    sem_post(&SEM_INFORM);
    return 0;
}

int str_process(int fd)
{
    char buf[CRS_REQUEST_MAX + 1];
    int len = read_request(fd, buf);
    if (len <= 0) {
        LOG(MOD_SESSION, 2, "Read error from %d.\n", fd);
        return -1;
    }
    size_t first_len = strcspn(buf, "\r\n");
    if (first_len == 0)
        return -1;
    /* the request is read as text: a NUL ends it, so the line end must
     * come before any NUL the sender put in */
    const char *nl = strchr(buf, '\n');
    if (!nl)
        return -1;
    char first[512];
    if (first_len > sizeof(first) - 1)
        first_len = sizeof(first) - 1;
    memcpy(first, buf, first_len);
    first[first_len] = '\0';
    if (parse_first_line(first) != 0)
        return -1;
    const char *headers = nl + 1;
    verdict v = verify_conn_req(headers);
    memset(buf, 0, sizeof(buf));
    switch (v) {
    case V_ACCEPT:
        return send_acceptance(fd);
    case V_CHALLENGE:
    case V_STALE:
        return send_challenge(fd, v == V_STALE);
    default:
        return -1;
    }
}

int call_sys_cmd(int port)
{
    char cmd[128];
    snprintf(cmd, sizeof(cmd), FIREWALL_CMD, port);
    if (!handle) {
        LOG(MOD_SESSION, 1, "ERROR : %s\n", "no device library");
        return -1;
    }
    dlerror();
    auto fn = reinterpret_cast<int (*)(const char *)>(dlsym(handle, dev_sys_cmd));
    if (!fn) {
        const char *err = dlerror();
        LOG(MOD_SESSION, 1, "ERROR : %s\n", err ? err : "no system command function");
        return -1;
    }
    return fn(cmd);
}

/* Errors of accept that a peer or a passing shortage causes: the server
 * goes on rather than leave the device without connection requests. */
static bool accept_error_passes(int err)
{
    switch (err) {
    case EINTR:
    case EAGAIN:
    case ECONNABORTED:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case EPERM:
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
        return true;
    default:
        return false;
    }
}

void *conn_req_ser(void *)
{
    agent_conf conf;
    if (get_agent_conf(&conf) != 0) {
        LOG(MOD_SESSION, 1, "Get agent conf failed\n");
        return nullptr;
    }
    int port = conf.ser_port;
    memset(&conf, 0, sizeof(conf));
    if (call_sys_cmd(port) != 0)
        return nullptr;
    int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (lfd < 0) {
        LOG(MOD_SESSION, 1, "Create listen socket fd error.\n");
        return nullptr;
    }
    int one = 1;
    if (setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0) {
        LOG(MOD_SESSION, 1, "Set socket opt error.\n");
        close(lfd);
        return nullptr;
    }
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    while (bind(lfd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0) {
        LOG(MOD_SESSION, 1, "Bind listen socket error.\n");
        sleep(3);
    }
    if (listen(lfd, 1) != 0) {
        LOG(MOD_SESSION, 1, "listening on socket error.\n");
        close(lfd);
        return nullptr;
    }
    LOG(MOD_SESSION, 3, "Connection request server listens on port %d\n", port);
    for (;;) {
        int fd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            int err = errno;
            if (!accept_error_passes(err)) {
                LOG(MOD_SESSION, 1, "accept error.\n");
                close(lfd);
                return nullptr;
            }
            if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM)
                usleep(100000); /* let descriptors or memory come back */
            continue;
        }
        timeval tv = {CRS_IO_TIMEOUT_S, 0};
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
        int rc = str_process(fd);
        LOG(MOD_SESSION, 4, "str_process() returned %d\n", rc);
        close(fd);
    }
}

int start_connreq_thread(void *(*body)(void *), const char *name)
{
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) {
        LOG(MOD_SESSION, 1, "Thread attribute creation failed\n");
        return -1;
    }
    if (pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED) != 0) {
        LOG(MOD_SESSION, 1, "Set detached attribute failed\n");
        pthread_attr_destroy(&attr);
        return -1;
    }
    pthread_t thread;
    int rc = pthread_create(&thread, &attr, body, nullptr);
    pthread_attr_destroy(&attr);
    if (rc == 0)
        return 0;
    const char *cause = rc == EAGAIN   ? "too much thread numbers."
                        : rc == EINVAL ? "thread id illegality."
                                       : "unknown.";
    LOG(MOD_SESSION, 1, "pthread_create(%s) failed, show cause: ? %s\n", name, cause);
    return -1;
}

int init_CRS()
{
    return start_connreq_thread(conn_req_ser, "p_CRS");
}
