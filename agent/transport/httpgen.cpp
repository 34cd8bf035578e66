/*
 * httpgen: request text, written in place into one send buffer. An
 * envelope is never cut: one that cannot be serialised or does not fit is
 * replaced by a CWMP fault envelope (9001 / 9004), so the ACS always gets a
 * well-formed message. Credentials are read fresh from agent.conf for each
 * request and wiped from the stack and the Digest record after use.
 */
#include "httpgen.h"

#include "auth.h"
#include "httparser.h"
#include "qbuf.h"
#include "runtime/agent_conf.h"
#include "runtime/global_res.h"
#include "runtime/logger.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <strings.h>

static const char LOG_UNIT[] = "httpgen";

unsigned short nonce_count;

static soap_writer writer;

void set_soap_writer(const soap_writer &w)
{
    writer = w;
}

/* printf at buf + *pos within size; false when it does not fit. */
__attribute__((format(printf, 4, 5))) static bool append(char *buf, size_t size, size_t *pos,
                                                         const char *fmt, ...)
{
    if (*pos >= size)
        return false;
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf + *pos, size - *pos, fmt, ap);
    va_end(ap);
    if (n < 0 || static_cast<size_t>(n) >= size - *pos) {
        buf[*pos] = '\0';
        return false;
    }
    *pos += static_cast<size_t>(n);
    return true;
}

int gen_http_pkg(char *buf, size_t size, const char *path, const char *host)
{
    size_t pos = 0;
    bool ok = append(buf, size, &pos, "%s %s %s\r\n", "POST", path, "HTTP/1.1") &&
              append(buf, size, &pos, "Host:%s\r\n", host) &&
              append(buf, size, &pos, "User-Agent:%s\r\n", "TR069_AGENT/1.0") &&
              append(buf, size, &pos, "Content-Length:%s\r\n", CNT_LEN_PLACEHOLDER) &&
              append(buf, size, &pos, "Connection:%s\r\n", "keep-alive") &&
              append(buf, size, &pos, "Content-Type:%s\r\n", "text/xml; charset=utf-8") &&
              append(buf, size, &pos, "SOAPAction:\r\n");
    return ok ? static_cast<int>(pos) : -1;
}

int gen_cookie_info(char *buf, size_t size)
{
    size_t pos = 0;
    if (size)
        buf[0] = '\0';
    if (have_cookie_flag != 1)
        return 0;
    bool ok = true;
    if (set_cookie == 1) {
        /* Cookies of "Set-Cookie" go back in RFC 6265's form, "name=value"
         * pairs joined by "; ", the form every server and proxy reads. */
        if (!session_cookie_array[0].name[0])
            return 0;
        ok = append(buf, size, &pos, "Cookie: ");
        for (int i = 0; ok && i < MAX_COOKIE_NUM && session_cookie_array[i].name[0]; i++) {
            const struct cookie *c = &session_cookie_array[i];
            ok = append(buf, size, &pos, "%s%.*s=%.*s", i ? "; " : "", int(sizeof(c->name)),
                        c->name, int(sizeof(c->value)), c->value);
        }
    } else {
        ok = append(buf, size, &pos, "Cookie: $Version=\"%u\"",
                    static_cast<unsigned>(static_cast<unsigned short>(cookie_version)));
        for (int i = 0; ok && i < MAX_COOKIE_NUM && session_cookie_array[i].name[0]; i++) {
            const struct cookie *c = &session_cookie_array[i];
            ok = append(buf, size, &pos, ";%.*s=%.*s", int(sizeof(c->name)), c->name,
                        int(sizeof(c->value)), c->value);
            if (ok && c->path[0])
                ok = append(buf, size, &pos, ";$Path=%.*s", int(sizeof(c->path)), c->path);
            if (ok && c->domain[0])
                ok = append(buf, size, &pos, ";$Domain=%.*s", int(sizeof(c->domain)), c->domain);
            if (ok && c->port[0])
                ok = append(buf, size, &pos, ";$Port=%.*s", int(sizeof(c->port)), c->port);
        }
        LOG(MOD_COMM, 4, "Send Set-Cookie2!\n");
    }
    ok = ok && append(buf, size, &pos, "\r\n");
    return ok ? static_cast<int>(pos) : -1;
}

/* The Authorization line with its line end at buf; length, 0 when the ACS
 * never challenged, or -1. */
