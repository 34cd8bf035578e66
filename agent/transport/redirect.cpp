/*
 * redirect: a redirect's target and the origin of a URL, read by the one
 * URL reader (transport/url.h).
 */
#include "transport/redirect.h"

#include "runtime/logger.h"
#include "transport/url.h"

#include <cstdio>
#include <strings.h>

static const char LOG_UNIT[] = "redirect";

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

int redirect_resolve(const url_parts *from, const char *location, url_parts *target, int log_module)
{
    if (!location || url_resolve(from, location, target) != 0) {
        LOG(log_module, 1, "The redirect target is no http or https URL\n");
        return -1;
    }
    /* What TLS protects is never handed on in the clear. */
    if (from->https && !target->https) {
        LOG(log_module, 1, "A redirect from https to http is refused\n");
        return -1;
    }
    return 0;
}

int redirect_follow(const std::string &at, const std::string &location, int hops, size_t max_len,
                    std::string *next)
{
    if (hops >= REDIRECT_MAX_HOPS) {
        LOG(MOD_TRF, 1, "More than %d redirects\n", REDIRECT_MAX_HOPS);
        return -1;
    }
    url_parts from, target;
    if (url_parse(at.c_str(), &from) != 0 ||
        redirect_resolve(&from, location.c_str(), &target, MOD_TRF) != 0)
        return -1;
    std::string text = url_text(target);
    if (text.empty() || text.size() > max_len) {
        LOG(MOD_TRF, 1, "A redirect to an unusable location\n");
        return -1;
    }
    *next = text;
    return 0;
}
