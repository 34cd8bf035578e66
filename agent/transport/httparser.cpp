/*
 * httparser: response classification, cookies and challenges.
 *
 * Every header line is examined through a bounded copy of at most 511
 * characters, and every copy into a cookie or challenge field is bounded by
 * the field's width, so no input length can write outside a record. The
 * text passed in is only read, never past its terminating zero.
 */
#include "httparser.h"

#include "auth.h"
#include "auth_params.h"
#include "http_body.h"
#include "comm.h"
#include "runtime/global_res.h"
#include "runtime/logger.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

static const char LOG_UNIT[] = "httparser";

struct cookie session_cookie_array[MAX_COOKIE_NUM];
short have_cookie_flag;
short set_cookie;
short cookie_version;
int auth_status;
int challenge_stale;
int http_conn_close;
int http_body_chunked;
char http_location[HTTP_LOCATION_MAX];

/* The ACS host (Host header form) whose challenge auth_status and
 * digest_auth hold. */
static char challenge_host[ACS_HOST_MAX + 8];

static void forget_challenge()
{
    auth_status = 0;
    memset(&digest_auth, 0, sizeof(digest_auth));
    challenge_host[0] = '\0';
}

void auth_begin_session()
{
    if (auth_status == 1 || (auth_status != 0 && strcmp(challenge_host, http_host) != 0))
        forget_challenge();
}

bool auth_may_answer()
{
    if (auth_status == 0 || strcmp(challenge_host, http_host) != 0)
        return false;
    return auth_status != 1 || conn_mode_flag == 1;
}

void clear_session_cookies()
{
    memset(session_cookie_array, 0, sizeof(session_cookie_array));
    have_cookie_flag = 0;
    set_cookie = 0;
}

int get_line(char *dst, size_t size, const char *text)
{
    if (size == 0)
        return 0;
    size_t n = 0;
    while (n + 1 < size && text[n] && text[n] != '\r' && text[n] != '\n')
        n++;
    memcpy(dst, text, n);
    dst[n] = '\0';
    return static_cast<int>(n);
}

static bool starts_with_nocase(const char *s, const char *prefix)
{
    return strncasecmp(s, prefix, strlen(prefix)) == 0;
}

/* Copies [from, from+len) into a field of the given width, cut to fit. */
static void copy_span(char *dst, size_t width, const char *from, size_t len)
{
    if (len > width - 1)
        len = width - 1;
    memcpy(dst, from, len);
    dst[len] = '\0';
}

/* The start of the line after the one at p, or nullptr at the last line. */
static const char *next_line(const char *p)
{
    const char *lf = strchr(p, '\n');
    return lf ? lf + 1 : nullptr;
}

/* ---- cookies ---------------------------------------------------------- */

static const char *const reserved_names[] = {"Comment", "CommentURL", "Discard", "Domain",
                                             "Max-Age", "Path",       "Port",    "Secure",
                                             "Version", "expires"};
/* HttpOnly and SameSite come from the cookie standard that followed the
 * Set-Cookie2 era; servlet-container ACSs put HttpOnly on their session
 * cookie, so refusing it would end every session with them. */

/* Text after "Name=" in an attribute, or the empty text without "=". */
static const char *attr_value(const char *attr, size_t name_len)
{
    return attr[name_len] == '=' ? attr + name_len + 1 : attr + name_len;
}

