/*
 * tls: mbed TLS on the connection layer's sockets (see tls.h).
 *
 * Every connection gets its own configuration, CA chain, random generator
 * and context, built at attach and freed at detach, so nothing but the
 * table and the resumption slot is shared between connections. The library's
 * socket callbacks never block (MSG_DONTWAIT): a call that would wait returns
 * WANT_READ / WANT_WRITE, the entry's I/O mutex is released and the caller
 * waits on the descriptor with its own time limit. A stalled peer can
 * therefore never hold the mutex, and a signal that interrupts the wait ends
 * the call as it does for plain TCP.
 *
 * Resumption: the session of the last successful handshake is kept with its
 * host and port and offered on the next connection to the same place; the
 * server decides whether to take it.
 */
#include "transport/tls.h"

#include "runtime/logger.h"

#include <mbedtls/asn1.h>
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/error.h>
#include <mbedtls/net_sockets.h>
#include <mbedtls/oid.h>
#include <mbedtls/pk.h>
#include <mbedtls/ssl.h>
#include <mbedtls/version.h>
#include <mbedtls/x509_crt.h>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>

static const char LOG_UNIT[] = "tls";

#define TLS_SLOTS 8
#define TLS_PATH_MAX 256
#define TLS_HOST_MAX 128

namespace
{

struct tls_conn {
    int fd = -1;
    bool verified = false;
    /* For a URL whose host is an IP address: the address the server's own
     * certificate must carry as an iPAddress subjectAltName (4 or 16
     * bytes; 0 for a host name, which the library checks). */
    unsigned char ip[16] = {};
    size_t ip_len = 0;
    pthread_mutex_t io = PTHREAD_MUTEX_INITIALIZER;
    mbedtls_ssl_context ssl;
    mbedtls_ssl_config conf;
    mbedtls_x509_crt ca;
    mbedtls_x509_crt own_cert;
    mbedtls_pk_context own_key;
    mbedtls_entropy_context entropy;
    mbedtls_ctr_drbg_context drbg;

