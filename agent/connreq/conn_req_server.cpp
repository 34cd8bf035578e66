/*
 * conn_req_server: the TCP connection request server.
 *
 * A nonce carries the time it was made and a MAC over it with a key drawn
 * from the kernel's random source at start: it is checked without any
 * table, so however many challenges other clients draw, an answer to it is
 * good for CRS_NONCE_LIFETIME_S. Accepted nonces are remembered until they
 * expire, so each is good for one accepted answer and a captured
 * Authorization line cannot be replayed. Wrong answers are limited per
 * source (an IPv4 address, an IPv6 /64) and overall; beyond that a request
 * with an Authorization header gets 503 without its answer being checked,
 * except from a source that has not failed lately, so the ACS, which
 * answers its own challenge right, still gets in while someone guesses.
 * The Digest computation is the auth unit's.
 */
#include "connreq/conn_req_server.h"

#include "connreq/conn_req_common.h"
#include "model/TRF_param.h"
#include "transport/auth_params.h"
#include "runtime/agent_conf.h"
#include "runtime/global_res.h"
#include "runtime/logger.h"
#include "transport/auth.h"
#include "transport/sha1.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <strings.h>
#include <vector>
#include <ctime>
#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <strings.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

static const char LOG_UNIT[] = "conn_req_server";

const char *s_realm = "DigAuth";
const char *s_algorithm = "MD5";
const char *s_qop = "auth";
const char *s_domain = "/";
const char *s_display_text = "Connection Request OK";
// Text of the latest challenge, used to format the 401. Answers are checked against the ring
// s_nonces, not against this copy.
char s_nonce[CRS_NONCE_LEN + 1];
char s_date[32];
// A variable rather than the bare constant, so the lifetime can be changed at run time.
// check_digest reads it for each answer, so a change also applies to nonces already handed out.
int crs_nonce_lifetime_s = CRS_NONCE_LIFETIME_S;

/* The key of this server's nonces, drawn at its start. */
static unsigned char s_nonce_key[32];
static bool s_nonce_key_set;

/* Nonces accepted and not yet expired. When all slots hold live ones the
 * oldest gives way and every nonce made before it counts as spent. */
struct spent_nonce {
    char text[CRS_NONCE_LEN + 1];
    long long born_ms;
};
static spent_nonce s_spent[CRS_NONCES_KEPT];
static long long s_spent_floor_ms = -1;

/* A source: an IPv4 address (as IPv4-mapped IPv6) or an IPv6 /64, which
 * one host holds whole; its challenge allowance and its wrong answers. */
struct source_key {
    unsigned char addr[16];
    // False when the peer is unknown or of another address family. Such a key equals no other, not
    // even itself, and the per-source limits do not apply to it.
    bool ip;
};
struct source_slot {
    source_key key;
    long long tokens_ms; /* challenge allowance in thousandths of a challenge */
    long long seen_ms;
    long long fail_tokens_ms; /* wrong answers allowed, in thousandths */
    long long fail_seen_ms;
    long long failed_ms; /* last wrong answer; 0 none */
    bool in_use;
};
static source_slot s_sources[CRS_SOURCES_KEPT];
/* Wrong answers allowed from all sources together. */
static long long s_fail_tokens_ms = CRS_FAIL_BURST_ALL * 1000L;
static long long s_fail_seen_ms;
/* Requests told 503 since the last log line (one a second at most). */
static long long s_busy_logged_ms;
static unsigned s_busy_count;

static const char FIREWALL_CMD[] = "iptables -I INPUT 1 -j ACCEPT -i eth1 -p tcp --dport %d";
static const char ACCEPT_FMT[] =
    "HTTP/1.1 200 OK\r\nDate: %s\r\nServer: Apache/2.0.40 (Red Hat Linux)\r\nContent-Length: "
    "%d\r\nConnection: close\r\nContent-Type: text/plain; charset=ISO-8859-1\r\n\r\n%s";
static const char CHALLENGE_FMT[] =
    "HTTP/1.1 401 Authorization Required\r\nDate: %s\r\nServer: Apache/2.0.40 (Red Hat "
    "Linux)\r\nWWW-Authenticate: Digest realm=\"%s\", nonce=\"%s\", algorithm=%s, "
    "domain=\"%s\", qop=\"%s\"%s\r\nVary: accept-language\r\nAccept-Ranges: "
    "bytes\r\nContent-Length: 0\r\nConnection: close\r\nContent-Type: text/html; "
    "charset=ISO-8859-1\r\n\r\n";

static const char BUSY_FMT[] =
    "HTTP/1.1 503 Service Unavailable\r\nDate: %s\r\nServer: Apache/2.0.40 "
    "(Red Hat Linux)\r\nRetry-After: %d\r\nContent-Length: "
    "0\r\nConnection: close\r\n\r\n";

enum verdict { V_DROP = -1, V_ACCEPT = 0, V_CHALLENGE = 1, V_STALE = 2, V_BUSY = 3 };