int get_set_cookie2(const char *text)
{
    const char *eq = strchr(text, '=');
    const char *first_semi = strchr(text, ';');
    if (!eq || (first_semi && first_semi < eq))
        return -1;
    /* A cookie without attributes (RFC 6265's plain "name=value", what
     * several ACSs send) ends at the end of the text. */
    const char *semi = strchr(eq + 1, ';');
    size_t value_len = semi ? static_cast<size_t>(semi - eq - 1) : strlen(eq + 1);
    struct cookie c;
    memset(&c, 0, sizeof(c));
    size_t name_len = static_cast<size_t>(eq - text);
    for (const char *r : reserved_names) {
        if (name_len == strlen(r) && strncasecmp(text, r, name_len) == 0) {
            LOG(MOD_COMM, 1, "doesn't have cookie name!\n");
            return -1;
        }
    }
    /* An empty name would read as the end of the cookie list. */
    if (name_len == 0) {
        LOG(MOD_COMM, 1, "doesn't have cookie name!\n");
        return -1;
    }
    /* A cut cookie would be sent back wrong; it is refused instead. */
    if (name_len >= sizeof(c.name) || value_len >= sizeof(c.value)) {
        LOG(MOD_COMM, 1, "cookie %.*s is longer than the agent keeps\n",
            static_cast<int>(name_len < 63 ? name_len : 63), text);
        return -1;
    }
    copy_span(c.name, sizeof(c.name), text, name_len);
    copy_span(c.value, sizeof(c.value), eq + 1, value_len);

    const char *attr = semi ? semi + 1 : nullptr;
    while (attr) {
        const char *end = strchr(attr, ';');
        size_t len = end ? static_cast<size_t>(end - attr) : strlen(attr);
        char a[HTTP_LINE_SIZE];
        copy_span(a, sizeof(a), attr, len);
        if (starts_with_nocase(a, "Version")) {
            cookie_version = static_cast<short>(atoi(attr_value(a, 7)));
        } else if (starts_with_nocase(a, "Domain")) {
            if (!c.domain[0])
                COPY_FIELD(c.domain, attr_value(a, 6));
        } else if (starts_with_nocase(a, "Path")) {
            if (!c.path[0])
                COPY_FIELD(c.path, attr_value(a, 4));
        } else if (starts_with_nocase(a, "Port")) {
            if (!c.port[0])
                COPY_FIELD(c.port, attr_value(a, 4));
        } else if (a[0]) {
            /* Expires, Max-Age, Secure, HttpOnly, SameSite and whatever
             * later standards add do not matter for one session. */
            LOG(MOD_COMM, 4, "cookie attribute ignored: %.40s\n", a);
        }
        attr = end ? end + 1 : nullptr;
    }

    for (int i = 0; i < MAX_COOKIE_NUM; i++) {
        struct cookie *slot = &session_cookie_array[i];
        if (!slot->name[0] ||
            (strcmp(slot->name, c.name) == 0 && strcmp(slot->domain, c.domain) == 0 &&
             strcasecmp(slot->path, c.path) == 0)) {
            /* The first free entry is the end of the list, so a matching
             * cookie further on cannot exist. */
            *slot = c;
            return 0;
        }
    }
    LOG(MOD_COMM, 1, "MAX COOKIE NUM is overflow\n");
    return -1;
}

/* Steps shared by both header kinds: blanks at the start and after each
 * ";" are dropped. Any last character is allowed (a value may end in "="
 * of base64, and a cookie may end in ";"). */
static int compact_cookie_value(const char *value, char *out, size_t size)
{
    while (*value == ' ' || *value == '\t')
        value++;
    size_t len = strlen(value);
    if (!len || len >= size) {
        LOG(MOD_COMM, 1, "Set-cookie/Set-cookie2 Format error!\n");
        return -1;
    }
    size_t o = 0;
    bool skip = true;
    for (const char *p = value; *p && o + 1 < size; p++) {
        if (skip && (*p == ' ' || *p == '\t'))
            continue;
        skip = *p == ';';
        out[o++] = *p;
    }
    while (o && (out[o - 1] == ' ' || out[o - 1] == '\t'))
        o--;
    out[o] = '\0';
    return 0;
}

int parse_cookie(const char *value)
{
    char copy[HTTP_LINE_SIZE];
    if (compact_cookie_value(value, copy, sizeof(copy)) != 0)
        return -1;
    return get_set_cookie2(copy);
}

int parse_Set_Cookie2(const char *value)
{
    char copy[HTTP_LINE_SIZE];
    if (compact_cookie_value(value, copy, sizeof(copy)) != 0)
        return -1;
    bool quoted = false;
    char *start = copy;
    for (char *p = copy;; p++) {
        if (*p == '"') {
            unsigned char nx = static_cast<unsigned char>(p[1]);
            if (isalnum(nx))
                quoted = true;
            else if (nx == ',' || nx == ';')
                quoted = false;
        }
        if ((*p == ',' && !quoted) || *p == '\0') {
            bool last = *p == '\0';
            *p = '\0';
            /* Servers put a blank after the comma between cookies. */
            while (*start == ' ' || *start == '\t')
                start++;
            if (get_set_cookie2(start) != 0)
                return -1;
            if (last)
                return 0;
            start = p + 1;
        }
    }
}

/* ---- challenges ------------------------------------------------------- */

