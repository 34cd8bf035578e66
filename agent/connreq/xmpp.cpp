/*
 * xmpp: the XMPP client thread that carries connection requests.
 *
 * One connection at a time, made, authenticated and served by p_xmpp
 * alone; the only shared state is what the model reports (s_state, behind
 * its mutex) and the event an accepted request raises.
 */
#include "connreq/xmpp.h"

#include "connreq/conn_req_common.h"
#include "connreq/conn_req_server.h"
#include "connreq/xmpp_sasl.h"
#include "connreq/xmpp_stanza.h"
#include "model/CLI.h"
#include "model/TRF_param.h"
#include "model/dev_func.h"
#include "session/soapgen.h"
#include "runtime/global_res.h"
#include "runtime/logger.h"
#include "transport/base64.h"
#include "transport/tls.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <netdb.h>
#include <poll.h>
#include <pthread.h>
#include <string>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

static const char LOG_UNIT[] = "xmpp";

/* ------------------------------------------------------------------ */
/* What the model reports */

static pthread_mutex_t s_state_lock = PTHREAD_MUTEX_INITIALIZER;
static struct {
    int instance;
    char status[16];
    char jid[XMPP_TEXT_MAX * 3];
    int tls;
    char last_change[32];
} s_state = {0, "Down", "", 0, "0001-01-01T00:00:00Z"};

static void now_utc(char *out, size_t size)
{
    time_t t = time(nullptr);
    struct tm tm;
    gmtime_r(&t, &tm);
    strftime(out, size, "%Y-%m-%dT%H:%M:%SZ", &tm);
}

/* Status moves (and LastChangeDate with it); jid nullptr keeps the one
 * reported, as ConnReqJabberID stays while a connection is lost. */
static void set_state(int instance, const char *status, const char *jid, int tls)
{
    pthread_mutex_lock(&s_state_lock);
    s_state.instance = instance;
    if (strcmp(s_state.status, status) != 0) {
        snprintf(s_state.status, sizeof(s_state.status), "%s", status);
        now_utc(s_state.last_change, sizeof(s_state.last_change));
    }
    if (jid)
        snprintf(s_state.jid, sizeof(s_state.jid), "%s", jid);
    s_state.tls = tls;
    pthread_mutex_unlock(&s_state_lock);
}

extern "C" int cwmp_xmpp_state(int *instance, char *status, size_t status_size, char *jid,
                               size_t jid_size, int *tls, char *last_change,
                               size_t last_change_size)
{
    pthread_mutex_lock(&s_state_lock);
    if (instance)
        *instance = s_state.instance;
    if (status && status_size)
        snprintf(status, status_size, "%s", s_state.status);
    if (jid && jid_size)
        snprintf(jid, jid_size, "%s", s_state.jid);
    if (tls)
        *tls = s_state.tls;
    if (last_change && last_change_size)
        snprintf(last_change, last_change_size, "%s", s_state.last_change);
    pthread_mutex_unlock(&s_state_lock);
    return 0;
}

/* ------------------------------------------------------------------ */
/* Settings */

/* A parameter's value as text, through its device function; "" when the
 * model lacks it. Runs under tree_lock. */
static void param_text(const char *path, char *out, size_t size, int op = DEV_OP_READ)
{
    out[0] = '\0';
    TRFParam *p = search_param(path);
    if (!p || p->rw == 1)
        return;
    int *locate = p->parent ? p->parent->locate : nullptr;
    if (p->type == 's' || p->type == 'd' || p->type == 'B') {
        char buf[1024] = {};
        if (call_dev_func(p->dev_func, op, buf, locate) == 0) {
            buf[sizeof(buf) - 1] = '\0';
            snprintf(out, size, "%s", buf);
        }
        memset(buf, 0, sizeof(buf));
    } else {
        int v = 0;
        if (call_dev_func(p->dev_func, 0, &v, locate) == 0)
            snprintf(out, size, p->type == 'u' ? "%u" : "%d", p->type == 'u' ? unsigned(v) : v);
    }
}

static long param_long(const char *path, long fallback)
{
    char text[32];
    param_text(path, text, sizeof(text));
    char *end = nullptr;
    long v = strtol(text, &end, 10);
    return text[0] && !*end ? v : fallback;
}

static bool param_bool(const char *path)
{
    char text[8];
    param_text(path, text, sizeof(text));
    return strcmp(text, "1") == 0 || strcmp(text, "true") == 0;
}

