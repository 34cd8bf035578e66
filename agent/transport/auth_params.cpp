/*
 * auth_params: auth-param lists (RFC 7235 2.1) and Digest challenges
 * (RFC 7616 3.3) read once for every HTTP path of the agent.
 */
#include "auth_params.h"

#include <cstring>
#include <strings.h>

/* tchar of RFC 9110 5.6.2. */
static bool is_tchar(char c)
{
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))
        return true;
    return c && strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

static bool is_blank(char c)
{
    return c == ' ' || c == '\t';
}

static bool at_end(const char *p)
{
    return *p == '\0' || *p == '\r' || *p == '\n';
}

static const char *skip_blanks(const char *p)
{
    while (is_blank(*p))
        p++;
    return p;
}

bool auth_scheme(const char *value, std::string *scheme, const char **params)
{
    const char *p = skip_blanks(value);
    const char *start = p;
    while (is_tchar(*p))
        p++;
    if (p == start || !(is_blank(*p) || at_end(p)))
        return false;
    scheme->assign(start, static_cast<size_t>(p - start));
    *params = p;
    return true;
}

/* A quoted-string at p (the opening quote): its unescaped text into out
 * and the position after the closing quote. One left open at the end of
 * the text (a header line cut to the length the reader keeps) runs to that
 * end: *cut is set and the position is the end. */
static const char *quoted_string(const char *p, std::string *out, bool *cut)
{
    out->clear();
    for (p++; !at_end(p); p++) {
        if (*p == '"')
            return p + 1;
        if (*p == '\\') {
            if (at_end(p + 1))
                break;
            p++;
        }
        out->push_back(*p);
    }
    *cut = true;
    return p;
}

int auth_params_parse(const char *text, std::vector<auth_param> *out)
{
    out->clear();
    const char *p = text;
    for (;;) {
        /* Empty list elements and the blanks around them (RFC 9110 5.6.1). */
        while (is_blank(*p) || *p == ',')
            p++;
        if (at_end(p))
            return 0;
        const char *name = p;
        while (is_tchar(*p))
            p++;
        if (p == name)
            return -1;
        size_t name_len = static_cast<size_t>(p - name);
        const char *after_name = p;
        p = skip_blanks(p);
        if (*p != '=') {
            /* A token and a blank that no "=" follows: the scheme of the
             * next challenge of the same line. */
            if (after_name != p && is_tchar(*p) && !out->empty())
                return 0;
            return -1;
        }
        p = skip_blanks(p + 1);
        auth_param a;
        a.name.assign(name, name_len);
        if (*p == '"') {
            bool cut = false;
            p = quoted_string(p, &a.value, &cut);
            if (cut) {
                out->push_back(std::move(a));
                return -1;
            }
        } else {
            const char *v = p;
            while (is_tchar(*p))
                p++;
            if (p == v)
                return -1;
            a.value.assign(v, static_cast<size_t>(p - v));
        }
        out->push_back(std::move(a));
        p = skip_blanks(p);
        if (*p != ',' && !at_end(p)) {
            /* token68 or garbage behind a value: only a following
             * challenge ("..., Basic realm=x" without the comma) is
             * not a fault. */
            const char *q = p;
            while (is_tchar(*q))
                q++;
            if (q != p && is_blank(*q))
                return 0;
            return -1;
        }
    }
}

const std::string *auth_param_value(const std::vector<auth_param> &params, const char *name)
{
    for (const auth_param &a : params)
        if (strcasecmp(a.name.c_str(), name) == 0)
            return &a.value;
    return nullptr;
}

/* The qop to answer with from an offered list ("auth, auth-int"): auth
 * when offered (it needs nothing of the body), else auth-int; false when
 * the list holds neither. */
static bool choose_qop(const std::string &offered, std::string *chosen)
{
    bool auth = false, auth_int = false;
    size_t i = 0;
    while (i < offered.size()) {
        while (i < offered.size() && (is_blank(offered[i]) || offered[i] == ','))
            i++;
        size_t start = i;
        while (i < offered.size() && !is_blank(offered[i]) && offered[i] != ',')
            i++;
        std::string token = offered.substr(start, i - start);
        if (strcasecmp(token.c_str(), "auth") == 0)
            auth = true;
        else if (strcasecmp(token.c_str(), "auth-int") == 0)
            auth_int = true;
    }
    if (!auth && !auth_int)
        return false;
    *chosen = auth ? "auth" : "auth-int";
    return true;
}

digest_challenge_result digest_challenge_parse(const char *params, digest_challenge *out)
{
    *out = digest_challenge();
    /* What a list held before a fault still counts (a quoted value cut
     * with its line, an odd part at the end): the answer may still be
     * right, and a wrong one is only refused. Nothing at all is no
     * challenge. */
    std::vector<auth_param> list;
    if (auth_params_parse(params, &list) != 0 && list.empty())
        return DIGEST_CHALLENGE_MALFORMED;
    if (const std::string *v = auth_param_value(list, "realm"))
        out->realm = *v;
    if (const std::string *v = auth_param_value(list, "nonce"))
        out->nonce = *v;
    if (const std::string *v = auth_param_value(list, "opaque"))
        out->opaque = *v;
    if (const std::string *v = auth_param_value(list, "algorithm"))
        out->algorithm = *v;
    if (const std::string *v = auth_param_value(list, "stale"))
        out->stale = strcasecmp(v->c_str(), "true") == 0;
    if (const std::string *v = auth_param_value(list, "qop")) {
        out->qop_offered = true;
        if (!choose_qop(*v, &out->qop))
            return DIGEST_CHALLENGE_UNSUPPORTED;
    }
    if (!out->algorithm.empty() && strcasecmp(out->algorithm.c_str(), "MD5") != 0 &&
        strcasecmp(out->algorithm.c_str(), "MD5-sess") != 0)
        return DIGEST_CHALLENGE_UNSUPPORTED;
    return DIGEST_CHALLENGE_OK;
}
