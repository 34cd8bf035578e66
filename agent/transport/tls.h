/*
 * tls: TLS on a connected TCP socket, for https ACS and file-server URLs.
 *
 * The connection layer keeps speaking in socket descriptors: tls_attach runs
 * the handshake on a connected socket and files the TLS state under that
 * descriptor in a small fixed table; sock_send and sock_recv look the
 * descriptor up and go through TLS when an entry exists; sock_close frees the
 * entry with the socket. So the transfer threads, the time-outs, the retry
 * and the teardown stay the same for http and https.
 *
 * Locking: the table has one mutex; each entry has its own I/O mutex, held
 * only around non-blocking library calls (the waits happen outside it), so
 * the send thread and the receive thread of one session may use the same
 * connection at once. The entry belongs to the table until tls_detach; the
 * caller detaches only once no other thread uses the descriptor any more
 * (the session's teardown order guarantees that).
 *
 * The server certificate is checked against the CA bundle and the URL's host
 * name; a failed check fails the attempt. Paths: see tls_set_cert_paths.
 */
#ifndef ORVANE_TLS_H
#define ORVANE_TLS_H

#include <cstddef>

/* Defaults of the certificate settings (the device's own files). */
#define TLS_DEFAULT_CA_PATH "/etc/Orvane/cert/ca.pem"
#define TLS_DEFAULT_CLIENT_CERT_PATH "/etc/Orvane/cert/client.pem"
#define TLS_DEFAULT_CLIENT_KEY_PATH "/etc/Orvane/cert/client.key"

/* Settings from the device function list; a null or empty value keeps the
 * default. The environment variables ORVANE_CA_CERT, ORVANE_CLIENT_CERT and
 * ORVANE_CLIENT_KEY override either. The CA path may name a PEM bundle or a
 * directory of certificates. The client certificate is used only when both
 * it and its key exist. */
void tls_set_cert_paths(const char *ca, const char *client_cert, const char *client_key);

/* Runs the handshake on the connected socket for host (name checked against
 * the certificate) within timeout_s seconds. 0, or -1 with the reason logged
 * and nothing left behind. */
int tls_attach(int sock, const char *host, int timeout_s);

/* True when the descriptor carries TLS. */
bool tls_active(int sock);

/* Same results as sock_send / sock_recv: 0 all sent (-1 error); bytes read,
 * 0 when the peer has closed, -1 error; -4 time-out, -3 wait failed. The
 * received text is zero-terminated, so at most size - 1 bytes are read. */
int tls_send(int sock, const char *data, size_t len, int timeout_s);
int tls_recv(int sock, char *buf, int size, int timeout_s);

/* Frees the descriptor's TLS state (sending close_notify when it can);
 * nothing when it has none. Does not close the socket. */
void tls_detach(int sock);

#endif