static long long mono_ms()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000L;
}

static bool fill_random(unsigned char *p, size_t len)
{
    size_t got = 0;
    while (got < len) {
        ssize_t n = getrandom(p + got, len - got, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            LOG(MOD_SESSION, 1, "No random source for a nonce\n");
            return false;
        }
        got += static_cast<size_t>(n);
    }
    return true;
}

void crs_reset_nonce()
{
    s_nonce[0] = '\0';
    memset(s_spent, 0, sizeof(s_spent));
    s_spent_floor_ms = -1;
    memset(s_sources, 0, sizeof(s_sources));
    s_fail_tokens_ms = CRS_FAIL_BURST_ALL * 1000L;
    s_fail_seen_ms = 0;
    s_busy_logged_ms = 0;
    s_busy_count = 0;
    /* A new key: nonces of before are no nonces of ours. */
    s_nonce_key_set = fill_random(s_nonce_key, sizeof(s_nonce_key));
}

static source_key source_of(const sockaddr *peer)
{
    source_key k = {};
    if (peer && peer->sa_family == AF_INET) {
        const auto *a = reinterpret_cast<const sockaddr_in *>(peer);
        k.addr[10] = k.addr[11] = 0xff;
        memcpy(k.addr + 12, &a->sin_addr, 4);
        k.ip = true;
    } else if (peer && peer->sa_family == AF_INET6) {
        const auto &a = reinterpret_cast<const sockaddr_in6 *>(peer)->sin6_addr;
        memcpy(k.addr, &a, 16);
        /* A host on an IPv6 link has its whole /64 to send from. */
        if (!IN6_IS_ADDR_V4MAPPED(&a))
            memset(k.addr + 8, 0, 8);
        k.ip = true;
    }
    return k;
}

static bool same_source(const source_key &a, const source_key &b)
{
    return a.ip && b.ip && memcmp(a.addr, b.addr, sizeof(a.addr)) == 0;
}

/* Refills an allowance of thousandths at one unit per refill_ms, up to full. */
static void refill(long long *tokens_ms, long long *seen_ms, long long now, long long refill_ms,
                   long long full)
{
    long long gained = (now - *seen_ms) * 1000L / refill_ms;
    *tokens_ms = *tokens_ms + gained > full ? full : *tokens_ms + gained;
    *seen_ms = now;
}

/* The slot of a source, made (with whole allowances) when it has none. A
 * source with wrong answers in the last nonce lifetime keeps its slot
 * before one without: forgetting it would give it a new allowance. */
static source_slot *source_slot_of(const source_key &src, long long now)
{
    source_slot *victim = nullptr;
    auto failing = [&](const source_slot &s) {
        return s.failed_ms && now - s.failed_ms < crs_nonce_lifetime_s * 1000L;
    };
    for (auto &s : s_sources) {
        if (s.in_use && same_source(s.key, src))
            return &s;
        if (!victim || !s.in_use ||
            (victim->in_use && (failing(*victim) > failing(s) ||
                                (failing(*victim) == failing(s) && s.seen_ms < victim->seen_ms))))
            victim = &s;
    }
    *victim = {};
    victim->key = src;
    victim->tokens_ms = CRS_CHALLENGE_BURST * 1000L;
    victim->seen_ms = now;
    victim->fail_tokens_ms = CRS_FAIL_BURST * 1000L;
    victim->fail_seen_ms = now;
    victim->in_use = true;
    return victim;
}

/* Takes one challenge from the source's allowance; false when it has none
 * left. The allowance refills at CRS_CHALLENGES_PER_S up to the burst. */
static bool challenge_allowed(const source_key &src)
{
    if (!src.ip)
        return true; /* not from the network */
    long long now = mono_ms();
    source_slot *slot = source_slot_of(src, now);
    refill(&slot->tokens_ms, &slot->seen_ms, now, 1000L / CRS_CHALLENGES_PER_S,
           CRS_CHALLENGE_BURST * 1000L);
    if (slot->tokens_ms < 1000)
        return false;
    slot->tokens_ms -= 1000;
    return true;
}

/* Whether an answer from src is checked at all: not when the source has
 * used up its wrong answers, nor, while all sources together have, when it
 * is one of those that failed lately. */
static bool answer_checked(const source_key &src)
{
    if (!src.ip)
        return true;
    long long now = mono_ms();
    source_slot *slot = source_slot_of(src, now);
    refill(&slot->fail_tokens_ms, &slot->fail_seen_ms, now, CRS_FAIL_REFILL_MS,
           CRS_FAIL_BURST * 1000L);
    refill(&s_fail_tokens_ms, &s_fail_seen_ms, now, CRS_FAIL_REFILL_ALL_MS,
           CRS_FAIL_BURST_ALL * 1000L);
    if (slot->fail_tokens_ms < 1000)
        return false;
    bool failed_lately = slot->failed_ms && now - slot->failed_ms < crs_nonce_lifetime_s * 1000L;
    return s_fail_tokens_ms >= 1000 || !failed_lately;
}

