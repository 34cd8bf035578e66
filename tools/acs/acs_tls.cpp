/*
 * acs_tls: test certificates and the https relay of the test ACS (see
 * acs_tls.h).
 */
#include "acs_tls.h"

#include "acs_http.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <list>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <set>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace acs_sim
{

namespace
{

// Reports the oldest queued error of the calling thread, then empties the queue so a later call
// cannot pick up leftovers. The result is "unknown" when the failure never reached OpenSSL, for
// example when fopen() failed.
std::string ssl_error()
{
    unsigned long e = ERR_get_error();
    char buf[256];
    ERR_error_string_n(e, buf, sizeof(buf));
    ERR_clear_error();
    return e ? buf : "unknown";
}

// Writes the key when one is given, otherwise the certificate. The key is stored unencrypted, as
// no cipher or passphrase is passed.
bool write_pem(const std::string &path, EVP_PKEY *key, X509 *cert)
{
    FILE *f = fopen(path.c_str(), "w");
    if (!f)
        return false;
    bool ok = key ? PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1
                  : PEM_write_X509(f, cert) == 1;
    // fclose() stands first so the file is closed even after a failed write. Its result counts
    // because buffered data may only hit an error, such as a full disk, at this point.
    return fclose(f) == 0 && ok;
}

// Returns null both for a file that cannot be opened and for one that holds no readable key. The
// caller owns the result.
EVP_PKEY *read_key(const std::string &path)
{
    FILE *f = fopen(path.c_str(), "r");
    if (!f)
        return nullptr;
    EVP_PKEY *k = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
    fclose(f);
    return k;
}

// Reads the first certificate in the file; the caller frees it with X509_free().
X509 *read_cert(const std::string &path)
{
    FILE *f = fopen(path.c_str(), "r");
    if (!f)
        return nullptr;
    X509 *c = PEM_read_X509(f, nullptr, nullptr, nullptr);
    fclose(f);
    return c;
}

bool add_ext(X509 *cert, X509 *issuer, int nid, const std::string &value)
{
    X509V3_CTX ctx;
    // The context names both certificates because the values "hash" and "keyid" are computed from
    // them: the first from the subject's public key, the second from the issuer's key identifier.
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    if (!ext)
        return false;
    // X509_add_ext() stores a copy, so the extension is freed here whether or not the call
    // succeeded; -1 appends it at the end.
    bool ok = X509_add_ext(cert, ext, -1) == 1;
    X509_EXTENSION_free(ext);
    return ok;
}

/* A certificate for subject cn with key, signed by issuer_key (issuer
 * nullptr: self-signed). */
X509 *issue(EVP_PKEY *key, const std::string &cn, X509 *issuer, EVP_PKEY *issuer_key, long from_s,
            long valid_s, bool ca, const std::string &san)
{
    X509 *x = X509_new();
    unsigned char serial[8];
    RAND_bytes(serial, sizeof(serial));
    // Clearing the top bit turns 0xff into 0x7f, for instance, so the serial is below 2^63 and its
    // DER form needs no extra leading zero byte.
    serial[0] &= 0x7f;
    BIGNUM *bn = BN_bin2bn(serial, sizeof(serial), nullptr);
    // Version value 2 denotes X.509 v3, which extensions require. Both times are offsets from now
    // and the end is from_s + valid_s. The public key must be set before the extensions, since the
    // key identifier is hashed from it.
    bool ok = x && bn && X509_set_version(x, 2) == 1 &&
              BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x)) != nullptr &&
              X509_gmtime_adj(X509_getm_notBefore(x), from_s) != nullptr &&
              X509_gmtime_adj(X509_getm_notAfter(x), from_s + valid_s) != nullptr &&
              X509_set_pubkey(x, key) == 1;
    BN_free(bn);
    // This pointer belongs to x and is edited in place, so it is not freed. For a self-signed
    // certificate it also serves as the issuer name, which is why the CN is added first.
    X509_NAME *name = X509_get_subject_name(x);
    ok = ok &&
         X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                    reinterpret_cast<const unsigned char *>(cn.c_str()), -1, -1,
                                    0) == 1 &&
         X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer) : name) == 1;
    X509 *signer = issuer ? issuer : x;
    // The CA gets a subject key identifier because the authority key identifier of each
    // certificate it signs is taken from there. The others may act as server or client, so one
    // function serves both ends of a mutual TLS test.
    if (ca)
        ok = ok && add_ext(x, signer, NID_basic_constraints, "critical,CA:TRUE") &&
             add_ext(x, signer, NID_key_usage, "critical,keyCertSign,cRLSign") &&
             add_ext(x, signer, NID_subject_key_identifier, "hash");
    else
        ok = ok && add_ext(x, signer, NID_basic_constraints, "critical,CA:FALSE") &&
             add_ext(x, signer, NID_key_usage, "critical,digitalSignature") &&
             add_ext(x, signer, NID_ext_key_usage, "serverAuth,clientAuth") &&
             add_ext(x, signer, NID_authority_key_identifier, "keyid") &&
             add_ext(x, signer, NID_subject_alt_name, san);
    // Signing comes last because the signature covers every field set above. X509_sign() returns
    // the signature's size, hence the comparison with 0.
    ok = ok && X509_sign(x, issuer_key, EVP_sha256()) > 0;
    if (!ok) {
        X509_free(x);
        return nullptr;
    }
    return x;
}

} // namespace