    tls_conn()
    {
        mbedtls_ssl_init(&ssl);
        mbedtls_ssl_config_init(&conf);
        mbedtls_x509_crt_init(&ca);
        mbedtls_x509_crt_init(&own_cert);
        mbedtls_pk_init(&own_key);
        mbedtls_entropy_init(&entropy);
        mbedtls_ctr_drbg_init(&drbg);
    }
    ~tls_conn()
    {
        mbedtls_ssl_free(&ssl);
        mbedtls_ssl_config_free(&conf);
        mbedtls_ctr_drbg_free(&drbg);
        mbedtls_entropy_free(&entropy);
        mbedtls_pk_free(&own_key);
        mbedtls_x509_crt_free(&own_cert);
        mbedtls_x509_crt_free(&ca);
        pthread_mutex_destroy(&io);
    }
    tls_conn(const tls_conn &) = delete;
    tls_conn &operator=(const tls_conn &) = delete;
};

/* Table and settings: table_lock guards slots, the three paths and the
 * resumption slot. */
pthread_mutex_t table_lock = PTHREAD_MUTEX_INITIALIZER;
tls_conn *slots[TLS_SLOTS];
char ca_path[TLS_PATH_MAX] = TLS_DEFAULT_CA_PATH;
char cert_path[TLS_PATH_MAX] = TLS_DEFAULT_CLIENT_CERT_PATH;
char key_path[TLS_PATH_MAX] = TLS_DEFAULT_CLIENT_KEY_PATH;

struct resume_slot {
    bool valid = false;
    char host[TLS_HOST_MAX] = "";
    int port = 0;
    mbedtls_ssl_session session;
};
resume_slot *resume;

struct table_guard {
    table_guard() { pthread_mutex_lock(&table_lock); }
    ~table_guard() { pthread_mutex_unlock(&table_lock); }
};

long long now_ms()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

/* Waits for the descriptor until deadline_ms; 1 ready, 0 time-out, -1 error
 * (an interrupting signal included, as for plain TCP). */
int wait_fd(int fd, bool for_write, long long deadline_ms)
{
    long long left = deadline_ms - now_ms();
    if (left <= 0)
        return 0;
    pollfd p = {fd, static_cast<short>(for_write ? POLLOUT : POLLIN), 0};
    int n = poll(&p, 1, static_cast<int>(left > 3600000 ? 3600000 : left));
    if (n == 0)
        return 0;
    if (n < 0)
        return -1;
    /* A hang-up or error with readable data still lets the read see it. */
    return 1;
}

int bio_send(void *ctx, const unsigned char *buf, size_t len)
{
    int fd = *static_cast<int *>(ctx);
    ssize_t n = send(fd, buf, len, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0)
        return static_cast<int>(n);
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
        return MBEDTLS_ERR_SSL_WANT_WRITE;
    if (errno == EPIPE || errno == ECONNRESET)
        return MBEDTLS_ERR_NET_CONN_RESET;
    return MBEDTLS_ERR_NET_SEND_FAILED;
}

int bio_recv(void *ctx, unsigned char *buf, size_t len)
{
    int fd = *static_cast<int *>(ctx);
    ssize_t n = recv(fd, buf, len, MSG_DONTWAIT);
    if (n >= 0)
        return static_cast<int>(n);
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
        return MBEDTLS_ERR_SSL_WANT_READ;
    if (errno == ECONNRESET)
        return MBEDTLS_ERR_NET_CONN_RESET;
    return MBEDTLS_ERR_NET_RECV_FAILED;
}

const char *error_text(int rc, char *buf, size_t size)
{
    mbedtls_strerror(rc, buf, size);
    return buf;
}

bool is_file(const char *path)
{
    struct stat st;
    return stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

bool is_dir(const char *path)
{
    struct stat st;
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

void pick_path(char *dst, const char *env_name, const char *setting, const char *fallback)
{
    const char *env = getenv(env_name);
    const char *src = env && *env ? env : setting && *setting ? setting : fallback;
    char copy[TLS_PATH_MAX];
    snprintf(copy, sizeof(copy), "%s", src); /* src may be dst itself */
    memcpy(dst, copy, sizeof(copy));
}

/* Port of the connected peer, for the resumption slot. */
int peer_port(int fd)
{
    sockaddr_storage a = {};
    socklen_t len = sizeof(a);
    if (getpeername(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0)
        return 0;
    if (a.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<sockaddr_in6 *>(&a)->sin6_port);
    return a.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in *>(&a)->sin_port) : 0;
}

/* Loads trust anchors and the optional client identity; 0 or -1 (logged). */
int load_credentials(tls_conn *c)
{
    char ca[TLS_PATH_MAX], cert[TLS_PATH_MAX], key[TLS_PATH_MAX];
    {
        table_guard g;
        snprintf(ca, sizeof(ca), "%s", ca_path);
        snprintf(cert, sizeof(cert), "%s", cert_path);
        snprintf(key, sizeof(key), "%s", key_path);
    }
    char err[128];
    int rc;
    if (is_dir(ca))
        rc = mbedtls_x509_crt_parse_path(&c->ca, ca);
    else if (is_file(ca))
        rc = mbedtls_x509_crt_parse_file(&c->ca, ca);
    else
        rc = MBEDTLS_ERR_X509_FILE_IO_ERROR;
    /* A bundle with a few unparsable entries (positive rc) still serves;
     * one without a single usable certificate does not. */
    if (rc < 0 || c->ca.version == 0) {
        LOG(MOD_COMM, 1, "TLS: no usable CA certificate in %s: %s\n", ca,
            rc < 0 ? error_text(rc, err, sizeof(err)) : "none parsed");
        return -1;
    }
    if (!is_file(cert) || !is_file(key)) {
        LOG(MOD_COMM, 4, "TLS: no client certificate (%s)\n", cert);
        return 0;
    }
    if ((rc = mbedtls_x509_crt_parse_file(&c->own_cert, cert)) != 0) {
        LOG(MOD_COMM, 1, "TLS: client certificate %s: %s\n", cert,
            error_text(rc, err, sizeof(err)));
        return -1;
    }
#if MBEDTLS_VERSION_NUMBER >= 0x03000000
    rc = mbedtls_pk_parse_keyfile(&c->own_key, key, nullptr, mbedtls_ctr_drbg_random, &c->drbg);
#else
    rc = mbedtls_pk_parse_keyfile(&c->own_key, key, nullptr);
#endif
    if (rc != 0) {
        LOG(MOD_COMM, 1, "TLS: client key %s: %s\n", key, error_text(rc, err, sizeof(err)));
        return -1;
    }
    if ((rc = mbedtls_ssl_conf_own_cert(&c->conf, &c->own_cert, &c->own_key)) != 0) {
        LOG(MOD_COMM, 1, "TLS: client certificate not usable: %s\n",
            error_text(rc, err, sizeof(err)));
        return -1;
    }
    LOG(MOD_COMM, 4, "TLS: client certificate %s\n", cert);
    return 0;
}

/* True when the certificate's subjectAltName extension holds an
 * iPAddress entry equal to addr. The library keeps only the dNSName
 * entries of that extension, so its DER is walked here. */
bool has_ip_san(const mbedtls_x509_crt *crt, const unsigned char *addr, size_t addr_len)
{
    unsigned char *p = crt->v3_ext.p;
    if (!p || crt->v3_ext.len == 0)
        return false;
    const unsigned char *end = p + crt->v3_ext.len;
    size_t len;
    if (mbedtls_asn1_get_tag(&p, end, &len, MBEDTLS_ASN1_CONSTRUCTED | MBEDTLS_ASN1_SEQUENCE) != 0)
        return false;
    end = p + len;
    while (p < end) {
        size_t ext_len;
        if (mbedtls_asn1_get_tag(&p, end, &ext_len,
                                 MBEDTLS_ASN1_CONSTRUCTED | MBEDTLS_ASN1_SEQUENCE) != 0)
            return false;
        const unsigned char *ext_end = p + ext_len;
        size_t oid_len;
        if (mbedtls_asn1_get_tag(&p, ext_end, &oid_len, MBEDTLS_ASN1_OID) != 0)
            return false;
        bool san = oid_len == MBEDTLS_OID_SIZE(MBEDTLS_OID_SUBJECT_ALT_NAME) &&
                   memcmp(p, MBEDTLS_OID_SUBJECT_ALT_NAME, oid_len) == 0;
        p += oid_len;
        int critical = 0;
        int rc = mbedtls_asn1_get_bool(&p, ext_end, &critical);
        if (rc != 0 && rc != MBEDTLS_ERR_ASN1_UNEXPECTED_TAG)
            return false;
        size_t value_len;
        if (mbedtls_asn1_get_tag(&p, ext_end, &value_len, MBEDTLS_ASN1_OCTET_STRING) != 0)
            return false;
        if (!san) {
            p = const_cast<unsigned char *>(ext_end);
            continue;
        }
        const unsigned char *names_end = p + value_len;
        size_t names_len;
        if (mbedtls_asn1_get_tag(&p, names_end, &names_len,
                                 MBEDTLS_ASN1_CONSTRUCTED | MBEDTLS_ASN1_SEQUENCE) != 0)
            return false;
        names_end = p + names_len;
        while (p < names_end) {
            unsigned char tag = *p++;
            size_t name_len;
            if (mbedtls_asn1_get_len(&p, names_end, &name_len) != 0)
                return false;
            /* [7] iPAddress, an OCTET STRING of the address bytes. */
            if (tag == (MBEDTLS_ASN1_CONTEXT_SPECIFIC | 7) && name_len == addr_len &&
                memcmp(p, addr, addr_len) == 0)
                return true;
            p += name_len;
        }
        return false;
    }
    return false;
}

/* Certificates are verified only in a full handshake: a connection that
 * saw none resumed its session. For an address as the host, the server's
 * own certificate (depth 0) must name that address as an iPAddress
 * subjectAltName; a dNSName or common name spelling it does not count. */
int note_verification(void *ctx, mbedtls_x509_crt *crt, int depth, uint32_t *flags)
{
    auto *c = static_cast<tls_conn *>(ctx);
    c->verified = true;
    if (depth == 0 && c->ip_len != 0 && !has_ip_san(crt, c->ip, c->ip_len))
        *flags |= MBEDTLS_X509_BADCERT_CN_MISMATCH;
    return 0;
}

int configure(tls_conn *c, const char *host)
{
    char err[128];
    static const unsigned char personal[] = "orvane-tls";
    int rc = mbedtls_ctr_drbg_seed(&c->drbg, mbedtls_entropy_func, &c->entropy, personal,
                                   sizeof(personal) - 1);
    if (rc != 0) {
        LOG(MOD_COMM, 1, "TLS: random generator: %s\n", error_text(rc, err, sizeof(err)));
        return -1;
    }
    rc = mbedtls_ssl_config_defaults(&c->conf, MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_STREAM,
                                     MBEDTLS_SSL_PRESET_DEFAULT);
    if (rc != 0) {
        LOG(MOD_COMM, 1, "TLS: configuration: %s\n", error_text(rc, err, sizeof(err)));
        return -1;
    }
    /* TLS 1.2 at least; the newest version the library offers at most. */
#if MBEDTLS_VERSION_NUMBER >= 0x03000000
    mbedtls_ssl_conf_min_tls_version(&c->conf, MBEDTLS_SSL_VERSION_TLS1_2);
#else
    mbedtls_ssl_conf_min_version(&c->conf, MBEDTLS_SSL_MAJOR_VERSION_3,
                                 MBEDTLS_SSL_MINOR_VERSION_3);
#endif
    mbedtls_ssl_conf_authmode(&c->conf, MBEDTLS_SSL_VERIFY_REQUIRED);
    mbedtls_ssl_conf_verify(&c->conf, note_verification, c);
    mbedtls_ssl_conf_rng(&c->conf, mbedtls_ctr_drbg_random, &c->drbg);
    if (load_credentials(c) != 0)
        return -1;
    mbedtls_ssl_conf_ca_chain(&c->conf, &c->ca, nullptr);
    if ((rc = mbedtls_ssl_setup(&c->ssl, &c->conf)) != 0) {
        LOG(MOD_COMM, 1, "TLS: set-up: %s\n", error_text(rc, err, sizeof(err)));
        return -1;
    }
    /* The name both selects the certificate on the server (SNI) and is what
     * the certificate must be issued for. An address is no name: no SNI goes
     * out (RFC 6066 3) and note_verification checks the address itself. */
    in6_addr a6;
    in_addr a4;
    if (inet_pton(AF_INET, host, &a4) == 1) {
        memcpy(c->ip, &a4, 4);
        c->ip_len = 4;
    } else if (inet_pton(AF_INET6, host, &a6) == 1) {
        memcpy(c->ip, &a6, 16);
        c->ip_len = 16;
    }
    if ((rc = mbedtls_ssl_set_hostname(&c->ssl, c->ip_len ? nullptr : host)) != 0) {
        LOG(MOD_COMM, 1, "TLS: host name %s: %s\n", host, error_text(rc, err, sizeof(err)));
        return -1;
    }
    mbedtls_ssl_set_bio(&c->ssl, &c->fd, bio_send, bio_recv, nullptr);
    return 0;
}

/* Offers the kept session when it is for this place; true when offered. */
bool offer_resumption(tls_conn *c, const char *host, int port)
{
    table_guard g;
    return resume && resume->valid && resume->port == port && strcmp(resume->host, host) == 0 &&
           mbedtls_ssl_set_session(&c->ssl, &resume->session) == 0;
}

void keep_for_resumption(tls_conn *c, const char *host, int port)
{
    table_guard g;
    if (!resume) {
        resume = new resume_slot;
        mbedtls_ssl_session_init(&resume->session);
    }
    mbedtls_ssl_session_free(&resume->session);
    mbedtls_ssl_session_init(&resume->session);
    resume->valid = mbedtls_ssl_get_session(&c->ssl, &resume->session) == 0;
    snprintf(resume->host, sizeof(resume->host), "%s", host);
    resume->port = port;
}

/* Why the certificate was refused, on one line. */
void log_verify_failure(tls_conn *c, const char *host)
{
    uint32_t flags = mbedtls_ssl_get_verify_result(&c->ssl);
    char info[512];
    if (mbedtls_x509_crt_verify_info(info, sizeof(info), "", flags) < 0)
        snprintf(info, sizeof(info), "flags 0x%x", static_cast<unsigned>(flags));
    for (char *p = info; *p; p++)
        if (*p == '\n')
            *p = *(p + 1) ? ';' : '\0';
    LOG(MOD_COMM, 1, "TLS: certificate of %s refused: %s\n", host, info);
}

int handshake(tls_conn *c, const char *host, int timeout_s)
{
    long long deadline = now_ms() + 1000LL * timeout_s;
    for (;;) {
        int rc = mbedtls_ssl_handshake(&c->ssl);
        if (rc == 0)
            return 0;
        int w;
        if (rc == MBEDTLS_ERR_SSL_WANT_READ)
            w = wait_fd(c->fd, false, deadline);
        else if (rc == MBEDTLS_ERR_SSL_WANT_WRITE)
            w = wait_fd(c->fd, true, deadline);
        else {
            if (rc == MBEDTLS_ERR_X509_CERT_VERIFY_FAILED) {
                log_verify_failure(c, host);
            } else {
                char err[128];
                LOG(MOD_COMM, 1, "TLS handshake with %s failed: %s\n", host,
                    error_text(rc, err, sizeof(err)));
            }
            return -1;
        }
        if (w == 0) {
            LOG(MOD_COMM, 1, "TLS handshake with %s timed out\n", host);
            return -1;
        }
        if (w < 0) {
            LOG(MOD_COMM, 1, "TLS handshake with %s interrupted\n", host);
            return -1;
        }
    }
}

/* Entry of the descriptor, or nullptr. The caller must not detach it
 * concurrently (see tls.h). */
tls_conn *find(int fd)
{
    table_guard g;
    for (tls_conn *c : slots)
        if (c && c->fd == fd)
            return c;
    return nullptr;
}

} // namespace

void tls_set_cert_paths(const char *ca, const char *client_cert, const char *client_key)
{
    table_guard g;
    pick_path(ca_path, "ORVANE_CA_CERT", ca, TLS_DEFAULT_CA_PATH);
    pick_path(cert_path, "ORVANE_CLIENT_CERT", client_cert, TLS_DEFAULT_CLIENT_CERT_PATH);
    pick_path(key_path, "ORVANE_CLIENT_KEY", client_key, TLS_DEFAULT_CLIENT_KEY_PATH);
}

bool tls_active(int sock)
{
    return find(sock) != nullptr;
}

int tls_attach(int sock, const char *host, int timeout_s)
{
    /* A descriptor number is reused after a close; whatever was filed under
     * it belongs to a connection that no longer exists. */
    tls_detach(sock);
    static pthread_once_t env_once = PTHREAD_ONCE_INIT;
    pthread_once(&env_once, [] {
        /* Without tls_set_cert_paths (unit programs) the environment still
         * applies. */
        table_guard g;
        pick_path(ca_path, "ORVANE_CA_CERT", ca_path, TLS_DEFAULT_CA_PATH);
        pick_path(cert_path, "ORVANE_CLIENT_CERT", cert_path, TLS_DEFAULT_CLIENT_CERT_PATH);
        pick_path(key_path, "ORVANE_CLIENT_KEY", key_path, TLS_DEFAULT_CLIENT_KEY_PATH);
    });
    auto *c = new tls_conn;
    c->fd = sock;
    int port = peer_port(sock);
    if (configure(c, host) != 0) {
        delete c;
        return -1;
    }
    bool offered = offer_resumption(c, host, port);
    if (handshake(c, host, timeout_s) != 0) {
        delete c;
        return -1;
    }
    bool again = offered && !c->verified;
    keep_for_resumption(c, host, port);
    LOG(MOD_COMM, 3, "TLS connected to %s: %s, %s%s\n", host, mbedtls_ssl_get_version(&c->ssl),
        mbedtls_ssl_get_ciphersuite(&c->ssl), again ? ", session resumed" : "");
    table_guard g;
    for (tls_conn *&s : slots)
        if (!s) {
            s = c;
            return 0;
        }
    LOG(MOD_COMM, 1, "TLS: too many connections\n");
    delete c;
    return -1;
}

void tls_detach(int sock)
{
    tls_conn *c = nullptr;
    {
        table_guard g;
        for (tls_conn *&s : slots)
            if (s && s->fd == sock) {
                c = s;
                s = nullptr;
                break;
            }
    }
    if (!c)
        return;
    /* One try: the alert goes out when the socket takes it at once. */
    pthread_mutex_lock(&c->io);
    mbedtls_ssl_close_notify(&c->ssl);
    pthread_mutex_unlock(&c->io);
    delete c;
}

int tls_send(int sock, const char *data, size_t len, int timeout_s)
{
    tls_conn *c = find(sock);
    if (!c)
        return -1;
    long long deadline = now_ms() + 1000LL * timeout_s;
    int w = wait_fd(sock, true, deadline);
    if (w == 0)
        return -4;
    if (w < 0)
        return -3;
    size_t off = 0;
    while (off < len) {
        pthread_mutex_lock(&c->io);
        int n = mbedtls_ssl_write(&c->ssl, reinterpret_cast<const unsigned char *>(data) + off,
                                  len - off);
        pthread_mutex_unlock(&c->io);
        if (n > 0) {
            off += static_cast<size_t>(n);
            continue;
        }
        if (n != MBEDTLS_ERR_SSL_WANT_WRITE && n != MBEDTLS_ERR_SSL_WANT_READ) {
            char err[128];
            LOG(MOD_COMM, 1, "TLS send failed: %s\n", error_text(n, err, sizeof(err)));
            return -1;
        }
        w = wait_fd(sock, n == MBEDTLS_ERR_SSL_WANT_WRITE, deadline);
        if (w == 0)
            return -4;
        if (w < 0)
            return -3;
    }
    return 0;
}

int tls_recv(int sock, char *buf, int size, int timeout_s)
{
    tls_conn *c = find(sock);
    if (!c || size < 2)
        return -1;
    long long deadline = now_ms() + 1000LL * timeout_s;
    for (;;) {
        /* Read first: decrypted bytes may already wait inside the library,
         * where the descriptor shows nothing. */
        pthread_mutex_lock(&c->io);
        int n = mbedtls_ssl_read(&c->ssl, reinterpret_cast<unsigned char *>(buf),
                                 static_cast<size_t>(size - 1));
        pthread_mutex_unlock(&c->io);
        if (n > 0) {
            buf[n] = '\0';
            return n;
        }
        if (n == 0 || n == MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY || n == MBEDTLS_ERR_SSL_CONN_EOF ||
            n == MBEDTLS_ERR_NET_CONN_RESET) {
            buf[0] = '\0';
            return 0;
        }
        if (n != MBEDTLS_ERR_SSL_WANT_READ && n != MBEDTLS_ERR_SSL_WANT_WRITE) {
            char err[128];
            LOG(MOD_COMM, 1, "TLS receive failed: %s\n", error_text(n, err, sizeof(err)));
            return -1;
        }
        int w = wait_fd(sock, n == MBEDTLS_ERR_SSL_WANT_WRITE, deadline);
        if (w == 0)
            return -4;
        if (w < 0)
            return -3;
    }
}
