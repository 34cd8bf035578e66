/*
 * acs_tls: the test ACS's https side, with OpenSSL (a test oracle, never
 * the agent's library).
 *
 * make_test_ca / make_test_cert write a throw-away certificate authority and
 * certificates it signs (EC P-256, SHA-256) as PEM files; a certificate can be
 * issued for any host name and any validity window, so a test can build the
 * expired, wrong-name and unknown-CA cases. tls_front is the https listener:
 * it accepts TLS on 127.0.0.1 and relays each connection's plaintext over
 * its own TCP connection to the plain test ACS, so the ACS sees one
 * connection per CPE connection, exactly as over http.
 *
 * Ownership: a tls_front owns its listening socket, the accept thread and a
 * thread per connection; stop() (or the destructor) closes every socket and
 * joins every thread. The counters may be read from any thread.
 */
#ifndef ACS_TLS_H
#define ACS_TLS_H

#include <cstdint>
#include <memory>
#include <string>

namespace acs_sim
{

/* Writes DIR/ca.pem and DIR/ca.key (a self-signed CA named cn). */
bool make_test_ca(const std::string &dir, const std::string &cn, std::string &error);

/* Writes DIR/NAME.pem and DIR/NAME.key, signed by DIR/ca.pem + ca.key, for
 * host (subject CN and subjectAltName; an IPv4 text becomes an IP entry),
 * valid from now + from_days for valid_days days. */
bool make_test_cert(const std::string &dir, const std::string &name, const std::string &host,
                    int from_days, int valid_days, std::string &error);
/* The same with the subjectAltName written out (OpenSSL's form, e.g.
 * "IP:127.0.0.1" or "DNS:127.0.0.1"); host is the subject CN. */
bool make_test_cert_san(const std::string &dir, const std::string &name, const std::string &host,
                        const std::string &san, int from_days, int valid_days, std::string &error);

struct tls_options {
    uint16_t port = 0;        /* 0: an ephemeral port, reported by start() */
    std::string bind_address; /* address to listen on (IPv4 or IPv6); empty: 127.0.0.1 */
    std::string cert_file, key_file;
    std::string client_ca_file; /* when set, a client certificate from this CA is required */
    bool resumption = true;     /* session cache and tickets */
};

class tls_front
{
  public:
    tls_front();
    ~tls_front();
    tls_front(const tls_front &) = delete;
    tls_front &operator=(const tls_front &) = delete;

    /* Listens on 127.0.0.1 and relays to 127.0.0.1:backend_port; the port or -1. */
    int start(int backend_port, const tls_options &opt);
    void stop();
    int port() const;
    std::string last_error() const;

    int handshakes() const;             /* completed */
    int failed_handshakes() const;      /* refused or broken off */
    int resumed() const;                /* completed by resuming a session */
    std::string client_subject() const; /* of the last client certificate seen */
    std::string server_name() const;    /* SNI of the last handshake, "" when none was sent */

    struct impl;

  private:
    std::unique_ptr<impl> p_;
};

} // namespace acs_sim

#endif