// The key is written before the certificate, so a failure can leave ca.key behind alone. error is
// only touched on failure.
bool make_test_ca(const std::string &dir, const std::string &cn, std::string &error)
{
    EVP_PKEY *key = EVP_EC_gen("P-256");
    // The validity starts one day in the past, which tolerates clocks that run slightly behind,
    // and ends 3649 days from now. Passing no issuer together with its own key makes it
    // self-signed.
    X509 *cert = key ? issue(key, cn, nullptr, key, -86400, 3650L * 86400, true, "") : nullptr;
    bool ok = cert && write_pem(dir + "/ca.key", key, nullptr) &&
              write_pem(dir + "/ca.pem", nullptr, cert);
    if (!ok)
        error = "test CA: " + ssl_error();
    X509_free(cert);
    EVP_PKEY_free(key);
    return ok;
}

bool make_test_cert(const std::string &dir, const std::string &name, const std::string &host,
                    int from_days, int valid_days, std::string &error)
{
    in_addr a;
    in6_addr a6;
    // Whatever inet_pton() accepts as IPv4 or IPv6 becomes an IP entry, everything else a DNS
    // entry: "localhost" gives "DNS:localhost". The parsed addresses themselves are not used.
    bool ip =
        inet_pton(AF_INET, host.c_str(), &a) == 1 || inet_pton(AF_INET6, host.c_str(), &a6) == 1;
    std::string san = (ip ? "IP:" : "DNS:") + host;
    return make_test_cert_san(dir, name, host, san, from_days, valid_days, error);
}

bool make_test_cert_san(const std::string &dir, const std::string &name, const std::string &host,
                        const std::string &san, int from_days, int valid_days, std::string &error)
{
    // make_test_ca() must have run for the same directory; a missing or unreadable file leaves a
    // null here and ends in the error branch.
    EVP_PKEY *ca_key = read_key(dir + "/ca.key");
    X509 *ca = read_cert(dir + "/ca.pem");
    EVP_PKEY *key = EVP_EC_gen("P-256");
    // The long factor keeps the multiplication out of int. With from_days -10 and valid_days 5 the
    // offsets are -864000 and +432000 seconds, so the certificate expired five days ago.
    X509 *cert = ca && ca_key && key ? issue(key, host, ca, ca_key, from_days * 86400L,
                                             valid_days * 86400L, false, san)
                                     : nullptr;
    bool ok = cert && write_pem(dir + "/" + name + ".key", key, nullptr) &&
              write_pem(dir + "/" + name + ".pem", nullptr, cert);
    if (!ok)
        error = "test certificate " + name + ": " + ssl_error();
    // The issued certificate keeps no hold on the CA objects, so all four are released here; each
    // of these functions accepts null.
    X509_free(cert);
    X509_free(ca);
    EVP_PKEY_free(key);
    EVP_PKEY_free(ca_key);
    return ok;
}

// Shared by the caller's thread, the accept thread and one worker per connection. The counters and
// the stop flag are atomic; error is declared above the mutex, yet serve() and last_error() take
// mu for it.
struct tls_front::impl {
    tls_options opt;
    int backend = 0;
    int listen_fd = -1;
    int port = -1;
    SSL_CTX *ctx = nullptr;
    std::atomic<bool> stopping{false};
    std::thread acceptor;
    std::string error;
    std::atomic<int> ok{0}, failed{0}, reused{0};

    mutable std::mutex mu; /* guards everything below */
    // Finished workers stay in this list until stop() joins them.
    std::list<std::thread> workers;
    // Holds client and backend sockets alike, so that stop() can wake a worker blocked on either.
    std::set<int> open_fds;
    std::string subject;
    std::string server_name;

    void track(int fd, bool add)
    {
        std::lock_guard<std::mutex> lock(mu);
        if (add)
            open_fds.insert(fd);
        else
            open_fds.erase(fd);
    }

    void accept_loop()
    {
        while (!stopping) {
            pollfd p{listen_fd, POLLIN, 0};
            // The 100 ms timeout bounds how long the loop can miss the stop flag, and thereby how
            // long stop() waits for this thread.
            if (poll(&p, 1, 100) <= 0)
                continue;
            int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                continue;
            // Registered before its worker exists, so stop() knows about every accepted socket.
            track(fd, true);
            // Taken only after track() has returned, since that locks the same non-recursive
            // mutex.
            std::lock_guard<std::mutex> lock(mu);
            workers.emplace_back([this, fd] { serve(fd); });
        }
    }