/* The instance number a reference such as "Device.XMPP.Connection.2" (a
 * trailing dot allowed) names, or 0. Runs under tree_lock. */
static int referenced_instance(const char *ref)
{
    char prefix[64];
    int plen = snprintf(prefix, sizeof(prefix), "%s.XMPP.Connection.", root.name);
    if (strncmp(ref, prefix, static_cast<size_t>(plen)) != 0)
        return 0;
    const char *n = ref + plen;
    char *end = nullptr;
    long v = strtol(n, &end, 10);
    if (end == n || v < 1 || v > 999 || (*end && strcmp(end, ".") != 0))
        return 0;
    return static_cast<int>(v);
}

/* The write count when the settings were last read. */
static unsigned s_seen_writes;

int xmpp_read_settings(xmpp_settings *out)
{
    memset(out, 0, sizeof(*out));
    s_seen_writes = dev_write_count();
    char base[64], path[PARAM_PATH_LEN];
    pthread_mutex_lock(&tree_lock);
    snprintf(path, sizeof(path), "%s.XMPP.Connection.", root.name);
    if (!search_object(path)) {
        pthread_mutex_unlock(&tree_lock);
        return -1;
    }
    char ref[XMPP_TEXT_MAX];
    snprintf(path, sizeof(path), "%s.ManagementServer.ConnReqXMPPConnection", root.name);
    param_text(path, ref, sizeof(ref));
    snprintf(path, sizeof(path), "%s.ManagementServer.ConnReqAllowedJabberIDs", root.name);
    param_text(path, out->allowed, sizeof(out->allowed));
    out->instance = referenced_instance(ref);
    snprintf(base, sizeof(base), "%s.XMPP.Connection.%d.", root.name, out->instance);
    auto at = [&](const char *leaf) {
        snprintf(path, sizeof(path), "%s%s", base, leaf);
        return path;
    };
    if (out->instance && search_object(base)) {
        out->enabled = param_bool(at("Enable"));
        param_text(at("Username"), out->username, sizeof(out->username));
        /* A secret reads back empty to the ACS; the client needs it. */
        param_text(at("Password"), out->password, sizeof(out->password), DEV_OP_READ_SECRET);
        param_text(at("Domain"), out->domain, sizeof(out->domain));
        param_text(at("Resource"), out->resource, sizeof(out->resource));
        out->use_tls = param_bool(at("UseTLS"));
        out->keepalive_s = static_cast<int>(param_long(at("KeepAliveInterval"), -1));
        out->connect_attempts = static_cast<unsigned>(param_long(at("ServerConnectAttempts"), 16));
        out->retry_initial_s =
            static_cast<unsigned>(param_long(at("ServerRetryInitialInterval"), 60));
        out->retry_multiplier =
            static_cast<unsigned>(param_long(at("ServerRetryIntervalMultiplier"), 2000));
        out->retry_max_s = static_cast<unsigned>(param_long(at("ServerRetryMaxInterval"), 30720));
        char algorithm[32];
        param_text(at("ServerConnectAlgorithm"), algorithm, sizeof(algorithm));
        out->server_table = strcmp(algorithm, "ServerTable") == 0;

        snprintf(path, sizeof(path), "%sServer.", base);
        TRFObject *table = search_object(path);
        for (TRFObject *i = table ? table->next_layer : nullptr; i; i = i->next) {
            int n = object_instance_number(i);
            if (n < 1 || out->server_count >= XMPP_SERVERS_MAX)
                continue;
            char sbase[96];
            snprintf(sbase, sizeof(sbase), "%sServer.%d.", base, n);
            auto sat = [&](const char *leaf) {
                snprintf(path, sizeof(path), "%s%s", sbase, leaf);
                return path;
            };
            if (!param_bool(sat("Enable")))
                continue;
            xmpp_server &s = out->servers[out->server_count];
            param_text(sat("ServerAddress"), s.address, sizeof(s.address));
            long port = param_long(sat("Port"), XMPP_DEFAULT_PORT);
            s.port = port > 0 && port < 65536 ? static_cast<unsigned>(port) : XMPP_DEFAULT_PORT;
            s.priority = static_cast<unsigned>(param_long(sat("Priority"), 0));
            if (s.address[0])
                out->server_count++;
        }
        /* lowest Priority first, the table's order among equals */
        for (int a = 1; a < out->server_count; a++)
            for (int b = a; b > 0 && out->servers[b].priority < out->servers[b - 1].priority; b--) {
                xmpp_server t = out->servers[b];
                out->servers[b] = out->servers[b - 1];
                out->servers[b - 1] = t;
            }
    }
    pthread_mutex_unlock(&tree_lock);
    if (!out->resource[0])
        snprintf(out->resource, sizeof(out->resource), "cwmp");
    if (out->keepalive_s == 0)
        out->keepalive_s = -1;
    return 0;
}

