/*
 * redirect: Location resolution and the origin of a URL, on the text alone
 * (no name is resolved here).
 */
#include "transfer/redirect.h"

#include <cctype>
#include <strings.h>

bool redirect_status(int code)
{
    return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

bool url_is_https(const std::string &url)
{
    return url.size() >= 8 && strncasecmp(url.c_str(), "https://", 8) == 0;
}

static bool url_is_http(const std::string &url)
{
    return url.size() >= 7 && strncasecmp(url.c_str(), "http://", 7) == 0;
}

/* "scheme://authority" of an http(s) URL, and where its path begins. */
static bool split(const std::string &url, std::string *origin, size_t *path_at)
{
    size_t start;
    if (url_is_https(url))
        start = 8;
    else if (url_is_http(url))
        start = 7;
    else
        return false;
    size_t end = url.find_first_of("/?#", start);
    if (end == std::string::npos)
        end = url.size();
    if (end == start)
        return false;
    *origin = url.substr(0, end);
    *path_at = end;
    return true;
}

bool resolve_location(const std::string &base, const std::string &location, size_t max_len,
                      std::string *out)
{
    std::string loc = location;
    size_t frag = loc.find('#');
    if (frag != std::string::npos)
        loc.resize(frag);
    for (char c : loc)
        if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f)
            return false;
    std::string origin;
    size_t path_at;
    if (!split(base, &origin, &path_at))
        return false;
    std::string result;
    if (url_is_http(loc) || url_is_https(loc)) {
        std::string o;
        size_t p;
        if (!split(loc, &o, &p))
            return false;
        result = loc;
    } else if (loc.size() >= 2 && loc[0] == '/' && loc[1] == '/') {
        /* network-path reference: the base's scheme */
        result = origin.substr(0, origin.find("//")) + loc;
        std::string o;
        size_t p;
        if (!split(result, &o, &p))
            return false;
    } else if (!loc.empty() && loc[0] == '/') {
        result = origin + loc;
    } else if (loc.find(':') != std::string::npos && loc.find(':') < loc.find_first_of("/?")) {
        return false; /* another scheme */
    } else {
        std::string path = base.substr(path_at);
        size_t q = path.find_first_of("?#");
        if (q != std::string::npos)
            path.resize(q);
        if (!loc.empty() && loc[0] == '?') {
            result = origin + (path.empty() ? "/" : path) + loc;
        } else {
            size_t slash = path.rfind('/');
            std::string dir = slash == std::string::npos ? "/" : path.substr(0, slash + 1);
            result = origin + dir + loc;
        }
    }
    if (result.size() > max_len)
        return false;
    *out = result;
    return true;
}

/* scheme, lower-case host and port of an http(s) URL. */
static bool origin_parts(const std::string &url, std::string *scheme, std::string *host,
                         std::string *port)
{
    std::string origin;
    size_t path_at;
    if (!split(url, &origin, &path_at))
        return false;
    bool https = url_is_https(url);
    *scheme = https ? "https" : "http";
    std::string auth = origin.substr(https ? 8 : 7);
    size_t at = auth.rfind('@');
    if (at != std::string::npos)
        auth = auth.substr(at + 1);
    size_t colon = auth.rfind(':');
    if (colon != std::string::npos && auth.find(']', colon) == std::string::npos) {
        *host = auth.substr(0, colon);
        *port = auth.substr(colon + 1);
    } else {
        *host = auth;
        port->clear();
    }
    if (port->empty())
        *port = https ? "443" : "80";
    for (char &c : *host)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return true;
}

bool same_origin(const std::string &a, const std::string &b)
{
    std::string sa, ha, pa, sb, hb, pb;
    return origin_parts(a, &sa, &ha, &pa) && origin_parts(b, &sb, &hb, &pb) && sa == sb &&
           ha == hb && pa == pb;
}