/* The WWW-Authenticate value after the colon; result 1 or 9. */
int parse_challenge(const char *value, const char *uri)
{
    memset(&digest_auth, 0, sizeof(digest_auth));
    std::string scheme;
    const char *params = nullptr;
    if (!auth_scheme(value, &scheme, &params))
        return HTTP_PARSE_ERROR;
    if (strcasecmp(scheme.c_str(), "Basic") == 0) {
        /* Basic shows the password to anyone on the path: over plain HTTP
         * only Digest is answered (TR-069 3.4.4). Nor does a redirect that
         * came in a plain-HTTP answer get it, though its target be https:
         * whoever could write that answer chose the host. The request then
         * goes once more without credentials, and a second refusal ends
         * the session with a retry. */
        if (conn_mode_flag != 1 || configured_mode_flag != 1) {
            LOG(MOD_COMM, 1,
                conn_mode_flag != 1 ? "Basic challenge over plain HTTP: no credentials sent\n"
                                    : "Basic challenge after a redirect from plain HTTP: no "
                                      "credentials sent\n");
            forget_challenge();
            return HTTP_AUTH;
        }
        auth_status = 1;
        COPY_FIELD(challenge_host, http_host);
        return HTTP_AUTH;
    }
    if (strcasecmp(scheme.c_str(), "Digest") != 0)
        return HTTP_PARSE_ERROR;
    auth_status = 2;
    digest_challenge c;
    digest_challenge_result r = digest_challenge_parse(params, &c);
    challenge_stale = c.stale;
    /* Only what get_digest_auth_info computes is answered: MD5 (also when
     * unnamed) and MD5-sess, qop auth or auth-int. Any other answer could
     * never be right. */
    if (r != DIGEST_CHALLENGE_OK) {
        if (r == DIGEST_CHALLENGE_UNSUPPORTED)
            LOG(MOD_COMM, 1, "Digest algorithm %.39s or qop is not supported\n",
                c.algorithm.c_str());
        else
            LOG(MOD_COMM, 1, "Digest challenge unreadable\n");
        forget_challenge();
        return HTTP_PARSE_ERROR;
    }
    COPY_FIELD(digest_auth.realm, c.realm.c_str());
    COPY_FIELD(digest_auth.nonce, c.nonce.c_str());
    COPY_FIELD(digest_auth.opaque, c.opaque.c_str());
    COPY_FIELD(digest_auth.algorithm, c.algorithm.c_str());
    COPY_FIELD(digest_auth.qop, c.qop.c_str());
    COPY_FIELD(challenge_host, http_host);
    HASHHEX cnonce;
    gen_cnonce(cnonce);
    COPY_FIELD(digest_auth.cnonce, cnonce);
    COPY_FIELD(digest_auth.nc, "00000001");
    COPY_FIELD(digest_auth.method, "POST");
    COPY_FIELD(digest_auth.uri, uri ? uri : "");
    return HTTP_AUTH;
}

/* ---- responses -------------------------------------------------------- */

/* A header section is never longer than this; past it without an end the
 * response is unreadable rather than incomplete. */
#define HTTP_HEAD_MAX 65536

/* What the header lines of one response say. */
struct response_head {
    int status;
    bool http10;
    bool has_type, xml_type;
    long content_length; /* -1 when absent */
    bool chunked;
    /* A framing header that cannot be trusted: a length that is not a
     * plain number or disagrees with another one, a transfer coding other
     * than chunked. Such a response is unreadable. */
    bool bad_framing;
    bool conn_close, keep_alive;
    char challenge[HTTP_LINE_SIZE]; /* WWW-Authenticate value, Digest preferred */
};

static bool no_body_status(int status)
{
    return status == 204 || status == 304 || status / 100 == 1;
}

/* Where the header section ends (the body's first byte), or nullptr. */
static const char *head_end(const char *text)
{
    const char *crlf = strstr(text, "\r\n\r\n");
    const char *lflf = strstr(text, "\n\n");
    if (crlf && (!lflf || crlf + 2 <= lflf))
        return crlf + 4;
    return lflf ? lflf + 2 : nullptr;
}

/* The header value after the name's colon, without surrounding blanks,
 * into out. */