void xmpp_clear_settings(xmpp_settings *s)
{
    volatile char *p = s->password;
    for (size_t i = 0; i < sizeof(s->password); i++)
        p[i] = 0;
}

static bool same_settings(const xmpp_settings *a, const xmpp_settings *b)
{
    return memcmp(a, b, sizeof(*a)) == 0;
}

bool xmpp_jid_allowed(const char *allowed, const char *from)
{
    if (!allowed[0])
        return true;
    std::string jid = from;
    std::string bare = jid.substr(0, jid.find('/'));
    const char *p = allowed;
    while (*p) {
        const char *comma = strchr(p, ',');
        size_t len = comma ? static_cast<size_t>(comma - p) : strlen(p);
        std::string entry(p, len);
        while (!entry.empty() && entry.front() == ' ')
            entry.erase(0, 1);
        while (!entry.empty() && entry.back() == ' ')
            entry.pop_back();
        /* a full JID matches exactly, a bare one any resource of it */
        if (!entry.empty() && (entry.find('/') != std::string::npos ? entry == jid : entry == bare))
            return true;
        p += len;
        if (*p == ',')
            p++;
    }
    return false;
}

unsigned xmpp_retry_wait(const xmpp_settings *s, unsigned attempt)
{
    double mult = s->retry_multiplier < 1000 ? 1.0 : s->retry_multiplier / 1000.0;
    double low = s->retry_initial_s ? s->retry_initial_s : 1;
    for (unsigned i = 0; i < attempt && low < s->retry_max_s; i++)
        low *= mult;
    double high = low * mult;
    if (s->retry_max_s) {
        if (low > s->retry_max_s)
            low = s->retry_max_s;
        if (high > s->retry_max_s)
            high = s->retry_max_s;
    }
    unsigned r = 0;
    if (getrandom(&r, sizeof(r), 0) != static_cast<ssize_t>(sizeof(r)))
        r = static_cast<unsigned>(time(nullptr));
    unsigned lo = static_cast<unsigned>(low), hi = static_cast<unsigned>(high);
    return hi > lo ? lo + r % (hi - lo + 1) : lo;
}

/* ------------------------------------------------------------------ */
/* The connection */

struct xmpp_link {
    int fd = -1;
    bool tls = false;
    xmpp_parser parser;
    const char *why = "";
};

static void link_close(xmpp_link *l)
{
    if (l->fd >= 0) {
        if (l->tls)
            tls_detach(l->fd);
        close(l->fd);
    }
    l->fd = -1;
    l->tls = false;
}

static long long now_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

static int link_send(xmpp_link *l, const std::string &text)
{
    if (l->tls)
        return tls_send(l->fd, text.data(), text.size(), XMPP_STEP_TIMEOUT_S) == 0 ? 0 : -1;
    size_t done = 0;
    long long deadline = now_ms() + XMPP_STEP_TIMEOUT_S * 1000LL;
    while (done < text.size()) {
        ssize_t n = send(l->fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR)
            return -1;
        long long left = deadline - now_ms();
        struct pollfd pfd = {l->fd, POLLOUT, 0};
        if (left <= 0 || poll(&pfd, 1, static_cast<int>(left)) <= 0)
            return -1;
    }
    return 0;
}

/* The next item of the stream within timeout_ms: XMPP_NEED_MORE when none
 * came in time, XMPP_MALFORMED when the stream broke (l->why says how). */