static int gen_auth_info(char *buf, size_t size)
{
    if (auth_status == 0)
        return 0;
    /* Credentials go only to the host that asked for them, and Basic only
     * over https. */
    if (!auth_may_answer())
        return 0;
    agent_conf conf;
    if (get_agent_conf(&conf) != 0) {
        LOG(MOD_COMM, 1, "read agent.conf failed\n");
        return -1;
    }
    char line[AUTH_LINE_SIZE];
    int rc;
    if (auth_status == 1) {
        rc = get_basic_auth_info(line, sizeof(line), conf.username, conf.password);
    } else {
        /* The algorithm named in the answer is the one computed: MD5, or
         * MD5-sess when the challenge asked for it (the parser refuses any
         * other). */
        if (strcasecmp(digest_auth.algorithm, "MD5-sess") != 0)
            COPY_FIELD(digest_auth.algorithm, "MD5");
        COPY_FIELD(digest_auth.username, conf.username);
        COPY_FIELD(digest_auth.password, conf.password);
        nonce_count++;
        snprintf(digest_auth.nc, sizeof(digest_auth.nc), "%08x",
                 static_cast<unsigned>(nonce_count & 0xffff));
        rc = get_digest_auth_info(&digest_auth, line, sizeof(line));
        memset(digest_auth.password, 0, sizeof(digest_auth.password));
    }
    memset(conf.password, 0, sizeof(conf.password));
    memset(conf.conn_password, 0, sizeof(conf.conn_password));
    size_t pos = 0;
    bool ok = rc == 0 && append(buf, size, &pos, "%s\r\n", line);
    memset(line, 0, sizeof(line));
    if (!ok) {
        LOG(MOD_COMM, 1, "build Authorization line failed\n");
        return -1;
    }
    return static_cast<int>(pos);
}

/* qop auth-int hashes the body into the answer (RFC 7616 3.4.3), and the
 * body is written after the header: once it stands behind the header, the
 * Digest line is computed again over it. Only the response differs, so
 * the line keeps its length and is rewritten in place. msg holds the whole
 * request; 0, or -1 when the line cannot be made. */
static int answer_over_body(char *msg, size_t len)
{
    if (auth_status != 2 || strcmp(digest_auth.qop, "auth-int") != 0)
        return 0;
    char *end = static_cast<char *>(memmem(msg, len, "\r\n\r\n", 4));
    if (!end)
        return 0;
    static const char name[] = "Authorization: Digest ";
    char *line =
        static_cast<char *>(memmem(msg, static_cast<size_t>(end - msg), name, sizeof(name) - 1));
    if (!line)
        return 0;
    char *eol = strstr(line, "\r\n");
    const char *body = end + 4;
    HASHHEX entity;
    digest_entity_hash(body, len - static_cast<size_t>(body - msg), entity);
    agent_conf conf;
    if (get_agent_conf(&conf) != 0)
        return -1;
    digest_auth_rec rec;
    memcpy(&rec, &digest_auth, sizeof(rec));
    COPY_FIELD(rec.password, conf.password);
    memset(conf.password, 0, sizeof(conf.password));
    memset(conf.conn_password, 0, sizeof(conf.conn_password));
    char fresh[AUTH_LINE_SIZE];
    int rc = digest_answer_line(&rec, rec.uri, entity, fresh, sizeof(fresh));
    memset(&rec, 0, sizeof(rec));
    size_t old_len = static_cast<size_t>(eol - line);
    if (rc == 0 && strlen(fresh) == old_len)
        memcpy(line, fresh, old_len);
    else
        rc = -1;
    memset(fresh, 0, sizeof(fresh));
    if (rc != 0)
        LOG(MOD_COMM, 1, "Digest answer over the body failed\n");
    return rc;
}

static void delete_tree(mxml_node_t *tree)
{
    if (writer.released)
        writer.released(tree);
    mxmlDelete(tree);
}