    /* Moves bytes both ways until either side ends. */
    void relay(SSL *ssl, int client, int server)
    {
        char buf[16384];
        while (!stopping) {
            // Bytes that OpenSSL has already decrypted no longer make the socket readable, so
            // poll() could wait although data is at hand. In that case the poll is skipped and the
            // data read at once.
            if (SSL_pending(ssl) == 0) {
                pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
                if (poll(p, 2, 200) < 0 && errno != EINTR)
                    return;
                // Hang-up and error events also set revents; recv() then returns 0 or less and
                // ends the relay.
                if (p[1].revents) {
                    ssize_t n = recv(server, buf, sizeof(buf), 0);
                    if (n <= 0 || SSL_write(ssl, buf, static_cast<int>(n)) != n)
                        return;
                }
                // Covers both a timeout and a round with backend data only. Going on to SSL_read()
                // would block on a silent client and hold up data from the backend.
                if (!p[0].revents)
                    continue;
            }
            int n = SSL_read(ssl, buf, sizeof(buf));
            if (n <= 0) {
                int e = SSL_get_error(ssl, n);
                // The TLS layer needs more socket traffic before it can deliver data, so this is
                // no end of the connection and the loop tries again.
                if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE)
                    continue;
                return;
            }
            if (!detail::send_all(server, std::string(buf, static_cast<size_t>(n))))
                return;
        }
    }

    // Body of one worker thread: handshake, bookkeeping, relay, clean-up. It owns fd and closes it
    // on every path.
    void serve(int fd)
    {
        SSL *ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        /* A client that never finishes its handshake is dropped in time. */
        timeval tv{10, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        int accepted = SSL_accept(ssl);
        {
            /* The name the client asked for (SNI), also when it then
             * refused the certificate. */
            const char *sni = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
            std::lock_guard<std::mutex> lock(mu);
            server_name = sni ? sni : "";
        }
        if (accepted != 1) {
            failed++;
            std::lock_guard<std::mutex> lock(mu);
            error = "handshake: " + ssl_error();
        } else {
            // A zero timeval removes the handshake's limit; otherwise a connection idle for ten
            // seconds in the middle of a read would be cut.
            tv = {0, 0};
            setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
            ok++;
            if (SSL_session_reused(ssl))
                reused++;
            // The call returns a reference of its own, freed after use. Without a client
            // certificate the subject of an earlier connection remains.
            if (X509 *peer = SSL_get1_peer_certificate(ssl)) {
                char line[256];
                X509_NAME_oneline(X509_get_subject_name(peer), line, sizeof(line));
                X509_free(peer);
                std::lock_guard<std::mutex> lock(mu);
                subject = line;
            }
            // Each TLS connection gets a fresh backend connection. If that fails, the client just
            // sees its connection closed after a completed handshake, which still counts in ok.
            int server = detail::connect_to("127.0.0.1", backend, 5000);
            if (server >= 0) {
                track(server, true);
                relay(ssl, fd, server);
                track(server, false);
                close(server);
            }
            // Sends the close notification without waiting for the peer's answer, and only after a
            // completed handshake.
            SSL_shutdown(ssl);
        }
        SSL_free(ssl);
        // Must come before close(): a closed descriptor number can be handed out again at once,
        // and stop() would then shut down somebody else's socket. SSL_free() does not close the
        // descriptor, because SSL_set_fd() leaves it with the caller.
        track(fd, false);
        close(fd);
    }
};

tls_front::tls_front() : p_(new impl) {}

tls_front::~tls_front()
{
    stop();
}