static void header_value(const char *after_colon, char *out, size_t size)
{
    while (*after_colon == ' ' || *after_colon == '\t')
        after_colon++;
    size_t len = strlen(after_colon);
    while (len && (after_colon[len - 1] == ' ' || after_colon[len - 1] == '\t'))
        len--;
    copy_span(out, size, after_colon, len);
}

/* Content-Length: decimal digits only (RFC 7230 3.3.2); a list of equal
 * values counts as one. -1 for anything else. */
static long read_content_length(const char *value)
{
    long result = -1;
    const char *p = value;
    for (;;) {
        while (*p == ' ' || *p == '\t')
            p++;
        if (!isdigit(static_cast<unsigned char>(*p)))
            return -1;
        long v = 0;
        while (isdigit(static_cast<unsigned char>(*p))) {
            if (v > (HTTP_LENGTH_MAX - 9) / 10)
                return -1;
            v = v * 10 + (*p++ - '0');
        }
        while (*p == ' ' || *p == '\t')
            p++;
        if (result >= 0 && v != result)
            return -1;
        result = v;
        if (*p == '\0')
            return result;
        if (*p++ != ',')
            return -1;
    }
}

/* The media type of a Content-Type value (before any parameter), compared
 * without regard to case as RFC 7231 3.1.1.1 says. */
static bool is_text_media_type(const char *value)
{
    char type[HTTP_LINE_SIZE];
    const char *semi = strchr(value, ';');
    size_t len = semi ? static_cast<size_t>(semi - value) : strlen(value);
    copy_span(type, sizeof(type), value, len);
    size_t n = strlen(type);
    while (n && (type[n - 1] == ' ' || type[n - 1] == '\t'))
        type[--n] = '\0';
    return strcasecmp(type, "text/xml") == 0 || strcasecmp(type, "text/html") == 0 ||
           strcasecmp(type, "text/plain") == 0;
}

/* The Location value after the colon, up to its line end, into
 * http_location; left empty when it does not fit. */
static void read_location(const char *after_colon)
{
    while (*after_colon == ' ' || *after_colon == '\t')
        after_colon++;
    size_t len = strcspn(after_colon, "\r\n");
    while (len && (after_colon[len - 1] == ' ' || after_colon[len - 1] == '\t'))
        len--;
    if (len >= sizeof(http_location)) {
        LOG(MOD_COMM, 2, "Location longer than the agent follows\n");
        http_location[0] = '\0';
        return;
    }
    memcpy(http_location, after_colon, len);
    http_location[len] = '\0';
}

/* One header line. A cookie the agent cannot take is logged and skipped:
 * an ACS's odd cookie must not cost the session. */
static void read_header_line(const char *line, response_head *h)
{
    char value[HTTP_LINE_SIZE];
    if (starts_with_nocase(line, "Content-Type:")) {
        header_value(line + 13, value, sizeof(value));
        h->has_type = true;
        h->xml_type = is_text_media_type(value);
    } else if (starts_with_nocase(line, "Content-Length:")) {
        header_value(line + 15, value, sizeof(value));
        long n = read_content_length(value);
        if (n < 0 || (h->content_length >= 0 && n != h->content_length)) {
            LOG(MOD_COMM, 2, "Content-Length unreadable or in conflict\n");
            h->bad_framing = true;
        } else {
            h->content_length = n;
        }
    } else if (starts_with_nocase(line, "Transfer-Encoding:")) {
        /* The agent decodes chunked and nothing else; a body in a coding
         * it cannot undo would be read as something it is not. */
        header_value(line + 18, value, sizeof(value));
        if (strcasecmp(value, "chunked") == 0 && !h->chunked) {
            h->chunked = true;
        } else {
            LOG(MOD_COMM, 2, "Transfer-Encoding refused\n");
            h->bad_framing = true;
        }
    } else if (starts_with_nocase(line, "Connection:")) {
        for (const char *q = line + 11; *q; q++) {
            if (strncasecmp(q, "close", 5) == 0)
                h->conn_close = true;
            if (strncasecmp(q, "keep-alive", 10) == 0)
                h->keep_alive = true;
        }
    } else if (starts_with_nocase(line, "Set-Cookie2:")) {
        have_cookie_flag = 1;
        set_cookie = 0;
        if (parse_Set_Cookie2(line + 12) != 0)
            LOG(MOD_COMM, 2, "Set-Cookie2 skipped\n");
    } else if (starts_with_nocase(line, "Set-Cookie:")) {
        have_cookie_flag = 1;
        if (parse_cookie(line + 11) != 0)
            LOG(MOD_COMM, 2, "Set-Cookie skipped\n");
        set_cookie = 1;
    } else if (starts_with_nocase(line, "WWW-Authenticate:")) {
        const char *v = line + 17;
        while (*v == ' ' || *v == '\t')
            v++;
        /* A server offering both schemes gets the Digest answer. */
        if (!h->challenge[0] || starts_with_nocase(v, "Digest"))
            COPY_FIELD(h->challenge, line + 17);
    }
}