int xml_to_buf(mxml_node_t *tree, char *buf, size_t size)
{
    if (size)
        buf[0] = '\0';
    if (!tree ||
        !mxmlFindElement(tree, tree, "SOAP-ENV:Envelope", nullptr, nullptr, MXML_DESCEND)) {
        if (tree)
            delete_tree(tree);
        return 0;
    }
    int len = writer.serialise ? writer.serialise(tree, buf, size) : -1;
    if (len >= 0 && static_cast<size_t>(len) < size) {
        delete_tree(tree);
        return len;
    }
    int code = len < 0 ? 9001 : 9004;
    LOG(MOD_COMM, 1, "envelope needs %d bytes, %zu free; sending fault %d\n", len, size, code);
    delete_tree(tree);
    mxml_node_t *fault = writer.fault_envelope ? writer.fault_envelope(code) : nullptr;
    if (!fault)
        return -1;
    len = writer.serialise(fault, buf, size);
    mxmlDelete(fault);
    if (len < 0 || static_cast<size_t>(len) >= size) {
        if (size)
            buf[0] = '\0';
        return -1;
    }
    return len;
}

int revise_http_cnt_len(char *text, int body_len)
{
    /* The placeholder stands on the Content-Length line; starting there
     * keeps blanks in an odd request path from being taken for it. */
    char *from = strstr(text, "Content-Length:");
    char *p = from ? strstr(from, CNT_LEN_PLACEHOLDER) : nullptr;
    if (!p) {
        LOG(MOD_COMM, 1,
            "revise_http_cnt_len: Can't find the             place of content-length\n");
        return -1;
    }
    char digits[16];
    int n = snprintf(digits, sizeof(digits), "%d", body_len);
    if (n < 0 || n > 7)
        return -1;
    memcpy(p, digits, static_cast<size_t>(n));
    char *rest = p + strlen(CNT_LEN_PLACEHOLDER);
    memmove(p + n, rest, strlen(rest) + 1);
    return 0;
}

/* The request line and header lines of a SOAP request, with its empty
 * line: their length, or -1 (logged; the tree deleted) when they do not fit. */
static int soap_head(mxml_node_t *tree, char *buf, size_t size, const char *path, const char *host)
{
    size_t pos = 0;
    int n = gen_http_pkg(buf, size, path, host);
    if (n < 0)
        goto fail;
    pos = static_cast<size_t>(n);
    n = gen_cookie_info(buf + pos, size - pos);
    if (n < 0)
        goto fail;
    pos += static_cast<size_t>(n);
    n = gen_auth_info(buf + pos, size - pos);
    if (n < 0)
        goto fail;
    pos += static_cast<size_t>(n);
    if (!append(buf, size, &pos, "\r\n"))
        goto fail;
    return static_cast<int>(pos);

fail:
    LOG(MOD_COMM, 1, "HTTP header can't be built in the send buffer\n");
    if (tree)
        delete_tree(tree);
    return -1;
}

int save_to_sendbuf(mxml_node_t *tree, char *buf, size_t size, const char *path, const char *host)
{
    int head = soap_head(tree, buf, size, path, host);
    if (head < 0)
        return -1;
    size_t pos = static_cast<size_t>(head);
    int n = xml_to_buf(tree, buf + pos, size - pos);
    if (n < 0 || revise_http_cnt_len(buf, n) != 0)
        return -1;
    /* The digits are at most as long as the placeholder. */
    size_t len = strlen(buf);
    return answer_over_body(buf, len) == 0 ? static_cast<int>(len) : -1;
}

