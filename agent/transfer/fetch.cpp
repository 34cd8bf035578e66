/*
 * fetch: connection and authentication of the transfers' HTTP exchanges.
 * Challenges are read by the one auth-param reader (transport/auth_params)
 * and answered by the one Digest computation (transport/auth).
 */
#include "transfer/fetch.h"

#include "runtime/global_res.h"
#include "runtime/logger.h"
#include "transport/auth.h"
#include "transport/auth_params.h"
#include "transport/base64.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <vector>

static const char LOG_UNIT[] = "download";

int trf_split_url(const char *url, trf_target *t)
{
    memset(t, 0, sizeof(*t));
    t->sock = -1;
    /* A file server URL must name its scheme; the path may be as long as
     * the URL allows. */
    url_parts u;
    if (!url || url_parse(url, &u) != 0) {
        LOG(MOD_TRF, 1, "The URL is not a valid http or https URL\n");
        return -1;
    }
    if (strlen(u.host) >= sizeof(t->host) || strlen(u.path) >= sizeof(t->path)) {
        LOG(MOD_TRF, 1, "The URL does not fit\n");
        return -1;
    }
    snprintf(t->host, sizeof(t->host), "%s", u.host);
    snprintf(t->path, sizeof(t->path), "%s", u.path);
    if (url_host_header(&u, t->host_header, sizeof(t->host_header)) != 0) {
        LOG(MOD_TRF, 1, "The URL does not fit\n");
        return -1;
    }
    t->scheme = u.https;
    t->port = u.port;
    t->no_port = u.port_given ? 0 : 1;
    return comm_resolve_peers(&u, &t->peers);
}

int trf_connect(trf_target *t)
{
    t->sock = comm_connect(&t->peers, t->host, t->scheme, &t->mode);
    return t->sock < 0 ? -1 : 0;
}

void trf_close(trf_target *t)
{
    if (t->sock >= 0)
        sock_close(t->sock);
    t->sock = -1;
}

std::string fetch_basic_line(const char *user, const char *password)
{
    std::string cred = std::string(user) + ":" + password;
    char *enc = base64en(cred.c_str());
    std::fill(cred.begin(), cred.end(), '\0');
    if (!enc)
        return "";
    std::string line = std::string("Authorization: Basic ") + enc + "\r\n";
    memset(enc, 0, strlen(enc));
    free(enc);
    return line;
}

/* The WWW-Authenticate values of a head, a Digest one first. */
static std::vector<std::string> challenges(const char *head, size_t len)
{
    static const char name[] = "WWW-Authenticate:";
    std::vector<std::string> digest, other;
    size_t pos = 0;
    while (pos < len) {
        const char *eol = static_cast<const char *>(memchr(head + pos, '\n', len - pos));
        size_t end = eol ? static_cast<size_t>(eol - head) : len;
        if (end - pos > sizeof(name) - 1 && strncasecmp(head + pos, name, sizeof(name) - 1) == 0) {
            std::string v(head + pos + sizeof(name) - 1, end - pos - (sizeof(name) - 1));
            if (!v.empty() && v.back() == '\r')
                v.pop_back();
            std::string scheme;
            const char *params;
            if (auth_scheme(v.c_str(), &scheme, &params))
                (strcasecmp(scheme.c_str(), "Digest") == 0 ? digest : other).push_back(v);
        }
        pos = end + 1;
    }
    digest.insert(digest.end(), other.begin(), other.end());
    return digest;
}

fetch_answer_result fetch_digest_answer(const char *head, size_t head_len, const char *method,
                                        const char *target, const char *user, const char *password,
                                        const std::string &body, char *line, size_t size)
{
    line[0] = '\0';
    std::vector<std::string> found = challenges(head, head_len);
    if (found.empty()) {
        LOG(MOD_TRF, 1, "WWW-Authenticate: can't find WWW-Authenticate\n");
        return FETCH_ANSWER_UNUSABLE;
    }
    std::string scheme;
    const char *params = nullptr;
    auth_scheme(found[0].c_str(), &scheme, &params);
    if (strcasecmp(scheme.c_str(), "Basic") == 0)
        return FETCH_ANSWER_BASIC;
    if (strcasecmp(scheme.c_str(), "Digest") != 0) {
        LOG(MOD_TRF, 1, "The file server asks for a scheme the agent does not speak\n");
        return FETCH_ANSWER_UNUSABLE;
    }
    if (!password[0]) {
        LOG(MOD_TRF, 1, "Password is empty\n");
        return FETCH_ANSWER_UNUSABLE;
    }
    digest_challenge c;
    if (digest_challenge_parse(params, &c) != DIGEST_CHALLENGE_OK) {
        LOG(MOD_TRF, 1, "The file server's Digest challenge cannot be answered\n");
        return FETCH_ANSWER_UNUSABLE;
    }
    digest_auth_rec rec;
    memset(&rec, 0, sizeof(rec));
    COPY_FIELD(rec.realm, c.realm.c_str());
    COPY_FIELD(rec.nonce, c.nonce.c_str());
    COPY_FIELD(rec.opaque, c.opaque.c_str());
    COPY_FIELD(rec.algorithm, c.algorithm.c_str());
    COPY_FIELD(rec.qop, c.qop.c_str());
    HASHHEX cnonce;
    gen_cnonce(cnonce);
    COPY_FIELD(rec.cnonce, cnonce);
    COPY_FIELD(rec.nc, "00000001");
    COPY_FIELD(rec.method, method);
    COPY_FIELD(rec.username, user);
    COPY_FIELD(rec.password, password);
    HASHHEX entity;
    digest_entity_hash(body.data(), body.size(), entity);
    int rc = digest_answer_line(&rec, target, entity, line, size);
    memset(&rec, 0, sizeof(rec));
    return rc == 0 ? FETCH_ANSWER_OK : FETCH_ANSWER_UNUSABLE;
}
