// session_floor: the least a CPE can spend on a CWMP session. It replays
// the bytes one recorded session of the agent sent (every HTTP request,
// head and body, as they went on the wire) against the same test ACS, on
// one connection, reading each answer whole, and reports its own CPU time
// per session: the socket work and nothing else. agent_bench prints the
// agent's figures beside it as ratios.
//
//   session_floor HOST PORT TRANSCRIPT SESSIONS [--tls CA_FILE NAME full|resumed]
//
// With --tls each session runs over TLS through mbed TLS, the agent's own
// library, the server's certificate checked against CA_FILE for NAME: a
// full handshake every session, or the first one full and the others
// resuming its session.
//
// TRANSCRIPT: for each request, its length in decimal on a line of its
// own, then that many bytes. Output: one line
//   "floor sessions N cpu_us_per_session X"
// and exit status 0, or a message and 1 when a session could not be made.
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/net_sockets.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netdb.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace
{

bool read_transcript(const char *path, std::vector<std::string> *out)
{
    FILE *f = fopen(path, "rb");
    if (!f)
        return false;
    for (;;) {
        long len;
        if (fscanf(f, "%ld", &len) != 1)
            break;
        if (fgetc(f) != '\n' || len < 0 || len > (64L << 20)) {
            fclose(f);
            return false;
        }
        std::string r(static_cast<size_t>(len), '\0');
        if (len && fread(&r[0], 1, r.size(), f) != r.size()) {
            fclose(f);
            return false;
        }
        out->push_back(std::move(r));
    }
    fclose(f);
    return !out->empty();
}

int connect_to(const char *host, const char *port)
{
    addrinfo hints{}, *res = nullptr;
    hints.ai_socktype = SOCK_STREAM;
    if (getaddrinfo(host, port, &hints, &res) != 0)
        return -1;
    int fd = -1;
    for (addrinfo *a = res; a && fd < 0; a = a->ai_next) {
        fd = socket(a->ai_family, a->ai_socktype, 0);
        if (fd >= 0 && connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
            close(fd);
            fd = -1;
        }
    }
    freeaddrinfo(res);
    return fd;
}

// One connection, plain or TLS.
struct floor_link {
    int fd = -1;
    mbedtls_ssl_context *ssl = nullptr;
};

bool send_all(const floor_link &l, const std::string &s)
{
    size_t done = 0;
    while (done < s.size()) {
        ssize_t n;
        if (l.ssl) {
            int r = mbedtls_ssl_write(
                l.ssl, reinterpret_cast<const unsigned char *>(s.data()) + done, s.size() - done);
            if (r == MBEDTLS_ERR_SSL_WANT_WRITE || r == MBEDTLS_ERR_SSL_WANT_READ)
                continue;
            n = r;
        } else {
            n = send(l.fd, s.data() + done, s.size() - done, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR)
                continue;
        }
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

ssize_t recv_some(const floor_link &l, char *buf, size_t size)
{
    for (;;) {
        if (!l.ssl) {
            ssize_t n = recv(l.fd, buf, size, 0);
            if (n < 0 && errno == EINTR)
                continue;
            return n;
        }
        int r = mbedtls_ssl_read(l.ssl, reinterpret_cast<unsigned char *>(buf), size);
        if (r == MBEDTLS_ERR_SSL_WANT_READ || r == MBEDTLS_ERR_SSL_WANT_WRITE)
            continue;
        return r > 0 ? r : (r == 0 || r == MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY ? 0 : -1);
    }
}

// One whole answer: its head, then Content-Length bytes or a chunked body.
bool read_answer(const floor_link &l, std::string *buf)
{
    buf->clear();
    char tmp[65536];
    size_t head_end = std::string::npos;
    for (;;) {
        if (head_end == std::string::npos) {
            head_end = buf->find("\r\n\r\n");
            if (head_end != std::string::npos) {
                head_end += 4;
                /* interim answers (100 Continue) are skipped */
                if (buf->compare(0, 12, "HTTP/1.1 100") == 0) {
                    buf->erase(0, head_end);
                    head_end = std::string::npos;
                    continue;
                }
            }
        }
        if (head_end != std::string::npos) {
            std::string head = buf->substr(0, head_end);
            for (char &c : head)
                c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
            size_t cl = head.find("\r\ncontent-length:");
            if (cl != std::string::npos) {
                size_t want = head_end + strtoul(head.c_str() + cl + 17, nullptr, 10);
                if (buf->size() >= want)
                    return true;
            } else if (head.find("chunked") != std::string::npos) {
                if (buf->find("\r\n0\r\n", head_end - 2) != std::string::npos &&
                    buf->compare(buf->size() - 4, 4, "\r\n\r\n") == 0)
                    return true;
            } else {
                return true; /* 204 and the like: no body */
            }
        }
        ssize_t n = recv_some(l, tmp, sizeof(tmp));
        if (n <= 0)
            return false;
        buf->append(tmp, static_cast<size_t>(n));
    }
}

double cpu_us()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e6 + u.ru_utime.tv_usec + u.ru_stime.tv_usec;
}

} // namespace

// What every TLS session of the run shares: the configuration, the CA and,
// for resumption, the session the first handshake made.
struct tls_setup {
    bool on = false, resume = false;
    const char *name = nullptr;
    mbedtls_entropy_context entropy;
    mbedtls_ctr_drbg_context drbg;
    mbedtls_x509_crt ca;
    mbedtls_ssl_config conf;
    mbedtls_ssl_session saved;
    bool have_saved = false;
};

bool tls_init(tls_setup *t, const char *ca_file)
{
    mbedtls_entropy_init(&t->entropy);
    mbedtls_ctr_drbg_init(&t->drbg);
    mbedtls_x509_crt_init(&t->ca);
    mbedtls_ssl_config_init(&t->conf);
    mbedtls_ssl_session_init(&t->saved);
    return mbedtls_ctr_drbg_seed(&t->drbg, mbedtls_entropy_func, &t->entropy, nullptr, 0) == 0 &&
           mbedtls_x509_crt_parse_file(&t->ca, ca_file) == 0 &&
           mbedtls_ssl_config_defaults(&t->conf, MBEDTLS_SSL_IS_CLIENT,
                                       MBEDTLS_SSL_TRANSPORT_STREAM,
                                       MBEDTLS_SSL_PRESET_DEFAULT) == 0 &&
           (mbedtls_ssl_conf_authmode(&t->conf, MBEDTLS_SSL_VERIFY_REQUIRED),
            mbedtls_ssl_conf_ca_chain(&t->conf, &t->ca, nullptr),
            mbedtls_ssl_conf_rng(&t->conf, mbedtls_ctr_drbg_random, &t->drbg), true);
}

int main(int argc, char **argv)
{
    tls_setup tls;
    if (argc == 9 && !strcmp(argv[5], "--tls")) {
        tls.on = true;
        tls.name = argv[7];
        tls.resume = !strcmp(argv[8], "resumed");
        if (!tls_init(&tls, argv[6])) {
            fprintf(stderr, "session_floor: TLS set-up failed\n");
            return 1;
        }
    } else if (argc != 5) {
        fprintf(stderr, "usage: session_floor HOST PORT TRANSCRIPT SESSIONS "
                        "[--tls CA_FILE NAME full|resumed]\n");
        return 2;
    }
    std::vector<std::string> requests;
    if (!read_transcript(argv[3], &requests)) {
        fprintf(stderr, "session_floor: cannot read %s\n", argv[3]);
        return 1;
    }
    int sessions = atoi(argv[4]);
    std::string answer;
    answer.reserve(1 << 20);
    double t0 = cpu_us();
    for (int s = 0; s < sessions; s++) {
        floor_link l;
        l.fd = connect_to(argv[1], argv[2]);
        if (l.fd < 0) {
            fprintf(stderr, "session_floor: cannot connect\n");
            return 1;
        }
        mbedtls_ssl_context ssl;
        mbedtls_net_context net;
        net.fd = l.fd;
        if (tls.on) {
            mbedtls_ssl_init(&ssl);
            int r = mbedtls_ssl_setup(&ssl, &tls.conf);
            if (r == 0)
                r = mbedtls_ssl_set_hostname(&ssl, tls.name);
            mbedtls_ssl_set_bio(&ssl, &net, mbedtls_net_send, mbedtls_net_recv, nullptr);
            if (r == 0 && tls.resume && tls.have_saved)
                r = mbedtls_ssl_set_session(&ssl, &tls.saved);
            while (r == 0 && (r = mbedtls_ssl_handshake(&ssl)) != 0)
                if (r != MBEDTLS_ERR_SSL_WANT_READ && r != MBEDTLS_ERR_SSL_WANT_WRITE)
                    break;
            if (r != 0) {
                fprintf(stderr, "session_floor: TLS handshake failed (-0x%04x)\n", -r);
                return 1;
            }
            if (tls.resume && !tls.have_saved)
                tls.have_saved = mbedtls_ssl_get_session(&ssl, &tls.saved) == 0;
            l.ssl = &ssl;
        }
        for (const std::string &r : requests) {
            if (!send_all(l, r) || !read_answer(l, &answer)) {
                fprintf(stderr, "session_floor: session %d broke off\n", s + 1);
                close(l.fd);
                return 1;
            }
        }
        if (l.ssl) {
            mbedtls_ssl_close_notify(&ssl);
            mbedtls_ssl_free(&ssl);
        }
        close(l.fd);
    }
    double t1 = cpu_us();
    printf("floor sessions %d cpu_us_per_session %.1f\n", sessions, (t1 - t0) / sessions);
    return 0;
}