/* A chunk size: hexadecimal digits at the very start, nothing in front
 * (no blank, sign or "0x"). The count of digits read, or 0 when there
 * are none or the size exceeds HTTP_CHUNK_MAX. */
static size_t read_chunk_size(const char *p, unsigned long *size)
{
    unsigned long v = 0;
    size_t n = 0;
    for (;; n++) {
        char c = p[n];
        int d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else
            break;
        v = v * 16 + static_cast<unsigned long>(d);
        if (v > HTTP_CHUNK_MAX)
            return 0;
    }
    *size = v;
    return n;
}

/* Chunked body at body: 1 complete (decoded length in *len), 0 not all
 * there yet, -1 malformed. Chunk extensions and trailers are skipped. */
static int chunked_state(const char *body, size_t *len)
{
    size_t total = 0;
    const char *p = body;
    for (;;) {
        const char *lf = strchr(p, '\n');
        if (!lf)
            return 0;
        unsigned long size = 0;
        size_t digits = read_chunk_size(p, &size);
        if (digits == 0)
            return -1;
        const char *end = p + digits;
        if (*end != ';' && *end != '\r' && *end != '\n' && *end != ' ' && *end != '\t')
            return -1;
        p = lf + 1;
        if (size == 0) {
            /* Trailer lines up to the empty line. */
            for (;;) {
                const char *t = strchr(p, '\n');
                if (!t)
                    return 0;
                bool empty = t == p || (t == p + 1 && *p == '\r');
                p = t + 1;
                if (empty) {
                    *len = total;
                    return 1;
                }
            }
        }
        size_t have = strnlen(p, size + 2);
        if (have < size + 1)
            return 0;
        p += size;
        total += size;
        if (*p == '\r') {
            if (!p[1])
                return 0;
            p++;
        }
        if (*p != '\n')
            return -1;
        p++;
    }
}

int http_dechunk(char *text)
{
    char *body = const_cast<char *>(head_end(text));
    size_t len = 0;
    if (!body || chunked_state(body, &len) != 1)
        return -1;
    char *out = body;
    const char *p = body;
    for (;;) {
        unsigned long size = 0;
        read_chunk_size(p, &size);
        p = strchr(p, '\n') + 1;
        if (size == 0)
            break;
        memmove(out, p, size);
        out += size;
        p += size;
        p += *p == '\r' ? 2 : 1;
    }
    *out = '\0';
    return static_cast<int>(out - body);
}

int parse_http_header(const char *text, const char *uri)
{
    return parse_http_response(text, uri, 0);
}

/* Past the complete interim (1xx) answers at the start of text: a server
 * may send "100 Continue" and the like before its final answer, and a
 * client skips them (RFC 7231 6.2). */
static const char *past_interim(const char *text)
{
    for (;;) {
        const char *sp = strncmp(text, "HTTP/", 5) == 0 ? strchr(text, ' ') : nullptr;
        if (!sp || sp[1] != '1' || !isdigit((unsigned char)sp[2]) ||
            !isdigit((unsigned char)sp[3]) || (sp[4] != ' ' && sp[4] != '\r' && sp[4] != '\n'))
            return text;
        const char *end = head_end(text);
        if (!end)
            return text;
        LOG(MOD_COMM, 4, "interim answer skipped\n");
        text = end;
    }
}

size_t drop_interim_responses(char *text)
{
    if (!text)
        return 0;
    const char *rest = past_interim(text);
    size_t dropped = static_cast<size_t>(rest - text);
    if (dropped)
        memmove(text, rest, strlen(rest) + 1);
    return dropped;
}

