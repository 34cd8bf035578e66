/*
 * ftp: Download and Upload over FTP (RFC 959), as many operators' file
 * servers still are: the RPC's user name and password (anonymous when
 * empty), binary type, a passive data connection (EPSV, RFC 2428, then
 * PASV for IPv4 servers that lack it), RETR or STOR, and the server's
 * final reply judged: a file counts only when its data connection ended
 * and the server said 226 or 250.
 *
 * The transfer keeps the same deadline, minimum rate and size limit as
 * over HTTP (trf_clock) and ends with the same faults; where the server
 * said why, its reply is noted for the TransferComplete's FaultString
 * (trf_note_fault_detail).
 *
 * The data connection always goes to the address of the control
 * connection: the port a server names is taken, its address never, so a
 * PASV reply cannot steer the device at another host.
 */
#ifndef ORVANE_FTP_H
#define ORVANE_FTP_H

#include "transfer/trf_settings.h"

#include <cstddef>
#include <string>

/* True for a URL of the ftp scheme (any case). */
bool ftp_url(const char *url);

/* Fetches url into a malloc'd buffer (*data, *len; the caller frees it):
 * at most limit bytes, exactly limit when size_given. 0, or the fault:
 * 9002 (server not reached, URL not usable, longer than the announced
 * size, no memory), 9010 (refused, cut short, deadline or rate), 9012
 * (login refused). */
int ftp_fetch(const char *url, const char *user, const char *password, size_t limit,
              bool size_given, trf_clock *clock, char **data, size_t *len);

/* Stores file at url. 0, or the fault: 9002 (server not reached, URL not
 * usable), 9011 (refused, cut short, deadline or rate), 9012 (login
 * refused). */
int ftp_store(const char *url, const char *user, const char *password, const std::string &file,
              trf_clock *clock);

/* The path an FTP URL names, as the server is asked for it: the URL's path
 * percent-decoded, without its leading "/" (relative to the login
 * directory, as RFC 1738 reads it) and without a ";type=" suffix. False
 * for a path that decodes to a control character (which would end the
 * command and start another). Exposed for the tests. */
bool ftp_path(const char *url_path, std::string *out);

/* The port of a 229 reply ("(|||port|)") or of a 227 reply
 * ("h1,h2,h3,h4,p1,p2"); -1 when it names none. Exposed for the tests. */
int ftp_epsv_port(const std::string &reply);
int ftp_pasv_port(const std::string &reply);

#endif