static xmpp_item_kind link_next(xmpp_link *l, xmpp_node *node, long long timeout_ms)
{
    long long deadline = now_ms() + timeout_ms;
    for (;;) {
        xmpp_item_kind k = xmpp_next(&l->parser, node);
        if (k != XMPP_NEED_MORE) {
            if (k == XMPP_MALFORMED)
                l->why = l->parser.error.c_str();
            return k;
        }
        long long left = deadline - now_ms();
        if (left < 0)
            left = 0;
        char buf[4096];
        int n;
        if (l->tls) {
            n = tls_recv(l->fd, buf, sizeof(buf), static_cast<int>((left + 999) / 1000));
            if (n == -4)
                return XMPP_NEED_MORE;
        } else {
            struct pollfd pfd = {l->fd, POLLIN, 0};
            int w = poll(&pfd, 1, static_cast<int>(left));
            if (w == 0)
                return XMPP_NEED_MORE;
            if (w < 0 && errno == EINTR)
                continue;
            n = w < 0 ? -1 : static_cast<int>(recv(l->fd, buf, sizeof(buf), 0));
            if (n < 0 && (errno == EAGAIN || errno == EINTR))
                continue;
        }
        if (n == 0) {
            l->why = "the server closed the connection";
            return XMPP_MALFORMED;
        }
        if (n < 0) {
            l->why = "receive failed";
            return XMPP_MALFORMED;
        }
        if (!xmpp_feed(&l->parser, buf, static_cast<size_t>(n))) {
            l->why = l->parser.error.c_str();
            return XMPP_MALFORMED;
        }
    }
}

/* The next stanza within a step's time; nullptr-like false when none. */
static bool expect_stanza(xmpp_link *l, xmpp_node *node)
{
    xmpp_item_kind k = link_next(l, node, XMPP_STEP_TIMEOUT_S * 1000LL);
    if (k == XMPP_STANZA)
        return true;
    if (k == XMPP_NEED_MORE)
        l->why = "the server did not answer in time";
    else if (k == XMPP_STREAM_CLOSE)
        l->why = "the server ended the stream";
    return false;
}

static int connect_to(const char *host, unsigned port)
{
    struct addrinfo hints = {}, *res = nullptr;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_ADDRCONFIG;
    char service[8];
    snprintf(service, sizeof(service), "%u", port);
    if (getaddrinfo(host, service, &hints, &res) != 0)
        return -1;
    int fd = -1;
    for (struct addrinfo *a = res; a && fd < 0; a = a->ai_next) {
        fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0)
            continue;
        if (connect(fd, a->ai_addr, a->ai_addrlen) != 0 && errno != EINPROGRESS) {
            close(fd);
            fd = -1;
            continue;
        }
        struct pollfd pfd = {fd, POLLOUT, 0};
        int err = 0;
        socklen_t len = sizeof(err);
        if (poll(&pfd, 1, XMPP_STEP_TIMEOUT_S * 1000) != 1 ||
            getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
            close(fd);
            fd = -1;
        }
    }
    freeaddrinfo(res);
    return fd;
}

/* Sends a stream header and reads the server's header and features. */
static bool open_stream(xmpp_link *l, const xmpp_settings *s, xmpp_node *features)
{
    xmpp_parser_reset(&l->parser);
    std::string head = "<?xml version='1.0'?><stream:stream to=\"";
    xml_append_escaped(head, s->domain);
    head += "\" version='1.0' xmlns='jabber:client' "
            "xmlns:stream='http://etherx.jabber.org/streams'>";
    if (link_send(l, head) != 0) {
        l->why = "send failed";
        return false;
    }
    xmpp_node header;
    xmpp_item_kind k = link_next(l, &header, XMPP_STEP_TIMEOUT_S * 1000LL);
    if (k != XMPP_STREAM_OPEN) {
        if (k == XMPP_NEED_MORE)
            l->why = "no stream header in time";
        return false;
    }
    if (!expect_stanza(l, features))
        return false;
    if (features->ns != XMPP_NS_STREAMS || features->name != "features") {
        l->why = "no stream features";
        return false;
    }
    return true;
}

static std::string b64(const std::string &bytes)
{
    std::string out(BASE64_ENC_SIZE(bytes.size()), '\0');
    int n = Base64Enc(&out[0], bytes.data(), bytes.size());
    out.resize(static_cast<size_t>(n));
    return out;
}

static bool unb64(const std::string &text, std::string *out)
{
    std::string t;
    for (char c : text)
        if (c != ' ' && c != '\n' && c != '\r' && c != '\t')
            t += c;
    if (t == "=") {
        out->clear();
        return true;
    }
    out->assign(t.size() / 4 * 3 + 3, '\0');
    int n =
        Base64Dec(reinterpret_cast<unsigned char *>(&(*out)[0]), out->size(), t.c_str(), t.size());
    if (n < 0)
        return false;
    out->resize(static_cast<size_t>(n));
    return true;
}

