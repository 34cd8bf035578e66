/*
 * url: the one reader of http, https and ftp URLs (the ACS URL, Download
 * and Upload URLs, redirect targets).
 *
 * A URL is read strictly: the scheme stands at the start ("http" or
 * "https", any case) and is followed by "//"; the host is a name, a dotted
 * IPv4 address or an IPv6 address in brackets; an optional port is 1 to
 * 65535 in plain decimal digits; the path (with its query) follows. User
 * information ("user:pass@"), other schemes, control characters, spaces and
 * bytes outside ASCII are refused, so nothing read here can change the
 * target of a session or add to a request line. A fragment is dropped: it
 * never goes to the server.
 */
#ifndef ORVANE_URL_H
#define ORVANE_URL_H

#include <cstddef>

#define URL_HOST_MAX 256
#define URL_PATH_MAX 2048

struct url_parts {
    int https;               /* 1 for https, 0 for http */
    char host[URL_HOST_MAX]; /* name or address, without brackets */
    int ip_literal;          /* 0 a name, 4 an IPv4 address, 6 an IPv6 address */
    unsigned short port;     /* the given port, or the scheme's default */
    int port_given;          /* 1 when the URL names the port */
    char path[URL_PATH_MAX]; /* from the first "/" on, query included; "/" when empty */
};

/* 0, or -1 (out then undefined) for anything that is not a well-formed
 * http or https URL. */
int url_parse(const char *url, url_parts *out);

/* The same strict reading for an ftp URL (RFC 1738): scheme "ftp", port 21
 * unless given, https 0. The path stays as written (percent-encoded). 0 or
 * -1. */
int url_parse_ftp(const char *url, url_parts *out);

/* A redirect target (the Location value): an absolute URL, a
 * scheme-relative one ("//host/path"), an absolute path or a relative
 * reference, resolved against base as RFC 3986 section 5 does. 0 or -1. */
int url_resolve(const url_parts *base, const char *location, url_parts *out);

/* The Host header value: the host (an IPv6 address in brackets) and
 * ":port" when the port is not the scheme's default. 0, or -1 when it does
 * not fit. */
int url_host_header(const url_parts *u, char *out, size_t size);

#endif
