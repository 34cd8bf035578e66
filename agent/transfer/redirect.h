/*
 * redirect: the rules a transfer follows when its file server redirects
 * it (301, 302, 303, 307, 308): where the Location leads, at most
 * TRF_MAX_REDIRECTS hops, never from https to http, and the credentials
 * only for the server the ACS named.
 */
#ifndef ORVANE_REDIRECT_H
#define ORVANE_REDIRECT_H

#include <string>

#define TRF_MAX_REDIRECTS 5

/* True for the status codes a transfer follows. */
bool redirect_status(int code);
/* The absolute URL of a Location (absolute, or relative to base as RFC
 * 3986 resolves it: "/path", "name", "?query"), as the URL reader writes
 * it; false when either is no well-formed http(s) URL, or the result
 * passes max_len bytes. */
bool resolve_location(const std::string &base, const std::string &location, size_t max_len,
                      std::string *out);
/* Scheme, host and port of both URLs are the same (default ports
 * filled in; host names compared without case). */
bool same_origin(const std::string &a, const std::string &b);
bool url_is_https(const std::string &url);

#endif