static bool offers(const xmpp_node &features, const char *mechanism)
{
    const xmpp_node *m = xmpp_child(features, XMPP_NS_SASL, "mechanisms");
    if (!m)
        return false;
    for (const xmpp_node &c : m->children)
        if (c.ns == XMPP_NS_SASL && c.name == "mechanism" && c.text == mechanism)
            return true;
    return false;
}

static bool sasl_login(xmpp_link *l, const xmpp_settings *s, const xmpp_node &features)
{
    xmpp_node answer;
    if (offers(features, "SCRAM-SHA-1")) {
        scram_state st{};
        std::string first;
        if (scram_client_first(&st, s->username, nullptr, &first) != 0) {
            l->why = "no random source";
            return false;
        }
        if (link_send(l, "<auth xmlns='" XMPP_NS_SASL "' mechanism='SCRAM-SHA-1'>" + b64(first) +
                             "</auth>") != 0 ||
            !expect_stanza(l, &answer)) {
            scram_wipe(&st);
            return false;
        }
        std::string server_first, final_msg;
        if (answer.ns != XMPP_NS_SASL || answer.name != "challenge" ||
            !unb64(answer.text, &server_first) ||
            scram_client_final(&st, s->password, server_first, &final_msg) != 0) {
            scram_wipe(&st);
            l->why = answer.name == "failure" ? "the server refused the log-in"
                                              : "unusable SCRAM challenge";
            return false;
        }
        int sent =
            link_send(l, "<response xmlns='" XMPP_NS_SASL "'>" + b64(final_msg) + "</response>");
        wipe_string(&final_msg);
        if (sent != 0 || !expect_stanza(l, &answer)) {
            scram_wipe(&st);
            return false;
        }
        std::string server_final;
        /* the signature may come in a last challenge, or in the success */
        if (answer.ns == XMPP_NS_SASL && answer.name == "challenge") {
            if (!unb64(answer.text, &server_final) || !scram_verify_server(&st, server_final) ||
                link_send(l, "<response xmlns='" XMPP_NS_SASL "'/>") != 0 ||
                !expect_stanza(l, &answer)) {
                scram_wipe(&st);
                l->why = "the server did not prove it knows the password";
                return false;
            }
            server_final.clear();
        } else if (answer.ns == XMPP_NS_SASL && answer.name == "success" &&
                   !(unb64(answer.text, &server_final) && scram_verify_server(&st, server_final))) {
            scram_wipe(&st);
            l->why = "the server did not prove it knows the password";
            return false;
        }
        scram_wipe(&st);
    } else if (offers(features, "PLAIN")) {
        /* the password itself goes out: never without TLS */
        if (!l->tls) {
            l->why = "the server offers only PLAIN without TLS";
            return false;
        }
        std::string plain = sasl_plain(s->username, s->password);
        std::string enc = b64(plain);
        wipe_string(&plain);
        int sent =
            link_send(l, "<auth xmlns='" XMPP_NS_SASL "' mechanism='PLAIN'>" + enc + "</auth>");
        wipe_string(&enc);
        if (sent != 0 || !expect_stanza(l, &answer))
            return false;
    } else {
        l->why = "no SASL mechanism in common";
        return false;
    }
    if (answer.ns != XMPP_NS_SASL || answer.name != "success") {
        l->why = "the server refused the log-in";
        return false;
    }
    return true;
}

static bool bind_resource(xmpp_link *l, const xmpp_settings *s, const xmpp_node &features,
                          std::string *jid)
{
    if (!xmpp_child(features, XMPP_NS_BIND, "bind")) {
        l->why = "the server offers no resource binding";
        return false;
    }
    std::string req = "<iq type='set' id='bind1'><bind xmlns='" XMPP_NS_BIND "'><resource>";
    xml_append_escaped(req, s->resource);
    req += "</resource></bind></iq>";
    xmpp_node answer;
    if (link_send(l, req) != 0 || !expect_stanza(l, &answer))
        return false;
    const char *type = xmpp_attr(answer, "type");
    const xmpp_node *bind = xmpp_child(answer, XMPP_NS_BIND, "bind");
    const xmpp_node *j = bind ? xmpp_child(*bind, XMPP_NS_BIND, "jid") : nullptr;
    if (answer.name != "iq" || !type || strcmp(type, "result") != 0 || !j || j->text.empty()) {
        l->why = "resource binding refused";
        return false;
    }
    *jid = j->text;
    /* the old session step, where a server still asks for it */
    const xmpp_node *sess = xmpp_child(features, XMPP_NS_SESSION, "session");
    if (sess && !xmpp_child(*sess, XMPP_NS_SESSION, "optional")) {
        if (link_send(l, "<iq type='set' id='sess1'><session xmlns='" XMPP_NS_SESSION "'/></iq>") !=
                0 ||
            !expect_stanza(l, &answer))
            return false;
    }
    return link_send(l, "<presence/>") == 0;
}

