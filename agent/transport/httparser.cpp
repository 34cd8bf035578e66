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
#include "runtime/global_res.h"
#include "runtime/logger.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

static const char LOG_UNIT[] = "httparser";

struct cookie session_cookie_array[MAX_COOKIE_NUM];
short have_cookie_flag;
short set_cookie;
short cookie_version;
int auth_status;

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
static const char *const ignored_attrs[] = {"Discard", "Comment", "CommentURL", "Max-Age",
                                            "Secure",  "expires", "HttpOnly",   "SameSite"};

/* Text after "Name=" in an attribute, or the empty text without "=". */
static const char *attr_value(const char *attr, size_t name_len)
{
    return attr[name_len] == '=' ? attr + name_len + 1 : attr + name_len;
}

int get_set_cookie2(const char *text)
{
    const char *eq = strchr(text, '=');
    if (!eq)
        return -1;
    const char *semi = strchr(eq + 1, ';');
    if (!semi)
        return -1;
    struct cookie c;
    memset(&c, 0, sizeof(c));
    size_t name_len = static_cast<size_t>(eq - text);
    for (const char *r : reserved_names) {
        if (starts_with_nocase(text, r)) {
            LOG(MOD_COMM, 1, "doesn't have cookie name!\n");
            return -1;
        }
    }
    /* An empty name would read as the end of the cookie list. */
    if (name_len == 0) {
        LOG(MOD_COMM, 1, "doesn't have cookie name!\n");
        return -1;
    }
    copy_span(c.name, sizeof(c.name), text, name_len);
    copy_span(c.value, sizeof(c.value), eq + 1, static_cast<size_t>(semi - eq - 1));

    const char *attr = semi + 1;
    for (;;) {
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
        } else {
            bool known = false;
            for (const char *ig : ignored_attrs)
                known = known || starts_with_nocase(a, ig);
            if (!known) {
                LOG(MOD_COMM, 1, "Set-cookie/Set-cookie2 format error!\n");
                return -1;
            }
        }
        if (!end)
            break;
        attr = end + 1;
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

/* Steps shared by both header kinds: the value must end in a plausible
 * character; blanks at the start and after each ";" are dropped. */
static int compact_cookie_value(const char *value, char *out, size_t size)
{
    size_t len = strlen(value);
    unsigned char last = len ? static_cast<unsigned char>(value[len - 1]) : 0;
    if (!len || !(isalnum(last) || last == '"' || last == '/')) {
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

static char *field_of(digest_auth_rec *d, const char *part, size_t *width)
{
    struct {
        const char *name;
        char *field;
        size_t width;
    } const fields[] = {
        {"realm", d->realm, sizeof(d->realm)},    {"qop", d->qop, sizeof(d->qop)},
        {"nonce", d->nonce, sizeof(d->nonce)},    {"algorithm", d->algorithm, sizeof(d->algorithm)},
        {"opaque", d->opaque, sizeof(d->opaque)},
    };
    for (const auto &f : fields) {
        size_t n = strlen(f.name);
        if (strncmp(part, f.name, n) == 0 && part[n] == '=' && part[n + 1] == '"') {
            *width = f.width;
            return f.field;
        }
    }
    return nullptr;
}

/* One "name="value"" part of a Digest challenge. */
static void digest_part(digest_auth_rec *d, const char *part, size_t len)
{
    size_t width = 0;
    char *field = field_of(d, part, &width);
    if (!field)
        return;
    const char *open = strchr(part, '"');
    size_t from = static_cast<size_t>(open + 1 - part);
    /* Up to, not including, the part's last character: the closing quote. */
    size_t vlen = len > from ? len - from - 1 : 0;
    if (field != d->qop) {
        copy_span(field, width, open + 1, vlen);
        return;
    }
    /* Some servers offer a list ("auth,auth-int"); answer with "auth" when
     * it is offered, else with the first choice. */
    char list[HTTP_LINE_SIZE];
    copy_span(list, sizeof(list), open + 1, vlen);
    char *save = nullptr;
    const char *choice = nullptr;
    for (char *tok = strtok_r(list, ", \t", &save); tok; tok = strtok_r(nullptr, ", \t", &save)) {
        if (!choice || strcmp(tok, "auth") == 0)
            choice = tok;
        if (strcmp(tok, "auth") == 0)
            break;
    }
    copy_field(d->qop, sizeof(d->qop), choice ? choice : "");
}

/* The WWW-Authenticate value after the colon; result 1 or 9. The value is
 * split at commas outside quoted text so that a quoted list stays whole. */
int parse_challenge(const char *value, const char *uri)
{
    memset(&digest_auth, 0, sizeof(digest_auth));
    while (*value == ' ' || *value == '\t')
        value++;
    if (starts_with_nocase(value, "Basic") &&
        (value[5] == '\0' || value[5] == ' ' || value[5] == '\t')) {
        auth_status = 1;
        return HTTP_AUTH;
    }
    if (!starts_with_nocase(value, "Digest") ||
        !(value[6] == '\0' || value[6] == ' ' || value[6] == '\t'))
        return HTTP_PARSE_ERROR;
    auth_status = 2;
    const char *p = value + 6;
    while (*p) {
        while (*p == ' ' || *p == '\t' || *p == ',')
            p++;
        const char *start = p;
        bool quoted = false;
        while (*p && (quoted || *p != ',')) {
            if (*p == '"')
                quoted = !quoted;
            p++;
        }
        size_t len = static_cast<size_t>(p - start);
        while (len && (start[len - 1] == ' ' || start[len - 1] == '\t'))
            len--;
        if (len) {
            char part[HTTP_LINE_SIZE];
            /* The part is read from its copy: as far as the copy goes. */
            if (len > sizeof(part) - 1)
                len = sizeof(part) - 1;
            copy_span(part, sizeof(part), start, len);
            digest_part(&digest_auth, part, len);
        }
    }
    HASHHEX cnonce;
    gen_cnonce(cnonce);
    COPY_FIELD(digest_auth.cnonce, cnonce);
    COPY_FIELD(digest_auth.nc, "00000001");
    COPY_FIELD(digest_auth.method, "POST");
    COPY_FIELD(digest_auth.uri, uri ? uri : "");
    return HTTP_AUTH;
}

/* ---- responses -------------------------------------------------------- */

static int parse_200(const char *p)
{
    char line[HTTP_LINE_SIZE];
    for (; p && *p; p = next_line(p)) {
        int len = get_line(line, sizeof(line), p);
        if (len == 0)
            return HTTP_OK;
        if (starts_with_nocase(line, "Content-Type:")) {
            if (!strstr(line, "text/xml") && !strstr(line, "text/html") &&
                !strstr(line, "text/plain"))
                return HTTP_BAD_TYPE;
        } else if (starts_with_nocase(line, "Content-Length:")) {
            long want = strtol(line + 15, nullptr, 10);
            if (want == 0)
                return HTTP_NO_CONTENT;
            const char *end = strstr(p, "\r\n\r\n");
            if (!end)
                return HTTP_REFUSED;
            if (want > 0 && strlen(end + 4) < static_cast<size_t>(want))
                return HTTP_INCOMPLETE;
        } else if (starts_with_nocase(line, "Set-Cookie2:")) {
            have_cookie_flag = 1;
            set_cookie = 0;
            if (parse_Set_Cookie2(line + 12) != 0)
                return HTTP_REFUSED;
        } else if (starts_with_nocase(line, "Set-Cookie:")) {
            have_cookie_flag = 1;
            if (parse_cookie(line + 11) != 0)
                return HTTP_REFUSED;
            set_cookie = 1;
        }
    }
    return HTTP_PARSE_ERROR;
}

/* The first header line starting with `name`, copied into line; the
 * headers end at the first empty line. */
static bool find_header(const char *p, const char *name, char line[HTTP_LINE_SIZE])
{
    for (; p && *p; p = next_line(p)) {
        if (get_line(line, HTTP_LINE_SIZE, p) == 0)
            return false;
        if (starts_with_nocase(line, name))
            return true;
    }
    return false;
}

int parse_http_header(const char *text, const char *uri)
{
    if (!text)
        return HTTP_PARSE_ERROR;
    const char *second = next_line(text);
    if (!second) {
        LOG(MOD_COMM, 2, "no line feed in the response\n");
        return HTTP_PARSE_ERROR;
    }
    char line[HTTP_LINE_SIZE];
    get_line(line, sizeof(line), text);
    char version[10], code[5], reason[64];
    if (sscanf(line, "%9s %4s %63s", version, code, reason) != 3)
        return HTTP_PARSE_ERROR;
    int status = atoi(code);
    LOG(MOD_COMM, 4, "HTTP status %d\n", status);
    switch (status) {
    case 200:
        return parse_200(second);
    case 204:
        return HTTP_NO_CONTENT;
    case 301:
    case 302:
        return HTTP_PARSE_ERROR;
    case 307:
        return find_header(second, "Location:", line) ? HTTP_REDIRECT : HTTP_PARSE_ERROR;
    case 401:
        if (!find_header(second, "WWW-Authenticate:", line))
            return HTTP_PARSE_ERROR;
        return parse_challenge(line + 17, uri);
    default:
        return HTTP_OTHER_STATUS;
    }
}