int tls_front::start(int backend_port, const tls_options &opt)
{
    // A valid listen_fd is the mark of a running front. stop() resets it, after which start() may
    // be called again.
    if (p_->listen_fd >= 0) {
        p_->error = "already started";
        return -1;
    }
    /* OpenSSL writes to the socket with write(): a CPE that has already
     * closed must not kill the test process. */
    signal(SIGPIPE, SIG_IGN);
    p_->opt = opt;
    p_->backend = backend_port;
    p_->ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX *ctx = p_->ctx;
    // OpenSSL needs a session id context to resume sessions when client certificates are verified.
    // The length leaves out the terminating zero, giving 8 bytes.
    static const unsigned char sid_ctx[] = "test-acs";
    bool ok = ctx && SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) == 1 &&
              SSL_CTX_use_certificate_chain_file(ctx, opt.cert_file.c_str()) == 1 &&
              SSL_CTX_use_PrivateKey_file(ctx, opt.key_file.c_str(), SSL_FILETYPE_PEM) == 1 &&
              SSL_CTX_set_session_id_context(ctx, sid_ctx, sizeof(sid_ctx) - 1) == 1;
    if (ok && !opt.client_ca_file.empty()) {
        ok = SSL_CTX_load_verify_locations(ctx, opt.client_ca_file.c_str(), nullptr) == 1;
        // The second flag makes a client without a certificate fail the handshake; the first alone
        // would let it through.
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    }
    // Sessions can be resumed from the server's cache or from a ticket held by the client, so both
    // routes have to be closed.
    if (ok && !opt.resumption) {
        SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
        SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
    }
    if (!ok) {
        // The message is fetched before the clean-up, while the failed call's error is still
        // queued.
        p_->error = "TLS set-up: " + ssl_error();
        SSL_CTX_free(ctx);
        p_->ctx = nullptr;
        return -1;
    }
    sockaddr_in a{};
    sockaddr_in6 a6{};
    a.sin_family = AF_INET;
    a.sin_port = htons(opt.port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a6.sin6_family = AF_INET6;
    a6.sin6_port = htons(opt.port);
    // Only text that is not IPv4 but is valid IPv6, such as "::1", selects IPv6. An empty address
    // keeps the IPv4 loopback set above.
    bool v6 = !opt.bind_address.empty() &&
              inet_pton(AF_INET, opt.bind_address.c_str(), &a.sin_addr) != 1 &&
              inet_pton(AF_INET6, opt.bind_address.c_str(), &a6.sin6_addr) == 1;
    sockaddr *sa = v6 ? reinterpret_cast<sockaddr *>(&a6) : reinterpret_cast<sockaddr *>(&a);
    socklen_t len = v6 ? sizeof(a6) : sizeof(a);
    int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Lets a fixed port be bound again while connections of an earlier run are still in TIME_WAIT.
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    // getsockname() overwrites the address with the bound one, so a requested port 0 has become
    // the real port when it is read below.
    if (fd < 0 || bind(fd, sa, len) != 0 || listen(fd, 16) != 0 || getsockname(fd, sa, &len) != 0) {
        p_->error = std::string("listen: ") + strerror(errno);
        if (fd >= 0)
            close(fd);
        SSL_CTX_free(ctx);
        p_->ctx = nullptr;
        return -1;
    }
    // These fields are set before the thread starts because accept_loop() reads them right away;
    // stopping may still be true from an earlier stop().
    p_->listen_fd = fd;
    p_->port = ntohs(v6 ? a6.sin6_port : a.sin_port);
    p_->stopping = false;
    p_->acceptor = std::thread([this] { p_->accept_loop(); });
    return p_->port;
}

// Does nothing when not running, so repeated calls and the destructor's call are fine. The accept
// thread is joined first, after which no new worker or socket can appear while the rest is taken
// down.
void tls_front::stop()
{
    if (p_->listen_fd < 0)
        return;
    p_->stopping = true;
    if (p_->acceptor.joinable())
        p_->acceptor.join();
    close(p_->listen_fd);
    p_->listen_fd = -1;
    std::list<std::thread> workers;
    {
        std::lock_guard<std::mutex> lock(p_->mu);
        // Shutting down wakes a blocked worker but keeps the descriptor valid; closing it remains
        // the worker's job.
        for (int fd : p_->open_fds)
            shutdown(fd, SHUT_RDWR);
        // The threads are moved out so they can be joined without holding mu. Each worker needs mu
        // to untrack its socket, so joining under the lock would deadlock.
        workers.swap(p_->workers);
    }
    for (std::thread &t : workers)
        t.join();
    // Freed only after the last worker has ended, since serve() creates its SSL object from this
    // context.
    SSL_CTX_free(p_->ctx);
    p_->ctx = nullptr;
}

// Gives -1 before the first successful start() and keeps the last port after stop().
int tls_front::port() const
{
    return p_->port;
}

std::string tls_front::last_error() const
{
    // The text is copied while the lock is held, as a worker may replace it at any moment.
    std::lock_guard<std::mutex> lock(p_->mu);
    return p_->error;
}

// The counters are not reset by start(), so they add up over restarts of the same object.
int tls_front::handshakes() const
{
    return p_->ok;
}

int tls_front::failed_handshakes() const
{
    return p_->failed;
}

// Counts a subset of handshakes(), so the difference between the two is the number of full
// handshakes.
int tls_front::resumed() const
{
    return p_->reused;
}

// Empty until a client has presented a certificate, then in OpenSSL's one-line form, such as
// "/CN=name".
std::string tls_front::client_subject() const
{
    std::lock_guard<std::mutex> lock(p_->mu);
    return p_->subject;
}

std::string tls_front::server_name() const
{
    std::lock_guard<std::mutex> lock(p_->mu);
    return p_->server_name;
}

} // namespace acs_sim
