/*
 * http_body: framing of a file server's answer body (RFC 9112 section 6
 * and 7.1): Content-Length, chunked with extensions and trailers, or the
 * end of the connection.
 */
#include "transport/http_body.h"

#include <cstdlib>
#include <cstring>
#include <strings.h>

int http_status_code(const char *head, size_t len)
{
    if (len < 12 || strncmp(head, "HTTP/1.", 7) != 0 || head[8] != ' ')
        return -1;
    int code = 0;
    for (size_t i = 9; i < 12; i++) {
        if (head[i] < '0' || head[i] > '9')
            return -1;
        code = code * 10 + (head[i] - '0');
    }
    if (len > 12 && head[12] != ' ' && head[12] != '\r' && head[12] != '\n')
        return -1;
    return code;
}

bool http_header(const char *head, size_t len, const char *name, std::string *value)
{
    size_t name_len = strlen(name);
    size_t pos = 0;
    /* Skip the status line. */
    while (pos < len && head[pos] != '\n')
        pos++;
    while (pos < len) {
        size_t start = pos + 1;
        size_t end = start;
        while (end < len && head[end] != '\n')
            end++;
        if (end - start > name_len && head[start + name_len] == ':' &&
            strncasecmp(head + start, name, name_len) == 0) {
            size_t v = start + name_len + 1, e = end;
            while (v < e && (head[v] == ' ' || head[v] == '\t'))
                v++;
            while (e > v && (head[e - 1] == '\r' || head[e - 1] == ' ' || head[e - 1] == '\t'))
                e--;
            value->assign(head + v, e - v);
            return true;
        }
        pos = end;
    }
    return false;
}

/* Decimal digits only, no overflow. */
static bool parse_length(const std::string &text, uint64_t *out)
{
    if (text.empty() || text.size() > 19)
        return false;
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    *out = v;
    return true;
}

body_result body_begin(body_reader *r, const char *head, size_t head_len, size_t limit)
{
    body_release(r);
    *r = body_reader{};
    r->limit = limit;
    std::string te, cl;
    if (http_header(head, head_len, "Transfer-Encoding", &te)) {
        /* chunked must be the last coding; no other coding is undone here */
        if (strcasecmp(te.c_str(), "chunked") != 0)
            return BODY_MALFORMED;
        r->framing = body_reader::CHUNKED;
        return BODY_MORE;
    }
    if (http_header(head, head_len, "Content-Length", &cl)) {
        if (!parse_length(cl, &r->content_length))
            return BODY_MALFORMED;
        if (r->content_length > limit)
            return BODY_TOO_LONG;
        r->framing = body_reader::BY_LENGTH;
        r->length_known = true;
        if (r->content_length == 0)
            return BODY_COMPLETE;
        r->data = static_cast<char *>(malloc(static_cast<size_t>(r->content_length)));
        if (!r->data)
            return BODY_NO_MEMORY;
        r->cap = static_cast<size_t>(r->content_length);
        return BODY_MORE;
    }
    r->framing = body_reader::TO_CLOSE;
    return BODY_MORE;
}

/* Appends n bytes, growing the buffer up to the limit. */
static body_result append(body_reader *r, const char *p, size_t n)
{
    if (n == 0)
        return BODY_MORE;
    if (n > r->limit - r->len)
        return BODY_TOO_LONG;
    if (r->len + n > r->cap) {
        size_t want = r->cap ? r->cap : 65536;
        while (want < r->len + n)
            want = want > r->limit / 2 ? r->limit : want * 2;
        if (want > r->limit)
            want = r->limit;
        char *grown = static_cast<char *>(realloc(r->data, want));
        if (!grown)
            return BODY_NO_MEMORY;
        r->data = grown;
        r->cap = want;
    }
    memcpy(r->data + r->len, p, n);
    r->len += n;
    return BODY_MORE;
}

/* A chunk-size line: hex digits, then extensions after ';'. */
static bool chunk_size(const std::string &line, uint64_t *size)
{
    size_t i = 0;
    uint64_t v = 0;
    for (; i < line.size(); i++) {
        char c = line[i];
        int d = c >= '0' && c <= '9'   ? c - '0'
                : c >= 'a' && c <= 'f' ? c - 'a' + 10
                : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                       : -1;
        if (d < 0)
            break;
        if (i >= 15)
            return false;
        v = v * 16 + static_cast<uint64_t>(d);
    }
    if (i == 0)
        return false;
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
        i++;
    if (i < line.size() && line[i] != ';')
        return false;
    *size = v;
    return true;
}