/* Connects to one server and logs in; the bound JID in jid. */
static bool xmpp_login(xmpp_link *l, const xmpp_settings *s, const char *host, unsigned port,
                       std::string *jid)
{
    l->fd = connect_to(host, port);
    if (l->fd < 0) {
        l->why = "cannot connect";
        return false;
    }
    xmpp_node features;
    if (!open_stream(l, s, &features))
        return false;
    const xmpp_node *starttls = xmpp_child(features, XMPP_NS_TLS, "starttls");
    if (starttls) {
        xmpp_node answer;
        if (link_send(l, "<starttls xmlns='" XMPP_NS_TLS "'/>") != 0 || !expect_stanza(l, &answer))
            return false;
        if (answer.ns != XMPP_NS_TLS || answer.name != "proceed") {
            l->why = "the server refused STARTTLS";
            return false;
        }
        /* the certificate must be the domain's, as an ACS's must be its host's */
        if (tls_attach(l->fd, s->domain, XMPP_STEP_TIMEOUT_S) != 0) {
            l->why = "TLS handshake or certificate check failed";
            return false;
        }
        l->tls = true;
        if (!open_stream(l, s, &features))
            return false;
    } else if (s->use_tls) {
        l->why = "UseTLS is set and the server offers no STARTTLS";
        return false;
    }
    if (!sasl_login(l, s, features))
        return false;
    if (!open_stream(l, s, &features))
        return false;
    return bind_resource(l, s, features, jid);
}

/* ------------------------------------------------------------------ */
/* Connection requests */

