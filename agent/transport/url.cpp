/*
 * url: strict reading of http and https URLs and of redirect targets.
 */
#include "transport/url.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <string>
#include <strings.h>

// Turns URL text into a filled url_parts record, and a record back into a Host value. The two
// parsers check the scheme, cut the fragment and pass the rest to parse_after_scheme, which resets
// the record, then has the authority read before the path is stored. Redirect resolution sends
// absolute and scheme-relative targets through the same steps and merges other references with the
// base's path. Nothing is shared between calls; results go into the caller's record, which a
// refusal midway can leave partly filled.
static bool is_alpha(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

static bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

/* A byte a request line may carry as it is: printable ASCII without the
 * space. Anything else must reach us percent-encoded. */
static bool is_path_char(char c)
{
    unsigned char u = static_cast<unsigned char>(c);
    return u > 0x20 && u < 0x7f;
}

static bool is_name_char(char c)
{
    return is_alpha(c) || is_digit(c) || c == '-' || c == '.' || c == '_';
}

/* Length of a scheme ("http:" gives 4) when text starts with one, else 0. */
static size_t scheme_length(const char *text)
{
    if (!is_alpha(text[0]))
        return 0;
    size_t n = 1;
    while (is_alpha(text[n]) || is_digit(text[n]) || text[n] == '+' || text[n] == '-' ||
           text[n] == '.')
        n++;
    // The colon must directly follow the run: "host:80/x" gives 4, while "a/b:c" gives 0 because
    // the slash stops the run first.
    return text[n] == ':' ? n : 0;
}

/* Port text: 1 to 5 decimal digits naming 1..65535; nothing else. */
static int read_port(const char *p, size_t len, unsigned short *port)
{
    // Capping the length first keeps v at 99999 or less, so the sum cannot overflow. Leading zeros
    // count as digits: "00080" is 80, "000080" is refused.
    if (len == 0 || len > 5)
        return -1;
    unsigned v = 0;
    for (size_t i = 0; i < len; i++) {
        if (!is_digit(p[i]))
            return -1;
        v = v * 10 + static_cast<unsigned>(p[i] - '0');
    }
    if (v == 0 || v > 65535)
        return -1;
    *port = static_cast<unsigned short>(v);
    return 0;
}

/* Reads "host[:port]" of len bytes into out. */
static int read_authority(const char *a, size_t len, url_parts *out)
{
    if (len == 0 || memchr(a, '@', len))
        return -1;
    const char *port_text = nullptr;
    size_t port_len = 0;
    // An IPv6 address holds colons itself, so the port is looked for after the closing bracket.
    if (a[0] == '[') {
        const char *close = static_cast<const char *>(memchr(a, ']', len));
        if (!close)
            return -1;
        // For "[::1]:8080" close is at offset 4, so hlen is 3, rest is 5 and port_len 4. The size
        // test leaves a byte for the terminator.
        size_t hlen = static_cast<size_t>(close - a - 1);
        if (hlen == 0 || hlen >= sizeof(out->host))
            return -1;
        memcpy(out->host, a + 1, hlen);
        out->host[hlen] = '\0';
        in6_addr a6;
        if (inet_pton(AF_INET6, out->host, &a6) != 1)
            return -1;
        out->ip_literal = 6;
        const char *after = close + 1;
        size_t rest = len - static_cast<size_t>(after - a);
        if (rest > 0) {
            if (after[0] != ':')
                return -1;
            port_text = after + 1;
            port_len = rest - 1;
            out->port_given = 1;
        }
    } else {
        const char *colon = static_cast<const char *>(memchr(a, ':', len));
        size_t hlen = colon ? static_cast<size_t>(colon - a) : len;
        if (hlen == 0 || hlen >= sizeof(out->host))
            return -1;
        bool all_numeric = true;
        for (size_t i = 0; i < hlen; i++) {
            if (!is_name_char(a[i]))
                return -1;
            if (!is_digit(a[i]) && a[i] != '.')
                all_numeric = false;
        }
        memcpy(out->host, a, hlen);
        out->host[hlen] = '\0';
        in_addr a4;
        if (inet_pton(AF_INET, out->host, &a4) == 1)
            out->ip_literal = 4;
        else if (all_numeric)
            /* "127.1" or "1.2.3.4.5": a resolver would read these as some
             * address; only the full dotted form counts. */
            return -1;
        if (colon) {
            port_text = colon + 1;
            port_len = len - hlen - 1;
            out->port_given = 1;
        }
    }
    // A bare colon has already set port_given, so "host:" reaches read_port with length 0 and is
    // refused. Without a colon the default set by the caller stays.
    if (out->port_given && read_port(port_text, port_len, &out->port) != 0)
        return -1;
    return 0;
}

/* Stores path (query included, fragment already gone) as out->path, "/"
 * put in front of a bare query or an empty path. */
static int store_path(const std::string &path, url_parts *out)
{
    std::string p = path;
    if (p.empty() || p[0] != '/')
        p.insert(p.begin(), '/');
    for (char c : p)
        if (!is_path_char(c))
            return -1;
    // Checked after the slash was added, and with >= to keep room for the terminator: the longest
    // stored path is 2047 bytes.
    if (p.size() >= sizeof(out->path))
        return -1;
    memcpy(out->path, p.c_str(), p.size() + 1);
    return 0;
}

/* Everything before the first "#". */
static std::string without_fragment(const char *text)
{
    const char *hash = strchr(text, '#');
    return hash ? std::string(text, static_cast<size_t>(hash - text)) : std::string(text);
}

/* Parses "//authority/path..." for the given scheme. */
static int parse_after_scheme(int https, const std::string &rest, url_parts *out)
{
    // read_authority sets ip_literal and port_given but never clears them, so they must start at
    // zero.
    memset(out, 0, sizeof(*out));
    out->https = https;
    out->port = https ? 443 : 80;
    if (rest.compare(0, 2, "//") != 0)
        return -1;
    size_t start = 2;
    size_t end = rest.find_first_of("/?", start);
    if (end == std::string::npos)
        end = rest.size();
    if (read_authority(rest.c_str() + start, end - start, out) != 0)
        return -1;
    return store_path(rest.substr(end), out);
}

int url_parse(const char *url, url_parts *out)
{
    if (!url || !out)
        return -1;
    size_t n = scheme_length(url);
    int https;
    if (n == 4 && strncasecmp(url, "http", 4) == 0)
        https = 0;
    else if (n == 5 && strncasecmp(url, "https", 5) == 0)
        https = 1;
    else
        return -1;
    return parse_after_scheme(https, without_fragment(url + n + 1), out);
}

int url_parse_ftp(const char *url, url_parts *out)
{
    if (!url || !out || scheme_length(url) != 3 || strncasecmp(url, "ftp", 3) != 0)
        return -1;
    if (parse_after_scheme(0, without_fragment(url + 4), out) != 0)
        return -1;
    if (!out->port_given)
        out->port = 21;
    return 0;
}

/* RFC 3986 section 5.2.4: "." and ".." segments of a path. The input is
 * read through an index, never rewritten in place. */
static std::string remove_dot_segments(const std::string &path)
{
    std::string out;
    size_t i = 0, n = path.size();
    auto starts = [&](const char *s, size_t len) { return path.compare(i, len, s) == 0; };
    auto rest_is = [&](const char *s) { return path.compare(i, std::string::npos, s) == 0; };
    // Takes the last segment off with its slash: "/a/b" becomes "/a". On empty output it does
    // nothing, so ".." cannot climb above the root.
    auto drop_last = [&] {
        size_t last = out.rfind('/');
        out.erase(last == std::string::npos ? 0 : last);
    };
    while (i < n) {
        if (starts("../", 3)) {
            i += 3;
        } else if (starts("./", 2)) {
            i += 2;
        } else if (starts("/./", 3)) {
            // Skips "/." but leaves the second slash to open the next segment.
            i += 2;
        } else if (rest_is("/.")) {
            out += '/';
            i = n;
        } else if (starts("/../", 4)) {
            i += 3;
            drop_last();
        } else if (rest_is("/..")) {
            drop_last();
            out += '/';
            i = n;
        } else if (rest_is(".") || rest_is("..")) {
            i = n;
        } else {
            // Searching from i + 1 steps over the segment's own slash; otherwise next would equal
            // i and the loop would never end. "/a/b/../c" copies "/a" and "/b", drops "/b", then
            // adds "/c", giving "/a/c".
            size_t next = path.find('/', path[i] == '/' ? i + 1 : i);
            if (next == std::string::npos)
                next = n;
            out.append(path, i, next - i);
            i = next;
        }
    }
    return out;
}

/* Splits "path?query" of a stored path. */
static void split_query(const std::string &p, std::string *path, std::string *query)
{
    size_t q = p.find('?');
    *path = q == std::string::npos ? p : p.substr(0, q);
    *query = q == std::string::npos ? std::string() : p.substr(q);
}

int url_resolve(const url_parts *base, const char *location, url_parts *out)
{
    if (!base || !location || !out)
        return -1;
    /* Surrounding blanks are common in header values; inner ones are not
     * allowed. */
    while (*location == ' ' || *location == '\t')
        location++;
    std::string loc = without_fragment(location);
    while (!loc.empty() && (loc.back() == ' ' || loc.back() == '\t'))
        loc.pop_back();
    if (loc.empty())
        return -1;
    // A target with its own scheme owes nothing to the base, and url_parse refuses schemes other
    // than http and https.
    if (scheme_length(loc.c_str()) > 0)
        return url_parse(loc.c_str(), out);
    // Must come before the absolute-path case, which would take "//host/x" for a path on the
    // base's host.
    if (loc.compare(0, 2, "//") == 0)
        return parse_after_scheme(base->https, loc, out);

    url_parts r;
    // The copy carries over scheme, host and port. Working on it leaves out unchanged if
    // store_path refuses, and lets out be the base record itself.
    memcpy(&r, base, sizeof(r));
    std::string base_path, base_query, ref_path, ref_query;
    split_query(base->path, &base_path, &base_query);
    split_query(loc, &ref_path, &ref_query);
    std::string path;
    if (ref_path.empty()) {
        // A target such as "?y=2" keeps the base path and replaces its query: "/a/b?x=1" becomes
        // "/a/b?y=2".
        path = base_path;
        if (ref_query.empty())
            ref_query = base_query;
    } else if (ref_path[0] == '/') {
        path = remove_dot_segments(ref_path);
    } else {
        size_t slash = base_path.rfind('/');
        // The base's last segment is dropped: base "/a/b" with "../c" gives "/a/../c", which
        // reduces to "/c". The query was split off earlier, so a slash inside it does not count.
        std::string dir = slash == std::string::npos ? "/" : base_path.substr(0, slash + 1);
        path = remove_dot_segments(dir + ref_path);
    }
    // Blanks inside the target and an overlong merged path are refused here.
    if (store_path(path + ref_query, &r) != 0)
        return -1;
    memcpy(out, &r, sizeof(r));
    return 0;
}

int url_host_header(const url_parts *u, char *out, size_t size)
{
    bool bracket = u->ip_literal == 6;
    unsigned short def = u->https ? 443 : 80;
    int n;
    if (u->port != def)
        n = snprintf(out, size, "%s%s%s:%u", bracket ? "[" : "", u->host, bracket ? "]" : "",
                     static_cast<unsigned>(u->port));
    else
        n = snprintf(out, size, "%s%s%s", bracket ? "[" : "", u->host, bracket ? "]" : "");
    // snprintf returns the length it needed; a value equal to size means the last character was
    // cut off.
    return n >= 0 && static_cast<size_t>(n) < size ? 0 : -1;
}