/* Takes a line ending in LF out of the input; true once it is whole. */
static bool take_line(body_reader *r, const char **p, size_t *n)
{
    while (*n > 0) {
        char c = **p;
        (*p)++;
        (*n)--;
        if (c == '\n') {
            if (!r->line.empty() && r->line.back() == '\r')
                r->line.pop_back();
            return true;
        }
        r->line.push_back(c);
        if (r->line.size() > 4096)
            return false;
    }
    return false;
}

static body_result feed_chunked(body_reader *r, const char *p, size_t n)
{
    while (n > 0) {
        switch (r->chunk_state) {
        case body_reader::CH_SIZE:
            if (!take_line(r, &p, &n)) {
                if (r->line.size() > 4096)
                    return BODY_MALFORMED;
                return BODY_MORE;
            }
            if (!chunk_size(r->line, &r->chunk_left))
                return BODY_MALFORMED;
            r->line.clear();
            if (r->chunk_left > r->limit - r->len)
                return BODY_TOO_LONG;
            r->chunk_state = r->chunk_left ? body_reader::CH_DATA : body_reader::CH_TRAILER;
            break;
        case body_reader::CH_DATA: {
            size_t take = n < r->chunk_left ? n : static_cast<size_t>(r->chunk_left);
            body_result a = append(r, p, take);
            if (a != BODY_MORE)
                return a;
            p += take;
            n -= take;
            r->chunk_left -= take;
            if (r->chunk_left == 0)
                r->chunk_state = body_reader::CH_DATA_END;
            break;
        }
        case body_reader::CH_DATA_END:
            if (!take_line(r, &p, &n)) {
                if (!r->line.empty() && r->line != "\r")
                    return BODY_MALFORMED;
                return BODY_MORE;
            }
            if (!r->line.empty())
                return BODY_MALFORMED;
            r->chunk_state = body_reader::CH_SIZE;
            break;
        case body_reader::CH_TRAILER:
            if (!take_line(r, &p, &n)) {
                if (r->line.size() > 4096)
                    return BODY_MALFORMED;
                return BODY_MORE;
            }
            if (r->line.empty()) {
                r->chunk_state = body_reader::CH_DONE;
                return BODY_COMPLETE;
            }
            r->line.clear();
            break;
        case body_reader::CH_DONE:
            return BODY_COMPLETE;
        }
    }
    return r->chunk_state == body_reader::CH_DONE ? BODY_COMPLETE : BODY_MORE;
}

body_result body_feed(body_reader *r, const char *p, size_t n)
{
    switch (r->framing) {
    case body_reader::BY_LENGTH: {
        uint64_t left = r->content_length - r->len;
        /* Bytes past the announced length are not part of this body. */
        size_t take = n < left ? n : static_cast<size_t>(left);
        body_result a = append(r, p, take);
        if (a != BODY_MORE)
            return a;
        return r->len == r->content_length ? BODY_COMPLETE : BODY_MORE;
    }
    case body_reader::CHUNKED:
        return feed_chunked(r, p, n);
    case body_reader::TO_CLOSE:
        return append(r, p, n);
    }
    return BODY_MALFORMED;
}

body_result body_closed(body_reader *r)
{
    switch (r->framing) {
    case body_reader::BY_LENGTH:
        return r->len == r->content_length ? BODY_COMPLETE : BODY_SHORT;
    case body_reader::CHUNKED:
        return r->chunk_state == body_reader::CH_DONE ? BODY_COMPLETE : BODY_SHORT;
    case body_reader::TO_CLOSE:
        return BODY_COMPLETE;
    }
    return BODY_SHORT;
}

char *body_take(body_reader *r, size_t *len)
{
    char *d = r->data;
    *len = r->len;
    r->data = nullptr;
    r->len = r->cap = 0;
    return d;
}

void body_release(body_reader *r)
{
    free(r->data);
    r->data = nullptr;
    r->len = r->cap = 0;
}