int save_to_qbuf(mxml_node_t *tree, qbuf *b, size_t max_message, const char *path, const char *host)
{
    char *buf = qbuf_room(b, 0);
    const size_t size = QBUF_DATA_SIZE;
    int head = soap_head(tree, buf, size, path, host);
    if (head < 0)
        return -1;
    size_t pos = static_cast<size_t>(head);
    if (tree && mxmlFindElement(tree, tree, "SOAP-ENV:Envelope", nullptr, nullptr, MXML_DESCEND)) {
        /* Serialising tells the envelope's length whether or not it fits;
         * only a message larger than the buffer is written a second time,
         * into a block of exactly its size. */
        int len = writer.serialise ? writer.serialise(tree, buf + pos, size - pos) : -1;
        if (len >= 0 && static_cast<size_t>(len) < size - pos) {
            delete_tree(tree);
            if (revise_http_cnt_len(buf, len) != 0)
                return -1;
            size_t whole = strlen(buf);
            return answer_over_body(buf, whole) == 0 ? static_cast<int>(whole) : -1;
        }
        size_t need = pos + static_cast<size_t>(len) + 1;
        if (len >= 0 && need <= max_message) {
            char *big = qbuf_room(b, need);
            if (big) {
                /* The length goes into the header before the body is
                 * written behind it, so the megabytes are neither moved
                 * nor measured again; the header only gets shorter. */
                memcpy(big, buf, pos);
                big[pos] = '\0';
                if (revise_http_cnt_len(big, len) != 0) {
                    delete_tree(tree);
                    qbuf_room(b, 0);
                    return -1;
                }
                size_t head_len = strlen(big);
                int again = writer.serialise(tree, big + head_len, need - head_len);
                if (again == len) {
                    delete_tree(tree);
                    size_t whole = head_len + static_cast<size_t>(len);
                    return answer_over_body(big, whole) == 0 ? static_cast<int>(whole) : -1;
                }
                qbuf_room(b, 0);
            }
        }
        if (len >= 0)
            LOG(MOD_COMM, 1, "message of %zu bytes beyond the %zu the agent sends\n", need,
                max_message);
        buf = qbuf_room(b, 0);
    }
    /* No envelope, or one that cannot be sent: xml_to_buf writes the fault
     * that stands for it. */
    int n = xml_to_buf(tree, buf + pos, size - pos);
    if (n < 0 || revise_http_cnt_len(buf, n) != 0)
        return -1;
    size_t whole = strlen(buf);
    return answer_over_body(buf, whole) == 0 ? static_cast<int>(whole) : -1;
}

int gen_empty_post(char *buf, size_t size, const char *path, const char *host)
{
    size_t pos = 0;
    bool ok = append(buf, size, &pos, "%s %s %s\r\n", "POST", path, "HTTP/1.1") &&
              append(buf, size, &pos, "Host:%s\r\n", host) &&
              append(buf, size, &pos, "User-Agent:%s\r\n", "TR069_AGENT/1.0") &&
              append(buf, size, &pos, "Content-Length:0\r\n") &&
              append(buf, size, &pos, "Connection:%s\r\n", "keep-alive") &&
              append(buf, size, &pos, "Content-Type: text/plain; charset=utf-8\r\n") &&
              append(buf, size, &pos, "\r\n");
    return ok ? static_cast<int>(pos) : -1;
}

/* True for a header line that resend_with_auth writes anew. */
static bool rewritten_line(const char *line)
{
    static const char *const names[] = {"Authorization:", "Cookie:", "Cookie2:"};
    for (const char *n : names)
        if (strncasecmp(line, n, strlen(n)) == 0)
            return true;
    return false;
}

int resend_with_auth(const char *request, char *buf, size_t size)
{
    return resend_to(request, nullptr, nullptr, buf, size);
}

int resend_to(const char *request, const char *path, const char *host, char *buf, size_t size)
{
    const char *end = strstr(request, "\r\n\r\n");
    if (!end || size == 0)
        return -1;
    size_t pos = 0;
    buf[0] = '\0';
    for (const char *p = request; p < end + 2;) {
        const char *eol = strstr(p, "\r\n");
        size_t len = static_cast<size_t>(eol - p) + 2;
        if (p == request && path) {
            /* The request line: same method and version, the new target. */
            const char *sp = static_cast<const char *>(memchr(p, ' ', len));
            const char *version = sp ? strstr(sp + 1, " ") : nullptr;
            if (!sp || !version || version > eol)
                return -1;
            if (!append(buf, size, &pos, "%.*s %s%.*s\r\n", static_cast<int>(sp - p), p, path,
                        static_cast<int>(eol - version), version))
                return -1;
        } else if (host && strncasecmp(p, "Host:", 5) == 0) {
            if (!append(buf, size, &pos, "Host:%s\r\n", host))
                return -1;
        } else if (!rewritten_line(p)) {
            if (pos + len >= size)
                return -1;
            memcpy(buf + pos, p, len);
            pos += len;
            buf[pos] = '\0';
        }
        p += len;
    }
    int n = gen_cookie_info(buf + pos, size - pos);
    if (n < 0)
        return -1;
    pos += static_cast<size_t>(n);
    n = gen_auth_info(buf + pos, size - pos);
    if (n < 0)
        return -1;
    pos += static_cast<size_t>(n);
    const char *body = end + 2; /* the blank line and the body */
    if (!append(buf, size, &pos, "%s", body))
        return -1;
    return answer_over_body(buf, pos) == 0 ? static_cast<int>(pos) : -1;
}
