/*
 * redirect: a redirect's target and the origin of a URL, read by the one
 * URL reader (transport/url.h).
 */
#include "transfer/redirect.h"

#include "transport/url.h"

#include <cstdio>
#include <strings.h>

// Decides which answers redirect and where they lead, and compares the origins of two URLs. The
// functions keep no state and parse their URLs afresh on each call; a URL that does not parse
// makes the result false.
bool redirect_status(int code)
{
    return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

bool url_is_https(const std::string &url)
{
    url_parts u;
    return url_parse(url.c_str(), &u) == 0 && u.https;
}

/* The URL text of parsed parts. */
static std::string url_text(const url_parts &u)
{
    char host[URL_HOST_MAX + 8];
    if (url_host_header(&u, host, sizeof(host)) != 0)
        return "";
    return std::string(u.https ? "https://" : "http://") + host + u.path;
}

// Resolves against the parsed base, then rebuilds the text and checks its length in that final
// form. out is written only on success, so a refused Location leaves the caller's string
// unchanged.
bool resolve_location(const std::string &base, const std::string &location, size_t max_len,
                      std::string *out)
{
    url_parts b, r;
    if (url_parse(base.c_str(), &b) != 0 || url_resolve(&b, location.c_str(), &r) != 0)
        return false;
    std::string text = url_text(r);
    if (text.empty() || text.size() > max_len)
        return false;
    *out = text;
    return true;
}

bool same_origin(const std::string &a, const std::string &b)
{
    url_parts ua, ub;
    return url_parse(a.c_str(), &ua) == 0 && url_parse(b.c_str(), &ub) == 0 &&
           ua.https == ub.https && ua.port == ub.port && strcasecmp(ua.host, ub.host) == 0;
}