/* Counts a wrong answer against its source and against all. */
static void answer_failed(const source_key &src)
{
    if (!src.ip)
        return;
    long long now = mono_ms();
    source_slot *slot = source_slot_of(src, now);
    slot->fail_tokens_ms = slot->fail_tokens_ms >= 1000 ? slot->fail_tokens_ms - 1000 : 0;
    slot->failed_ms = now > 0 ? now : 1;
    s_fail_tokens_ms = s_fail_tokens_ms >= 1000 ? s_fail_tokens_ms - 1000 : 0;
}

static const char B64_ALPHABET[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

/* The MAC part of a nonce: HMAC-SHA1 over its first part, six bits a
 * character. */
static void nonce_mac(const char *head, char out[CRS_NONCE_MAC_CHARS])
{
    unsigned char mac[SHA1_DIGEST_LEN];
    hmac_sha1(head, CRS_NONCE_HEAD_CHARS, s_nonce_key, sizeof(s_nonce_key), mac);
    for (int i = 0; i < CRS_NONCE_MAC_CHARS; i++) {
        int bit = i * 6, v = 0;
        for (int b = 0; b < 6; b++, bit++)
            if (bit < SHA1_DIGEST_LEN * 8)
                v = v << 1 | ((mac[bit / 8] >> (7 - bit % 8)) & 1);
            else
                v <<= 1;
        out[i] = B64_ALPHABET[v];
    }
    memset(mac, 0, sizeof(mac));
}

/* A nonce: 12 hexadecimal digits of the monotonic time in milliseconds,
 * random characters, then the MAC over both. */
static int make_nonce()
{
    if (!s_nonce_key_set) {
        s_nonce_key_set = fill_random(s_nonce_key, sizeof(s_nonce_key));
        if (!s_nonce_key_set)
            return -1;
    }
    unsigned char r[CRS_NONCE_HEAD_CHARS - CRS_NONCE_TIME_CHARS];
    if (!fill_random(r, sizeof(r)))
        return -1;
    char text[CRS_NONCE_LEN + 1];
    /* 48 bits of the time: a long is 32 bits on the target */
    snprintf(text, CRS_NONCE_TIME_CHARS + 1, "%012llx",
             static_cast<unsigned long long>(mono_ms()) & 0xffffffffffffULL);
    for (size_t i = 0; i < sizeof(r); i++)
        text[CRS_NONCE_TIME_CHARS + i] = B64_ALPHABET[r[i] & 63]; /* 64 divides 256: no bias */
    nonce_mac(text, text + CRS_NONCE_HEAD_CHARS);
    text[CRS_NONCE_LEN] = '\0';
    memcpy(s_nonce, text, sizeof(s_nonce));
    return 0;
}

/* The time a nonce of ours was made; -1 when it is none of ours. */
static long long nonce_born_ms(const char *text)
{
    if (!s_nonce_key_set || strlen(text) != CRS_NONCE_LEN)
        return -1;
    char mac[CRS_NONCE_MAC_CHARS];
    nonce_mac(text, mac);
    unsigned char diff = 0;
    for (int i = 0; i < CRS_NONCE_MAC_CHARS; i++)
        diff |= static_cast<unsigned char>(mac[i] ^ text[CRS_NONCE_HEAD_CHARS + i]);
    if (diff != 0)
        return -1;
    char digits[CRS_NONCE_TIME_CHARS + 1];
    memcpy(digits, text, CRS_NONCE_TIME_CHARS);
    digits[CRS_NONCE_TIME_CHARS] = '\0';
    return static_cast<long long>(strtoull(digits, nullptr, 16));
}

/* Whether an accepted nonce was accepted before, or made before the oldest
 * one forgotten. */
static bool nonce_spent(const char *text, long long born_ms)
{
    if (born_ms <= s_spent_floor_ms)
        return true;
    for (auto &n : s_spent)
        if (n.text[0] && strcmp(n.text, text) == 0)
            return true;
    return false;
}

static void spend_nonce(const char *text, long long born_ms, long long now)
{
    spent_nonce *slot = nullptr;
    for (auto &n : s_spent) {
        bool free_slot = !n.text[0] || now - n.born_ms >= crs_nonce_lifetime_s * 1000L;
        if (free_slot) {
            slot = &n;
            break;
        }
        if (!slot || n.born_ms < slot->born_ms)
            slot = &n;
    }
    if (slot->text[0] && now - slot->born_ms < crs_nonce_lifetime_s * 1000L &&
        slot->born_ms > s_spent_floor_ms)
        s_spent_floor_ms = slot->born_ms;
    COPY_FIELD(slot->text, text);
    slot->born_ms = born_ms;
}

static void refresh_date()
{
    time_t now = time(nullptr);
    char buf[64];
    struct tm tm;
    if (!localtime_r(&now, &tm) || !asctime_r(&tm, buf)) {
        s_date[0] = '\0';
        return;
    }
    // asctime_r ends its text with a newline, which inside the Date header would break the
    // response head apart.
    buf[strcspn(buf, "\n")] = '\0';
    COPY_FIELD(s_date, buf);
}

/* Equal texts, in time independent of where they differ. */
static bool same_secret(const char *a, const char *b)
{
    size_t la = strlen(a), lb = strlen(b);
    // A length difference is noted here and the common part is still compared in full, so a prefix
    // such as "abc" against "abcd" does not count as equal. The loop length depends on the shorter
    // text.
    unsigned char diff = la != lb;
    for (size_t i = 0; i < la && i < lb; i++)
        diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

static bool send_all(int fd, const char *data, size_t len)
{
    while (len > 0) {
        // send may take part of the data, so the loop continues behind what was accepted.
        // MSG_NOSIGNAL turns a connection closed by the peer into an error return; without it
        // SIGPIPE would by default end the whole process.
        ssize_t n = send(fd, data, len, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

/* Whether buf (NUL-terminated) holds a whole request head. */
static bool head_complete(const char *buf)
{
    // Accepts bare newlines as well as CR LF. Callers pass everything received so far, so a blank
    // line split over two reads is still found.
    return strstr(buf, "\r\n\r\n") || strstr(buf, "\n\n");
}

/* Reads the request head: up to CRS_REQUEST_MAX bytes, until the blank
 * line, the peer's close or CRS_HEAD_TIMEOUT_MS in all. Returns the length. */
static int read_request(int fd, char *buf)
{
    int len = 0;
    timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    while (len < CRS_REQUEST_MAX) {
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        // The nanosecond part may be negative and still come out right: from 10.9 s to 11.1 s it
        // is 1000 - 800 = 200 ms. Recomputing the rest on each pass makes the timeout hold for the
        // whole head, so sending single bytes does not extend it.
        long spent = (now.tv_sec - start.tv_sec) * 1000L + (now.tv_nsec - start.tv_nsec) / 1000000L;
        long left = CRS_HEAD_TIMEOUT_MS - spent;
        if (left <= 0)
            break;
        pollfd p = {fd, POLLIN, 0};
        int r = poll(&p, 1, static_cast<int>(left));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            break;
        ssize_t n = recv(fd, buf + len, static_cast<size_t>(CRS_REQUEST_MAX - len), 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        len += static_cast<int>(n);
        buf[len] = '\0';
        if (head_complete(buf))
            break;
    }
    buf[len] = '\0';
    return len;
}

// Accepts exactly the method GET and the path "/0", returning 0, and gives -1 for anything else.
// Something must follow the path: "GET /0 HTTP/1.1" passes, while a line ending right after "/0"
// does not. The version itself is not looked at.
int parse_first_line(const char *line)
{
    const char *p = line;
    while (*p == ' ' || *p == '\t')
        p++;
    const char *method = p;
    while (*p && *p != ' ' && *p != '\t')
        p++;
    if (!*p)
        return -1;
    size_t method_len = static_cast<size_t>(p - method);
    while (*p == ' ' || *p == '\t')
        p++;
    const char *path = p;
    while (*p && *p != ' ' && *p != '\t')
        p++;
    if (!*p)
        return -1;
    size_t path_len = static_cast<size_t>(p - path);
    if (method_len != 3 || strncmp(method, "GET", 3) != 0) {
        LOG(MOD_SESSION, 2, "NOT GET request.\n");
        return -1;
    }
    char expected[16];
    snprintf(expected, sizeof(expected), "/%d", 0);
    // Comparing the length first keeps longer paths such as "/01" from matching on their first two
    // characters.
    if (path_len != strlen(expected) || strncmp(path, expected, path_len) != 0)
        return -1;
    return 0;
}

static void skip_blanks(const char **p)
{
    while (**p == ' ' || **p == '\t')
        (*p)++;
}

int parse_authorization_line(const char *value, crs_authorization *out)
{
    memset(out, 0, sizeof(*out));
    const char *p = value;
    skip_blanks(&p);
    if (strncmp(p, "Digest", 6) != 0) {
        LOG(MOD_SESSION, 2, "Not a digest authorization.\n");
        return -1;
    }
    p += 6;
    struct {
        const char *name;
        char *field;
    } known[] = {
        {"username", out->username},
        {"realm", out->realm},
        {"qop", out->qop},
        {"algorithm", out->algorithm},
        {"uri", out->uri},
        {"nonce", out->nonce},
        {"nc", out->nc},
        {"cnonce", out->cnonce},
        {"response", out->response},
    };
    /* What a malformed list held before its fault is still judged: the
     * answer then simply does not match. */
    std::vector<auth_param> params;
    if (auth_params_parse(p, &params) != 0)
        LOG(MOD_SESSION, 3, "Authorization parameters malformed\n");
    for (const auth_param &a : params) {
        bool kept = false;
        for (auto &k : known)
            if (strcasecmp(k.name, a.name.c_str()) == 0) {
                copy_field(k.field, CRS_FIELD_LEN, a.value.c_str());
                kept = true;
            }
        if (!kept)
            LOG(MOD_SESSION, 3, "unrecognized: %.63s=%.63s\n", a.name.c_str(), a.value.c_str());
    }
    if (!out->algorithm[0])
        COPY_FIELD(out->algorithm, "MD5");
    return 0;
}

/* Checks the Digest answer of one Authorization value from src. */
static verdict check_digest(const char *value, const source_key &src)
{
    crs_authorization a;
    if (parse_authorization_line(value, &a) != 0)
        return V_DROP;
    if (!answer_checked(src)) {
        memset(&a, 0, sizeof(a));
        return V_BUSY;
    }
    cr_credentials cred;
    int got = get_cr_credentials(&cred);
    if (got < 0)
        return V_DROP;
    if (got > 0)
        return V_CHALLENGE; /* no credentials set: nothing can be accepted */
    HASHHEX ha1, expected;
    HASHHEX entity = "";
    DigestCalcHA1(a.algorithm, a.username, a.realm, cred.password, a.nonce, a.cnonce, ha1);
    DigestCalcResponse(ha1, a.nonce, a.nc, a.cnonce, a.qop, "GET", a.uri, entity, expected);
    bool answer_ok = strcmp(a.realm, s_realm) == 0 && strcmp(a.algorithm, s_algorithm) == 0 &&
                     strcmp(a.qop, s_qop) == 0 && same_secret(a.username, cred.username) &&
                     same_secret(a.response, expected);
    memset(ha1, 0, sizeof(ha1));
    memset(expected, 0, sizeof(expected));
    clear_cr_credentials(&cred);
    long long now = mono_ms();
    long long born = nonce_born_ms(a.nonce);
    bool ours = born >= 0 && born <= now;
    bool fresh = ours && now - born < crs_nonce_lifetime_s * 1000L && !nonce_spent(a.nonce, born);
    if (answer_ok && fresh) {
        spend_nonce(a.nonce, born, now);
        return V_ACCEPT;
    }
    LOG(MOD_SESSION, 2, "Digest authenticate failed\n");
    if (!answer_ok)
        answer_failed(src);
    /* A right answer on a spent nonce: tell the client to retry with a new one. */
    return answer_ok && ours ? V_STALE : V_CHALLENGE;
}

/* Looks at the header lines after the request line. */
static verdict verify_conn_req(const char *headers, const source_key &src)
{
    const char *line = headers;
    while (*line) {
        size_t len = strcspn(line, "\r\n");
        if (len == 0)
            break; /* the blank line ends the head */
        if (len >= 14 && strncasecmp(line, "Authorization:", 14) == 0) {
            char value[CRS_REQUEST_MAX + 1];
            memcpy(value, line + 14, len - 14);
            value[len - 14] = '\0';
            verdict v = check_digest(value, src);
            memset(value, 0, sizeof(value));
            return v;
        }
        line += len;
        if (*line == '\r')
            line++;
        if (*line == '\n')
            line++;
    }
    return V_CHALLENGE;
}

/* A 503 for a request beyond a limit (a write of a fixed text: no nonce,
 * no hash). The count is logged once a second: a flood must not fill the
 * log. */
static int send_busy(int fd)
{
    long long now = mono_ms();
    s_busy_count++;
    if (now - s_busy_logged_ms >= 1000) {
        LOG(MOD_SESSION, 3, "Connection requests beyond the limits: %u told 503\n", s_busy_count);
        s_busy_logged_ms = now;
        s_busy_count = 0;
    }
    refresh_date();
    char buf[256];
    int n = snprintf(buf, sizeof(buf), BUSY_FMT, s_date, CRS_FAIL_REFILL_MS / 1000);
    if (n < 0 || n >= static_cast<int>(sizeof(buf)) || !send_all(fd, buf, static_cast<size_t>(n))) {
        LOG(MOD_SESSION, 2, "Write error to socket %d.\n", fd);
        return -1;
    }
    return 0;
}

static int send_challenge(int fd, bool stale)
{
    // The new nonce replaces the oldest one in the ring even if the reply then fails to go out.
    // Without random bytes no challenge is sent at all.
    if (make_nonce() != 0)
        return -1;
    refresh_date();
    char buf[1024];
    int n = snprintf(buf, sizeof(buf), CHALLENGE_FMT, s_date, s_realm, s_nonce, s_algorithm,
                     s_domain, s_qop, stale ? ", stale=true" : "");
    // snprintf returns the length it would have needed. A result that does not fit is treated as a
    // failure, so no cut-off head is sent.
    if (n < 0 || n >= static_cast<int>(sizeof(buf)) || !send_all(fd, buf, static_cast<size_t>(n))) {
        LOG(MOD_SESSION, 2, "Write error to socket %d.\n", fd);
        return -1;
    }
    return 0;
}

static int send_acceptance(int fd)
{
    refresh_date();
    char buf[512];
    int n = snprintf(buf, sizeof(buf), ACCEPT_FMT, s_date, static_cast<int>(strlen(s_display_text)),
                     s_display_text);
    if (n < 0 || n >= static_cast<int>(sizeof(buf)) || !send_all(fd, buf, static_cast<size_t>(n))) {
        LOG(MOD_SESSION, 2, "Write error to socket %d.\n", fd);
        return -1;
    }
    // Reached only after the whole reply is written: a failed write returns above and starts no
    // session.
    raise_connection_request();
    return 0;
}

// Handles one request on a connected descriptor from reading to reply, and leaves closing it to
// the caller. Without a peer address crs_answer gets null, and the challenge allowance is not
// applied.
int str_process(int fd)
{
    char buf[CRS_REQUEST_MAX + 1];
    int len = read_request(fd, buf);
    sockaddr_storage peer;
    socklen_t plen = sizeof(peer);
    bool known = getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &plen) == 0;
    int rc = crs_answer(fd, buf, len, known ? reinterpret_cast<sockaddr *>(&peer) : nullptr);
    memset(buf, 0, sizeof(buf));
    return rc;
}

int crs_answer(int fd, char *buf, int len, const sockaddr *peer)
{
    if (len <= 0) {
        LOG(MOD_SESSION, 2, "Read error from %d.\n", fd);
        return -1;
    }
    size_t first_len = strcspn(buf, "\r\n");
    if (first_len == 0)
        return -1;
    /* the request is read as text: a NUL ends it, so the line end must
     * come before any NUL the sender put in */
    const char *nl = strchr(buf, '\n');
    if (!nl)
        return -1;
    char first[512];
    if (first_len > sizeof(first) - 1)
        first_len = sizeof(first) - 1;
    memcpy(first, buf, first_len);
    first[first_len] = '\0';
    if (parse_first_line(first) != 0)
        return -1;
    const char *headers = nl + 1;
    source_key src = source_of(peer);
    verdict v = verify_conn_req(headers, src);
    switch (v) {
    case V_ACCEPT:
        return send_acceptance(fd);
    case V_BUSY:
        return send_busy(fd);
    case V_CHALLENGE:
    case V_STALE:
        /* TR-069: a request beyond the rate the CPE takes is told 503. */
        if (!challenge_allowed(src))
            return send_busy(fd);
        return send_challenge(fd, v == V_STALE);
    default:
        return -1;
    }
}

// Opens the firewall for the port through a function of the device library, whose result is
// returned. conn_req_ser does not start the server unless it is 0.
int call_sys_cmd(int port)
{
    char cmd[128];
    snprintf(cmd, sizeof(cmd), FIREWALL_CMD, port);
    if (!handle) {
        LOG(MOD_SESSION, 1, "ERROR : %s\n", "no device library");
        return -1;
    }
    // Clears any older error, so that the text read after a failed dlsym belongs to this lookup.
    dlerror();
    auto fn = reinterpret_cast<int (*)(const char *)>(dlsym(handle, dev_sys_cmd));
    if (!fn) {
        const char *err = dlerror();
        LOG(MOD_SESSION, 1, "ERROR : %s\n", err ? err : "no system command function");
        return -1;
    }
    return fn(cmd);
}

/* Errors of accept that a peer or a passing shortage causes: the server
 * goes on rather than leave the device without connection requests. */
static bool accept_error_passes(int err)
{
    switch (err) {
    case EINTR:
    case EAGAIN:
    case ECONNABORTED:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case EPERM:
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
        return true;
    default:
        return false;
    }
}

/* One client connection of the poll loop. */
struct crs_conn {
    int fd; /* -1: free */
    long long born_ms;
    source_key src;
    sockaddr_storage peer;
    int len;
    // One byte beyond the bound, for the NUL that head_complete and crs_answer rely on.
    char buf[CRS_REQUEST_MAX + 1];
};

// Releases the slot for reuse. The buffer is cleared because a request head may carry an
// Authorization line.
static void close_conn(crs_conn &c)
{
    close(c.fd);
    c.fd = -1;
    c.len = 0;
    memset(c.buf, 0, sizeof(c.buf));
}

static void finish_conn(crs_conn &c)
{
    c.buf[c.len] = '\0';
    // Uses the peer address stored at accept time, so it is still known if the client has
    // disconnected by now.
    int rc = crs_answer(c.fd, c.buf, c.len, reinterpret_cast<sockaddr *>(&c.peer));
    LOG(MOD_SESSION, 4, "str_process() returned %d\n", rc);
    close_conn(c);
}

static void read_conn(crs_conn &c);

/* The connection to give way when the table is full: the oldest of the
 * source that holds most connections. */
static crs_conn *eviction_victim(crs_conn *conns)
{
    crs_conn *victim = nullptr;
    int victim_count = 0;
    for (int i = 0; i < CRS_CONNS_MAX; i++) {
        crs_conn &c = conns[i];
        if (c.fd < 0)
            continue;
        int count = 0;
        for (int j = 0; j < CRS_CONNS_MAX; j++)
            count +=
                conns[j].fd >= 0 && (same_source(conns[j].src, c.src) || (!c.src.ip && i == j));
        if (!victim || count > victim_count ||
            (count == victim_count && c.born_ms < victim->born_ms)) {
            victim = &c;
            victim_count = count;
        }
    }
    return victim;
}

/* Takes every pending connection of lfd into a free slot. 0, or -1 on an
 * accept error that ends the server. */
static int accept_pending(int lfd, crs_conn *conns)
{
    for (;;) {
        sockaddr_storage peer;
        socklen_t plen = sizeof(peer);
        int fd =
            accept4(lfd, reinterpret_cast<sockaddr *>(&peer), &plen, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            int err = errno;
            if (err == EAGAIN || err == EWOULDBLOCK)
                return 0;
            if (!accept_error_passes(err)) {
                LOG(MOD_SESSION, 1, "accept error.\n");
                return -1;
            }
            if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
                usleep(100000); /* let descriptors or memory come back */
                return 0;
            }
            continue;
        }
        source_key src = source_of(reinterpret_cast<sockaddr *>(&peer));
        int from_src = 0;
        crs_conn *slot = nullptr;
        for (int i = 0; i < CRS_CONNS_MAX; i++) {
            crs_conn &c = conns[i];
            if (c.fd < 0) {
                if (!slot)
                    slot = &c;
                continue;
            }
            if (same_source(c.src, src))
                from_src++;
        }
        if (from_src >= CRS_CONNS_PER_SOURCE) {
            LOG(MOD_SESSION, 3, "Too many connections from one source: connection closed\n");
            close(fd);
            continue;
        }
        while (!slot) {
            crs_conn *victim = eviction_victim(conns);
            /* What it sent meanwhile is read first: a whole head is answered. */
            read_conn(*victim);
            if (victim->fd >= 0) {
                LOG(MOD_SESSION, 3,
                    "Connection table full: the oldest of the largest source is closed\n");
                close_conn(*victim);
            }
            slot = victim;
        }
        slot->fd = fd;
        slot->born_ms = mono_ms();
        slot->src = src;
        slot->peer = peer;
        slot->len = 0;
    }
}

/* Reads what c's peer sent; the head is answered once it is whole, the
 * bound is reached or the peer has finished sending. */
static void read_conn(crs_conn &c)
{
    for (;;) {
        // The size is never 0, as a full buffer has already been answered and its slot freed. A
        // request for 0 bytes would return 0 and look like a close by the peer.
        ssize_t n = recv(c.fd, c.buf + c.len, static_cast<size_t>(CRS_REQUEST_MAX - c.len), 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        // Covers the end of the stream and real errors. Whatever arrived before is still answered,
        // since a client may close its sending side and wait for the reply.
        if (n <= 0) {
            if (c.len == 0) {
                LOG(MOD_SESSION, 2, "Read error from %d.\n", c.fd);
                close_conn(c);
            } else {
                finish_conn(c);
            }
            return;
        }
        c.len += static_cast<int>(n);
        c.buf[c.len] = '\0';
        if (c.len >= CRS_REQUEST_MAX || head_complete(c.buf)) {
            finish_conn(c);
            return;
        }
    }
}

void crs_serve(const int *lfds, int count)
{
    static crs_conn conns[CRS_CONNS_MAX];
    for (auto &c : conns) {
        c.fd = -1;
        c.len = 0;
    }
    pollfd p[2 + CRS_CONNS_MAX];
    int slot_of[2 + CRS_CONNS_MAX];
    for (;;) {
        long long now = mono_ms();
        int n = 0;
        long wait = -1;
        for (int i = 0; i < count && i < 2; i++)
            p[n++] = {lfds[i], POLLIN, 0};
        for (int i = 0; i < CRS_CONNS_MAX; i++) {
            crs_conn &c = conns[i];
            if (c.fd < 0)
                continue;
            long long left = c.born_ms + CRS_HEAD_TIMEOUT_MS - now;
            if (left <= 0) {
                /* Out of time: answer from what came, as a single read would. */
                if (c.len > 0) {
                    finish_conn(c);
                } else {
                    LOG(MOD_SESSION, 2, "Read error from %d.\n", c.fd);
                    close_conn(c);
                }
                continue;
            }
            if (wait < 0 || left < wait)
                wait = left;
            slot_of[n] = i;
            p[n++] = {c.fd, POLLIN, 0};
        }
        int r = poll(p, static_cast<nfds_t>(n), wait < 0 ? -1 : static_cast<int>(wait));
        if (r < 0) {
            if (errno == EINTR)
                continue;
            LOG(MOD_SESSION, 1, "poll error.\n");
            usleep(100000);
            continue;
        }
        int listeners = count < 2 ? count : 2;
        for (int i = listeners; i < n; i++)
            if (p[i].revents && conns[slot_of[i]].fd == p[i].fd)
                read_conn(conns[slot_of[i]]);
        for (int i = 0; i < listeners; i++)
            if (p[i].revents & POLLIN)
                if (accept_pending(p[i].fd, conns) != 0)
                    return;
    }
}

// Returns a non-blocking listening socket for one address family, or -1 with nothing left open.
// Non-blocking is what accept_pending depends on.
static int open_listener(int family, int port)
{
    int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return -1;
    int one = 1;
    // Lets the server bind again after a restart while old connections on the port are still in
    // TIME_WAIT.
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0) {
        LOG(MOD_SESSION, 1, "Set socket opt error.\n");
        close(fd);
        return -1;
    }
    sockaddr_storage ss = {};
    socklen_t len;
    if (family == AF_INET6) {
        /* The IPv4 socket serves IPv4: this one takes IPv6 alone. */
        if (setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof(one)) != 0) {
            close(fd);
            return -1;
        }
        auto *a = reinterpret_cast<sockaddr_in6 *>(&ss);
        a->sin6_family = AF_INET6;
        a->sin6_addr = in6addr_any;
        a->sin6_port = htons(static_cast<uint16_t>(port));
        len = sizeof(*a);
    } else {
        auto *a = reinterpret_cast<sockaddr_in *>(&ss);
        a->sin_family = AF_INET;
        a->sin_addr.s_addr = htonl(INADDR_ANY);
        a->sin_port = htons(static_cast<uint16_t>(port));
        len = sizeof(*a);
    }
    if (family == AF_INET) {
        // Waits as long as it takes for the IPv4 port, trying every 3 seconds, which also holds
        // back the IPv6 socket opened after it. IPv6 gets a single try, since the server can run
        // without it.
        while (bind(fd, reinterpret_cast<sockaddr *>(&ss), len) != 0) {
            LOG(MOD_SESSION, 1, "Bind listen socket error.\n");
            sleep(3);
        }
    } else if (bind(fd, reinterpret_cast<sockaddr *>(&ss), len) != 0) {
        close(fd);
        return -1;
    }
    if (listen(fd, SOMAXCONN) != 0) {
        LOG(MOD_SESSION, 1, "listening on socket error.\n");
        close(fd);
        return -1;
    }
    return fd;
}

// Fills fds from the front and returns how many are open. If IPv4 fails and IPv6 works, the IPv6
// socket is in fds[0], so the position does not tell the family.
int crs_listen(int port, int fds[2])
{
    int n = 0;
    int v4 = open_listener(AF_INET, port);
    if (v4 < 0)
        LOG(MOD_SESSION, 1, "Create listen socket fd error.\n");
    else
        fds[n++] = v4;
    int v6 = open_listener(AF_INET6, port);
    if (v6 < 0)
        LOG(MOD_SESSION, 2, "No IPv6 connection request socket on port %d\n", port);
    else
        fds[n++] = v6;
    return n;
}

void *conn_req_ser(void *)
{
    agent_conf conf;
    if (get_agent_conf(&conf) != 0) {
        LOG(MOD_SESSION, 1, "Get agent conf failed\n");
        return nullptr;
    }
    int port = conf.ser_port;
    // The port is all that is needed; the structure also holds the connection request credentials,
    // so it is wiped before the long-running part.
    memset(&conf, 0, sizeof(conf));
    if (call_sys_cmd(port) != 0)
        return nullptr;
    int lfds[2];
    int count = crs_listen(port, lfds);
    if (count == 0)
        return nullptr;
    LOG(MOD_SESSION, 3, "Connection request server listens on port %d\n", port);
    crs_serve(lfds, count);
    // Reached when crs_serve gives up. The thread then ends, and nothing here starts it again.
    for (int i = 0; i < count; i++)
        close(lfds[i]);
    return nullptr;
}

int start_connreq_thread(void *(*body)(void *), const char *name)
{
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) {
        LOG(MOD_SESSION, 1, "Thread attribute creation failed\n");
        return -1;
    }
    // Detached, because the thread is not joined: its resources are released when the body
    // returns.
    if (pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED) != 0) {
        LOG(MOD_SESSION, 1, "Set detached attribute failed\n");
        pthread_attr_destroy(&attr);
        return -1;
    }
    pthread_t thread;
    // pthread functions return the error code and need not set errno, so rc is what the message
    // below is chosen by. The attributes may be destroyed right after, as a created thread no
    // longer depends on them.
    int rc = pthread_create(&thread, &attr, body, nullptr);
    pthread_attr_destroy(&attr);
    if (rc == 0)
        return 0;
    const char *cause = rc == EAGAIN   ? "too much thread numbers."
                        : rc == EINVAL ? "thread id illegality."
                                       : "unknown.";
    LOG(MOD_SESSION, 1, "pthread_create(%s) failed, show cause: ? %s\n", name, cause);
    return -1;
}

// 0 means that the thread was created, not that the server listens: configuration, firewall and
// sockets are handled inside the thread, and their failures appear in the log alone.
int init_CRS()
{
    return start_connreq_thread(conn_req_ser, "p_CRS");
}
