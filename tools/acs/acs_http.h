/*
 * HTTP/1.1 wire handling of the test ACS: reads one request or response from
 * a socket (Content-Length, chunked or read-to-close bodies), writes messages,
 * and parses the parameter lists of authentication headers.
 *
 * The caller owns the socket and the pending-bytes string; bytes read past
 * the end of one message stay in it for the next (keep-alive pipelining).
 * No state is shared between calls, so any number of threads may use this.
 */
#ifndef ACS_HTTP_H
#define ACS_HTTP_H

#include "acs_sim.h"

#include <map>
#include <string>

namespace acs_sim::detail
{

/* Set on this thread when a read found the connection reset by the peer. */
extern thread_local bool last_read_reset;

enum class read_status { ok, closed, timeout, error, too_large, bad };

/* Reads one message. request: a request is expected (no body unless framed);
 * otherwise a response (a body without framing runs to the close). idle_ms
 * bounds each wait for bytes. */
read_status read_message(int fd, std::string &pending, bool request, http_message &m,
                         size_t max_bytes, int idle_ms);

/* The bytes of a message: start line, headers, blank line, body (as is). */
std::string wire_form(const http_message &m);

/* Sends everything (MSG_NOSIGNAL); false when the peer is gone. */
bool send_all(int fd, const std::string &bytes);

bool iequals(const std::string &a, const std::string &b);
std::string lower(std::string s);
std::string trim(const std::string &s);

/* auth-param list of RFC 2617 (name=token or name="quoted, string"); names
 * lower-cased, quotes and escapes removed. */
std::map<std::string, std::string> parse_auth_params(const std::string &s);

/* Splits "http://host[:port][/path]"; false when it is not such a URL. */
bool split_url(const std::string &url, std::string &host, int &port, std::string &path);

/* Connects to host:port on a TCP socket within timeout; fd or -1. */
int connect_to(const std::string &host, int port, int timeout_ms);

} // namespace acs_sim::detail

#endif
