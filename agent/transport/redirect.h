/*
 * redirect: the one redirect policy of the agent, for the ACS session and
 * file transfers alike: where a Location leads (resolved against the URL
 * it answers), at most TRF_MAX_REDIRECTS hops, never from https to http,
 * and credentials only for the origin that was named. Which status codes
 * redirect differs: a transfer follows 301, 302, 303, 307 and 308; the
 * ACS session (TR-069) 302 and 307.
 */
#ifndef ORVANE_REDIRECT_H
#define ORVANE_REDIRECT_H

#include "transport/url.h"

#include <string>

/* Hops a request follows before its redirects count as a failure. */
#define REDIRECT_MAX_HOPS 5
#define TRF_MAX_REDIRECTS REDIRECT_MAX_HOPS

/* Where a Location leads from the URL it answered: 0 with the target, or
 * -1 (logged under module log_module) when it is no http or https URL or
 * leads from https to http. */
int redirect_resolve(const url_parts *from, const char *location, url_parts *target,
                     int log_module);
/* A transfer's next hop: hops redirects were followed before this one.
 * 0 with the absolute URL of the target (at most max_len bytes), or -1
 * (logged) when the hop is one too many or redirect_resolve refuses it. */
int redirect_follow(const std::string &at, const std::string &location, int hops, size_t max_len,
                    std::string *next);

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