static bool same_text(const std::string &a, const char *b)
{
    size_t bl = strlen(b);
    unsigned char diff = a.size() == bl ? 0 : 1;
    size_t n = a.size() < bl ? a.size() : bl;
    for (size_t i = 0; i < n; i++)
        diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

/* Requests answered per second, after a burst: the same bound as the TCP
 * server's challenges, so neither path is the cheaper one to flood. */
struct request_bucket {
    double tokens = CRS_CHALLENGE_BURST;
    long long last_ms = 0;
};

static bool take_token(request_bucket *b)
{
    long long now = now_ms();
    if (b->last_ms)
        b->tokens += (now - b->last_ms) * CRS_CHALLENGES_PER_S / 1000.0;
    if (b->tokens > CRS_CHALLENGE_BURST)
        b->tokens = CRS_CHALLENGE_BURST;
    b->last_ms = now;
    if (b->tokens < 1)
        return false;
    b->tokens -= 1;
    return true;
}

/* The start of the answer to iq, of type type, up to its attributes'
 * end: addressed back to its sender, with its id. */
static std::string iq_answer_head(const xmpp_node &iq, const char *type)
{
    std::string out = "<iq type='";
    out += type;
    out += "'";
    if (const char *from = xmpp_attr(iq, "from")) {
        out += " to=\"";
        xml_append_escaped(out, from);
        out += "\"";
    }
    if (const char *id = xmpp_attr(iq, "id")) {
        out += " id=\"";
        xml_append_escaped(out, id);
        out += "\"";
    }
    return out;
}

static std::string iq_error(const xmpp_node &iq, const char *type, const char *condition,
                            bool echo_request)
{
    std::string out = iq_answer_head(iq, "error") + ">";
    if (echo_request)
        out += "<connectionRequest xmlns='" XMPP_NS_CONNREQ "'><username/><password/>"
               "</connectionRequest>";
    out += "<error type='";
    out += type;
    out += "'><";
    out += condition;
    out += " xmlns='" XMPP_NS_STANZAS "'/></error></iq>";
    return out;
}

static std::string iq_result(const xmpp_node &iq)
{
    return iq_answer_head(iq, "result") + "/>";
}

/* The answer to one stanza ("" for none). */
static std::string serve_stanza(const xmpp_node &st, const xmpp_settings *s, request_bucket *b)
{
    if (st.name != "iq" || st.ns != XMPP_NS_CLIENT)
        return "";
    const char *type = xmpp_attr(st, "type");
    if (!type || (strcmp(type, "get") != 0 && strcmp(type, "set") != 0))
        return ""; /* results and errors are never answered */
    const xmpp_node *cr = xmpp_child(st, XMPP_NS_CONNREQ, "connectionRequest");
    if (!cr) {
        if (xmpp_child(st, XMPP_NS_PING, "ping"))
            return iq_result(st);
        return iq_error(st, "cancel", "service-unavailable", false);
    }
    const char *from = xmpp_attr(st, "from");
    if (!take_token(b)) {
        LOG(MOD_SESSION, 2, "XMPP connection request refused: too many requests\n");
        return iq_error(st, "wait", "resource-constraint", true);
    }
    if (!from || !xmpp_jid_allowed(s->allowed, from)) {
        LOG(MOD_SESSION, 1, "XMPP connection request from a sender not allowed refused\n");
        return iq_error(st, "cancel", "service-unavailable", true);
    }
    const xmpp_node *user = xmpp_child(*cr, XMPP_NS_CONNREQ, "username");
    const xmpp_node *pass = xmpp_child(*cr, XMPP_NS_CONNREQ, "password");
    cr_credentials cred;
    int have = get_cr_credentials(&cred);
    bool ok = have == 0 && user && pass && same_text(user->text, cred.username) &&
              same_text(pass->text, cred.password);
    clear_cr_credentials(&cred);
    if (!ok) {
        LOG(MOD_SESSION, 1, "XMPP connection request with wrong credentials refused\n");
        return iq_error(st, "cancel", "not-authorized", true);
    }
    LOG(MOD_SESSION, 2, "XMPP connection request accepted\n");
    raise_connection_request();
    return iq_result(st);
}

/* ConnReqJabberID is forced active: a new JID is a value change, the same
 * one after a reconnection is not. */
static void report_jid(const std::string &jid)
{
    static std::string reported;
    if (jid == reported)
        return;
    bool first = reported.empty();
    reported = jid;
    if (first && jid.empty())
        return;
    char name[PARAM_PATH_LEN];
    const char *names[] = {name};
    pthread_mutex_lock(&tree_lock);
    snprintf(name, sizeof(name), "%s.ManagementServer.ConnReqJabberID", root.name);
    int rc = search_param(name) ? val_changed(names, 1) : 0;
    pthread_mutex_unlock(&tree_lock);
    if (rc == 2)
        sem_post(&SEM_INFORM);
}

enum serve_end { SERVE_LOST, SERVE_CHANGED };

static serve_end serve(xmpp_link *l, const xmpp_settings *s)
{
    request_bucket bucket;
    long long next_keepalive = s->keepalive_s > 0 ? now_ms() + s->keepalive_s * 1000LL : 0;
    long long next_check = now_ms() + XMPP_SETTINGS_CHECK_S * 1000LL;
    for (;;) {
        long long now = now_ms();
        long long wait = next_check - now;
        if (next_keepalive && next_keepalive - now < wait)
            wait = next_keepalive - now;
        xmpp_node st;
        xmpp_item_kind k = link_next(l, &st, wait > 0 ? wait : 0);
        if (k == XMPP_MALFORMED) {
            LOG(MOD_SESSION, 1, "XMPP connection lost: %s\n", l->why);
            return SERVE_LOST;
        }
        if (k == XMPP_STREAM_CLOSE) {
            LOG(MOD_SESSION, 1, "XMPP connection lost: the server ended the stream\n");
            return SERVE_LOST;
        }
        if (k == XMPP_STANZA) {
            std::string answer = serve_stanza(st, s, &bucket);
            if (!answer.empty() && link_send(l, answer) != 0) {
                LOG(MOD_SESSION, 1, "XMPP connection lost: send failed\n");
                return SERVE_LOST;
            }
        }
        now = now_ms();
        if (next_keepalive && now >= next_keepalive) {
            if (link_send(l, " ") != 0) {
                LOG(MOD_SESSION, 1, "XMPP connection lost: keep-alive not sent\n");
                return SERVE_LOST;
            }
            next_keepalive = now + s->keepalive_s * 1000LL;
        }
        if (now >= next_check && dev_write_count() != s_seen_writes) {
            xmpp_settings fresh;
            bool changed = xmpp_read_settings(&fresh) != 0 || !same_settings(&fresh, s);
            xmpp_clear_settings(&fresh);
            if (changed)
                return SERVE_CHANGED;
        }
        if (now >= next_check)
            next_check = now + XMPP_SETTINGS_CHECK_S * 1000LL;
    }
}

/* Sleeps up to seconds, cut short when the settings change (looked at
 * every XMPP_SETTINGS_CHECK_S); true then. */
static bool wait_or_changed(const xmpp_settings *s, unsigned seconds)
{
    long long end = now_ms() + seconds * 1000LL;
    for (;;) {
        long long left = end - now_ms();
        if (left <= 0)
            return false;
        long long step =
            left < XMPP_SETTINGS_CHECK_S * 1000LL ? left : XMPP_SETTINGS_CHECK_S * 1000LL;
        struct timespec ts = {static_cast<time_t>(step / 1000),
                              static_cast<long>(step % 1000) * 1000000};
        nanosleep(&ts, nullptr);
        if (dev_write_count() == s_seen_writes)
            continue;
        xmpp_settings fresh;
        bool changed = xmpp_read_settings(&fresh) != 0 || !same_settings(&fresh, s);
        xmpp_clear_settings(&fresh);
        if (changed)
            return true;
    }
}

static void *p_xmpp(void *)
{
    unsigned attempt = 0;
    bool logged_off = false;
    for (;;) {
        xmpp_settings s;
        if (xmpp_read_settings(&s) != 0 || !s.enabled || !s.username[0] || !s.domain[0]) {
            set_state(s.instance, "Down", nullptr, 0);
            if (!logged_off)
                LOG(MOD_SESSION, 3, "XMPP connection requests off\n");
            logged_off = true;
            wait_or_changed(&s, 3600);
            xmpp_clear_settings(&s);
            attempt = 0;
            continue;
        }
        logged_off = false;
        bool up = false;
        bool changed = false;
        int servers = s.server_table ? s.server_count : 1;
        unsigned tries = s.connect_attempts ? s.connect_attempts : 1;
        /* each server its attempts in turn, lowest Priority first */
        int which =
            static_cast<int>((attempt / tries) % static_cast<unsigned>(servers ? servers : 1));
        const char *host = s.server_table && servers ? s.servers[which].address : s.domain;
        unsigned port = s.server_table && servers ? s.servers[which].port : XMPP_DEFAULT_PORT;
        if (s.server_table && !servers) {
            set_state(s.instance, "Error", nullptr, 0);
            LOG(MOD_SESSION, 1, "XMPP connection has no enabled server\n");
        } else {
            xmpp_link l;
            std::string jid;
            if (xmpp_login(&l, &s, host, port, &jid)) {
                LOG(MOD_SESSION, 2, "XMPP connected to %s as %s%s\n", host, jid.c_str(),
                    l.tls ? " over TLS" : "");
                set_state(s.instance, "Up", jid.c_str(), l.tls ? 1 : 0);
                report_jid(jid);
                up = true;
                changed = serve(&l, &s) == SERVE_CHANGED;
                if (changed)
                    link_send(&l, "</stream:stream>");
            } else {
                LOG(MOD_SESSION, 1, "XMPP connection to %s:%u failed: %s\n", host, port, l.why);
            }
            link_close(&l);
            set_state(s.instance, up ? "Down" : "Error", nullptr, 0);
        }
        if (changed || up) {
            /* a connection that was up starts the back-off over */
            attempt = 0;
            if (changed) {
                xmpp_clear_settings(&s);
                continue;
            }
        }
        unsigned wait = xmpp_retry_wait(&s, attempt);
        if (attempt < 64)
            attempt++;
        LOG(MOD_SESSION, 3, "XMPP reconnection in %u s\n", wait);
        wait_or_changed(&s, wait);
        xmpp_clear_settings(&s);
    }
    return nullptr;
}

int init_xmpp()
{
    /* a model without XMPP connections (TR-098) needs no thread */
    char path[64];
    pthread_mutex_lock(&tree_lock);
    snprintf(path, sizeof(path), "%s.XMPP.Connection.", root.name);
    bool has = search_object(path) != nullptr;
    pthread_mutex_unlock(&tree_lock);
    return has ? start_connreq_thread(p_xmpp, "p_xmpp") : 0;
}