int parse_http_response(const char *text, const char *uri, int at_close)
{
    http_conn_close = 0;
    http_body_chunked = 0;
    challenge_stale = 0;
    http_location[0] = '\0';
    if (!text)
        return HTTP_PARSE_ERROR;
    /* Only the final answer counts; until it comes there is nothing yet. */
    const char *final_answer = past_interim(text);
    if (final_answer != text && !final_answer[0])
        return at_close ? HTTP_PARSE_ERROR : HTTP_INCOMPLETE;
    text = final_answer;
    /* Bytes arrive as the network delivers them: a response whose status
     * line or headers are not all there yet waits for more, until the
     * connection ends. */
    const char *second = next_line(text);
    if (!second) {
        if (!at_close && text[0] && strlen(text) < HTTP_LINE_SIZE)
            return HTTP_INCOMPLETE;
        LOG(MOD_COMM, 2, "no line feed in the response\n");
        return HTTP_PARSE_ERROR;
    }
    char line[HTTP_LINE_SIZE];
    get_line(line, sizeof(line), text);
    /* Bytes that are no HTTP response are refused at once rather than
     * waited on as a body running to the close. */
    /* HTTP-version SP status-code SP [reason-phrase] (RFC 9112 4): the
     * reason may be empty, the blank before it may not be missing. */
    int status = strlen(line) > 12 ? http_status_code(line, strlen(line)) : -1;
    if (status < 0)
        return HTTP_PARSE_ERROR;
    char version[10];
    copy_span(version, sizeof(version), line, strcspn(line, " "));
    const char *body = head_end(text);
    if (!body) {
        if (!at_close && strlen(text) < HTTP_HEAD_MAX)
            return HTTP_INCOMPLETE;
        return HTTP_PARSE_ERROR;
    }
    static response_head h;
    memset(&h, 0, sizeof(h));
    h.status = status;
    h.http10 = strcmp(version, "HTTP/1.0") == 0;
    h.content_length = -1;
    LOG(MOD_COMM, 4, "HTTP status %d\n", h.status);
    for (const char *p = second; p && p < body; p = next_line(p)) {
        if (get_line(line, sizeof(line), p) == 0)
            break;
        read_header_line(line, &h);
        /* A Location is read whole, past the length other lines are
         * examined to: a cut one would lead somewhere else. */
        if (starts_with_nocase(line, "Location:"))
            read_location(p + 9);
    }
    /* The ACS ends the connection after this response: the next request
     * of the session goes on a new one. */
    http_conn_close = h.conn_close || (h.http10 && !h.keep_alive);
    http_body_chunked = h.chunked && !no_body_status(h.status);
    if (h.bad_framing)
        return HTTP_PARSE_ERROR;

    /* Framing (RFC 7230 3.3.3): chunked, else Content-Length, else the
     * body runs to the end of the connection. */
    size_t body_len = 0;
    bool no_body = no_body_status(h.status);
    if (!no_body) {
        if (h.chunked) {
            int st = chunked_state(body, &body_len);
            if (st < 0)
                return HTTP_PARSE_ERROR;
            if (st == 0)
                return at_close ? HTTP_PARSE_ERROR : HTTP_INCOMPLETE;
        } else if (h.content_length >= 0) {
            body_len = static_cast<size_t>(h.content_length);
            if (strnlen(body, body_len) < body_len)
                return at_close ? HTTP_PARSE_ERROR : HTTP_INCOMPLETE;
        } else {
            if (!at_close)
                return HTTP_INCOMPLETE;
            body_len = strlen(body);
        }
    }

    switch (h.status) {
    case 200:
        if (body_len == 0)
            return HTTP_NO_CONTENT;
        if (h.has_type && !h.xml_type)
            return HTTP_BAD_TYPE;
        return HTTP_OK;
    case 204:
        return HTTP_NO_CONTENT;
    case 301:
        return HTTP_PARSE_ERROR;
    case 302:
    case 307:
        /* TR-069 lets an ACS move the session with either; the request goes
         * again, unchanged, to the Location. */
        return http_location[0] ? HTTP_REDIRECT : HTTP_PARSE_ERROR;
    case 401:
        if (!h.challenge[0])
            return HTTP_PARSE_ERROR;
        return parse_challenge(h.challenge, uri);
    case 500:
        /* SOAP 1.1 sends a Fault with status 500: it is a CWMP message. */
        if (body_len && h.xml_type && strstr(body, "Fault"))
            return HTTP_OK;
        return HTTP_OTHER_STATUS;
    default:
        return HTTP_OTHER_STATUS;
    }
}
