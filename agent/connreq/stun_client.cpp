/*
 * stun_client: Binding Requests, keep-alive, back-off and the report of
 * the mapped address; UDP connection requests go to the udp unit.
 *
 * Responses count only when they come from the STUN server and carry the
 * transaction ID of one of our unanswered requests (IDs drawn from the
 * kernel's random source): nobody else can move the reported address.
 */
#include "connreq/stun_client.h"

#include "connreq/conn_req_server.h"
#include "connreq/udp.h"
#include "model/CLI.h"
#include "model/TRF_param.h"
#include "model/dev_func.h"
#include "runtime/acs_url.h"
#include "runtime/agent_conf.h"
#include "runtime/global_res.h"
#include "runtime/logger.h"
#include "session/event.h"
#include "transport/comm.h"
#include "transport/sha1.h"

#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

static const char LOG_UNIT[] = "stun_client";

static uint16_t get16(const unsigned char *p)
{
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

static void put16(unsigned char *p, unsigned v)
{
    p[0] = static_cast<unsigned char>(v >> 8);
    p[1] = static_cast<unsigned char>(v);
}

static long now_ms()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

static void new_transaction_id(unsigned char id[STUN_ID_LEN])
{
    size_t got = 0;
    while (got < STUN_ID_LEN) {
        ssize_t n = getrandom(id + got, STUN_ID_LEN - got, 0);
        if (n > 0)
            got += static_cast<size_t>(n);
        else if (errno != EINTR)
            break;
    }
    /* Each byte below 128, as servers of the old RFC 3489 era expect. */
    for (int i = 0; i < STUN_ID_LEN; i++)
        id[i] &= 0x7f;
}

static void remember_id(stun_state *st, const unsigned char id[STUN_ID_LEN])
{
    if (st->id_count == STUN_IDS_KEPT) {
        memmove(st->ids[0], st->ids[1], sizeof(st->ids[0]) * (STUN_IDS_KEPT - 1));
        st->id_count--;
    }
    memcpy(st->ids[st->id_count++], id, STUN_ID_LEN);
}

static bool known_id(const stun_state *st, const unsigned char id[STUN_ID_LEN])
{
    for (int i = 0; i < st->id_count; i++)
        if (memcmp(st->ids[i], id, STUN_ID_LEN) == 0)
            return true;
    return false;
}

static int put_attr(unsigned char *buf, int len, unsigned type, const void *value, size_t vlen)
{
    put16(buf + len, type);
    put16(buf + len + 2, static_cast<unsigned>(vlen));
    if (vlen)
        memcpy(buf + len + 4, value, vlen);
    return len + 4 + static_cast<int>(vlen);
}

int encode_binding_request_message(stun_state *st, unsigned char *buf)
{
    unsigned char id[STUN_ID_LEN];
    new_transaction_id(id);
    remember_id(st, id);
    put16(buf, STUN_BINDING_REQUEST);
    memcpy(buf + 4, id, STUN_ID_LEN);
    int len = STUN_HEADER_LEN;
    len = put_attr(buf, len, STUN_ATTR_CONNECTION_REQUEST_BINDING, STUN_CRB_VALUE,
                   strlen(STUN_CRB_VALUE));
    if (st->mark_binding_change)
        len = put_attr(buf, len, STUN_ATTR_BINDING_CHANGE, nullptr, 0);
    size_t ulen = strlen(st->conf.username);
    bool with_user = false;
    if (ulen > 0) {
        if (ulen % 4 != 0) {
            LOG(MOD_STUN, 2, "User name is not the module 4\n");
        } else {
            len = put_attr(buf, len, STUN_ATTR_USERNAME, st->conf.username, ulen);
            with_user = true;
        }
    }
    if (st->mark_integrity && with_user) {
        size_t plen = strlen(st->conf.password);
        if (plen % 4 != 0) {
            LOG(MOD_STUN, 2, "Password is not the moudle 4\n");
        } else {
            put16(buf + 2, static_cast<unsigned>(len + 24 - STUN_HEADER_LEN));
            unsigned char mac[STUN_HMAC_LEN];
            hmac_sha1(buf, static_cast<size_t>(len), st->conf.password, plen, mac);
            len = put_attr(buf, len, STUN_ATTR_MESSAGE_INTEGRITY, mac, sizeof(mac));
        }
    }
    put16(buf + 2, static_cast<unsigned>(len - STUN_HEADER_LEN));
    return len;
}

static int parse_stun_address(const unsigned char *v, int vlen, stun_address *out)
{
    if (vlen != 8)
        return -1;
    if (v[1] != 1) {
        LOG(MOD_STUN, 2, "Can't support which family is not IPV4\n");
        return -1;
    }
    out->port = get16(v + 2);
    out->addr = static_cast<uint32_t>(v[4]) << 24 | static_cast<uint32_t>(v[5]) << 16 |
                static_cast<uint32_t>(v[6]) << 8 | v[7];
    return 0;
}

static int parse_stun_error_code(const unsigned char *v, int vlen, stun_message *m)
{
    if (vlen < 4)
        return -1;
    if (v[0] != 0 || v[1] != 0) {
        LOG(MOD_STUN, 2, "error attr unused value is error\n");
        return -1;
    }
    int rlen = vlen - 4;
    if (rlen % 4 != 0 || rlen >= 256) {
        LOG(MOD_STUN, 2, "The reason length is invalid\n");
        return -1;
    }
    m->has_error = true;
    m->error_class = v[2] & 0x07;
    m->error_number = v[3];
    memcpy(m->reason, v + 4, static_cast<size_t>(rlen));
    m->reason[rlen] = '\0';
    return 0;
}

static int parse_stun_unknown_attr(const unsigned char *v, int vlen, stun_message *m)
{
    if (vlen % 4 != 0 || vlen < 4 || vlen > 40)
        return -1;
    m->has_unknown = true;
    m->unknown_count = vlen / 2;
    for (int i = 0; i < m->unknown_count; i++)
        m->unknown[i] = get16(v + 2 * i);
    return 0;
}

static int parse_stun_msg_integrity(const unsigned char *v, int vlen, bool last, stun_message *m)
{
    if (vlen != STUN_HMAC_LEN || !last)
        return -1;
    m->has_integrity = true;
    memcpy(m->integrity, v, STUN_HMAC_LEN);
    return 0;
}

static int parse_binding_response(uint16_t type, const unsigned char *v, int vlen, bool last,
                                  stun_message *m)
{
    switch (type) {
    case STUN_ATTR_MAPPED_ADDRESS:
        m->has_mapped = parse_stun_address(v, vlen, &m->mapped) == 0;
        return m->has_mapped ? 0 : -1;
    case STUN_ATTR_SOURCE_ADDRESS:
        m->has_source = parse_stun_address(v, vlen, &m->source) == 0;
        return m->has_source ? 0 : -1;
    case STUN_ATTR_CHANGED_ADDRESS:
        m->has_changed = parse_stun_address(v, vlen, &m->changed) == 0;
        return m->has_changed ? 0 : -1;
    case STUN_ATTR_REFLECTED_FROM:
        m->has_reflected = parse_stun_address(v, vlen, &m->reflected) == 0;
        return m->has_reflected ? 0 : -1;
    case STUN_ATTR_MESSAGE_INTEGRITY:
        return parse_stun_msg_integrity(v, vlen, last, m);
    /* stund (Vovida 0.97) echoes USERNAME and adds XOR-MAPPED-ADDRESS as
     * 0x0020 to every Binding Response: both are skipped, not refused. */
    case STUN_ATTR_USERNAME:
    case STUN_ATTR_XOR_MAPPED_ADDRESS:
        return 0;
    default:
        if (type >= STUN_ATTR_OPTIONAL_FIRST)
            return 0;
        LOG(MOD_STUN, 2, "Unknow attr!\n");
        return -1;
    }
}

static int parse_binding_error_response(uint16_t type, const unsigned char *v, int vlen,
                                        stun_message *m)
{
    switch (type) {
    case STUN_ATTR_ERROR_CODE:
        return parse_stun_error_code(v, vlen, m);
    case STUN_ATTR_UNKNOWN_ATTRIBUTES:
        return parse_stun_unknown_attr(v, vlen, m);
    default:
        if (type >= STUN_ATTR_OPTIONAL_FIRST)
            return 0;
        LOG(MOD_STUN, 2, "unknow attr\n");
        return -1;
    }
}

static int parse_stun_header(const unsigned char *buf, int len, stun_message *m)
{
    if (len < STUN_HEADER_LEN) {
        LOG(MOD_STUN, 2, "Message too small for header\n");
        return -1;
    }
    m->type = get16(buf);
    m->length = get16(buf + 2);
    if (m->length + STUN_HEADER_LEN != len) {
        LOG(MOD_STUN, 2, "Message length is invalied\n");
        return -1;
    }
    memcpy(m->id, buf + 4, STUN_ID_LEN);
    return 0;
}

int parse_msg(const unsigned char *buf, int len, stun_message *out)
{
    memset(out, 0, sizeof(*out));
    if (len > 0 && isalpha(buf[0])) {
        char text[STUN_DATAGRAM_MAX + 1];
        int n = len < STUN_DATAGRAM_MAX ? len : STUN_DATAGRAM_MAX;
        memcpy(text, buf, static_cast<size_t>(n));
        text[n] = '\0';
        if (check_udp_request(text) == 0) {
            LOG(MOD_STUN, 3, "process udp connection request success.\n");
            return 1;
        }
        LOG(MOD_STUN, 2, "process udp connection request fail!\n");
        return -1;
    }
    if (parse_stun_header(buf, len, out) != 0)
        return -1;
    if (out->type != STUN_BINDING_RESPONSE && out->type != STUN_BINDING_ERROR_RESPONSE) {
        LOG(MOD_STUN, 2, "msg type doesn't suport!\n");
        return -1;
    }
    int pos = STUN_HEADER_LEN;
    while (pos < len) {
        if (len - pos < 4) {
            LOG(MOD_STUN, 2, "Body length is small for attr\n");
            return -1;
        }
        uint16_t type = get16(buf + pos);
        int vlen = get16(buf + pos + 2);
        if (vlen == 0 || vlen % 4 != 0) {
            LOG(MOD_STUN, 2, "attr val length not module 4 or is NULL\n");
            return -1;
        }
        if (vlen > len - pos - 4) {
            LOG(MOD_STUN, 2, "Body length is small for attr\n");
            return -1;
        }
        const unsigned char *v = buf + pos + 4;
        bool last = pos + 4 + vlen == len;
        int rc = out->type == STUN_BINDING_RESPONSE
                     ? parse_binding_response(type, v, vlen, last, out)
                     : parse_binding_error_response(type, v, vlen, out);
        if (rc != 0)
            return -1;
        pos += 4 + vlen;
    }
    return 0;
}

int check_HMAC_from_server(const unsigned char *datagram, int len)
{
    stun_info conf;
    if (get_stun_conf(&conf) != 0)
        return -1;
    size_t plen = strlen(conf.password);
    int rc = -1;
    if (plen % 4 != 0) {
        LOG(MOD_STUN, 2, "Password is not the moudle 4!\n");
    } else if (len >= STUN_HEADER_LEN + 24) {
        unsigned char mac[STUN_HMAC_LEN];
        hmac_sha1(datagram, static_cast<size_t>(len - 24), conf.password, plen, mac);
        unsigned char diff = 0;
        for (int i = 0; i < STUN_HMAC_LEN; i++)
            diff |= static_cast<unsigned char>(mac[i] ^ datagram[len - STUN_HMAC_LEN + i]);
        rc = diff == 0 ? 0 : -1;
    }
    memset(&conf, 0, sizeof(conf));
    return rc;
}

struct stun_report {
    const char *addr;
    int nat;
};

static int edit_report(stun_info *rec, void *arg)
{
    auto *r = static_cast<stun_report *>(arg);
    COPY_FIELD(rec->udp_conn_req_addr, r->addr);
    rec->nat_detected = r->nat;
    return 0;
}

/* UDPConnectionRequestAddressNotificationLimit: the last report of a new
 * address (monotonic ms, -1 none yet) and a change not yet reported because
 * it came sooner. Kept across set-ups: new settings do not reset the limit. */
static long s_addr_reported_ms = -1;
static bool s_addr_report_held;

bool addr_report_due(long now, long last_report, int limit_s)
{
    return limit_s <= 0 || last_report < 0 || now - last_report >= limit_s * 1000L;
}

int set_stun_value(const stun_address *mapped, stun_state *st, int nat)
{
    stun_info cur;
    if (get_stun_conf(&cur) != 0) {
        LOG(MOD_STUN, 1, "Get STUN info failed\n");
        return -1;
    }
    char addr[64];
    in_addr ia;
    ia.s_addr = htonl(mapped->addr);
    char dotted[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &ia, dotted, sizeof(dotted));
    snprintf(addr, sizeof(addr), "%s:%d", dotted, mapped->port);
    COPY_FIELD(st->conf.udp_conn_req_addr, addr);
    st->conf.nat_detected = nat;

    const char *prefix = tr181 ? "Device" : "InternetGatewayDevice";
    char names[2][128];
    int count = 0;
    bool addr_changed = strcmp(addr, cur.udp_conn_req_addr) != 0;
    bool nat_changed = nat != cur.nat_detected;
    /* A new address is reported at most once per notification limit; one
     * that comes sooner is reported at the first response after it. */
    if (addr_changed)
        s_addr_report_held = true;
    long now = now_ms();
    if (s_addr_report_held && addr_report_due(now, s_addr_reported_ms, cur.notify_limit)) {
        snprintf(names[count++], sizeof(names[0]),
                 "%s.ManagementServer.UDPConnectionRequestAddress", prefix);
        s_addr_report_held = false;
        s_addr_reported_ms = now;
    } else if (addr_changed) {
        LOG(MOD_STUN, 3, "New UDP connection request address held by the notification limit\n");
    }
    if (nat_changed)
        snprintf(names[count++], sizeof(names[0]), "%s.ManagementServer.NATDetected", prefix);
    memset(&cur, 0, sizeof(cur));
    /* Only the two reported fields change: settings an ACS wrote meanwhile stay. */
    if (addr_changed || nat_changed) {
        stun_report report = {addr, nat};
        if (update_stun_conf(edit_report, &report) != 0)
            return -1;
    }
    if (count == 0)
        return addr_changed ? 1 : 0;
    LOG(MOD_STUN, 3, "UDP connection request address %s, NAT detected %d\n", addr, nat);
    const char *list[2] = {names[0], names[1]};
    pthread_mutex_lock(&tree_lock);
    int rc = val_changed(list, count);
    pthread_mutex_unlock(&tree_lock);
    if (rc == -1) {
        LOG(MOD_STUN, 1, "call val_changed() failed.\n");
        return -1;
    }
    if (rc == 2)
        sem_post(&SEM_INFORM);
    return addr_changed ? 1 : 0;
}

int handle_stun_response(stun_state *st, const stun_message *msg, const unsigned char *datagram,
                         int len)
{
    if (!known_id(st, msg->id)) {
        LOG(MOD_STUN, 2, "id is fail!\n");
        return -1;
    }
    st->accepted = true;
    st->id_count = 0; /* answered: older requests' responses are stale */
    if (msg->type == STUN_BINDING_RESPONSE) {
        if (st->mark_integrity) {
            if (!msg->has_integrity) {
                LOG(MOD_STUN, 2, "doesn't have msg integrity!\n");
                return -1;
            }
            if (check_HMAC_from_server(datagram, len) != 0) {
                LOG(MOD_STUN, 2, "check HMAC-SHA1 from binding response fail!\n");
                return -1;
            }
        }
        if (msg->has_mapped)
            st->last_mapped = msg->mapped;
        const stun_address &m = st->last_mapped;
        if (m.port == ntohs(st->local.sin_port) && m.addr == ntohl(st->local.sin_addr.s_addr))
            return set_stun_value(&m, st, 0) < 0 ? -1 : 0;
        int rc = set_stun_value(&m, st, 1);
        if (rc == 1) {
            st->mark_binding_change = true;
            return 1;
        }
        return rc;
    }
    if (msg->type == STUN_BINDING_ERROR_RESPONSE) {
        int cls = msg->error_class, num = msg->error_number;
        LOG(MOD_STUN, 2, "Binding Error Response %d%02d\n", cls, num);
        if (cls == 4 && (num == 1 || num == 32)) {
            st->mark_integrity = true;
            return 1;
        }
        if (cls == 4)
            return num == 20 ? 1 : -1;
        if (cls == 5)
            sleep(5);
        return 1;
    }
    return -1;
}

/* Wakes the thread when the ACS has changed its settings (or the ACS URL
 * its server defaults to): the waits on the socket and the back-off sleep
 * end at once, and the thread sets itself up again from stun.conf. Made
 * before the thread starts and never closed; without it (a test driving
 * the functions) nothing wakes. */
static int wake_pipe[2] = {-1, -1};

int stun_settings_changed()
{
    if (wake_pipe[1] < 0)
        return -1;
    char c = 1;
    ssize_t n;
    do
        n = write(wake_pipe[1], &c, 1);
    while (n < 0 && errno == EINTR);
    /* A full pipe already holds a wake-up the thread has not taken yet. */
    return n == 1 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) ? 0 : -1;
}

/* Taken right before the settings are read: a change written after the
 * read wakes the thread again. */
static void drain_wake()
{
    char buf[64];
    if (wake_pipe[0] >= 0)
        while (read(wake_pipe[0], buf, sizeof(buf)) > 0) {
        }
}

/* Sleeps up to ms (-1: until a change); true when the settings changed.
 * The wake-up stays in the pipe for the thread's next set-up. */
static bool wait_for_change(long ms)
{
    long end = now_ms() + ms;
    for (;;) {
        long left = ms < 0 ? -1 : end - now_ms();
        if (ms >= 0 && left <= 0)
            return false;
        pollfd p = {wake_pipe[0], POLLIN, 0};
        int r = poll(&p, 1, left > INT_MAX ? INT_MAX : static_cast<int>(left));
        if (r > 0)
            return true;
        if (r < 0 && errno != EINTR) {
            /* Nothing to wait on: keep the pace without it. */
            if (ms >= 0) {
                timespec ts = {left / 1000, (left % 1000) * 1000000L};
                nanosleep(&ts, nullptr);
                return false;
            }
            pause();
        }
    }
}

/* STUN error report: "X <OUI> StunError", then the back-off wait; 1 when
 * new settings ended the wait. */
static int add_stunserver_event(int wait_s)
{
    char oui[256] = "";
    if (call_dev_func(oui_dev_func, 0, oui, nullptr) == 0) {
        char code[EVENT_CODE_LEN];
        snprintf(code, sizeof(code), "X %s StunError", oui);
        if (add_event(code, "") == 0)
            LOG(MOD_STUN, 3, "Add event %s success\n", code);
        else
            LOG(MOD_STUN, 1, "Add event %s failed\n", code);
    } else {
        LOG(MOD_STUN, 1, "Invoke dev_func failed.\n");
    }
    sem_post(&SEM_INFORM);
    return wait_for_change(wait_s * 1000L) ? 1 : 0;
}

/* The first interface that is up and not a loopback; the loopback address
 * when there is none (then no NAT can be told from the mapping anyway). */
static uint32_t local_ipv4()
{
    ifaddrs *list = nullptr;
    uint32_t found = INADDR_LOOPBACK;
    if (getifaddrs(&list) != 0)
        return htonl(found);
    for (ifaddrs *i = list; i; i = i->ifa_next)
        if (i->ifa_addr && i->ifa_addr->sa_family == AF_INET && (i->ifa_flags & IFF_UP) &&
            !(i->ifa_flags & IFF_LOOPBACK)) {
            found = ntohl(reinterpret_cast<sockaddr_in *>(i->ifa_addr)->sin_addr.s_addr);
            break;
        }
    freeifaddrs(list);
    return htonl(found);
}

int stun_setup(stun_state *st)
{
    memset(st, 0, sizeof(*st));
    st->sock = -1;
    if (get_stun_conf(&st->conf) != 0) {
        LOG(MOD_STUN, 1, "Get STUN info failed\n");
        return -1;
    }
    if (st->conf.stun_enable != 1) {
        LOG(MOD_STUN, 2, "STUN is disabled\n");
        return 1;
    }
    agent_conf ac;
    if (get_agent_conf(&ac) != 0) {
        LOG(MOD_STUN, 1, "Get agent conf failed\n");
        return -1;
    }
    /* The ACS of the DHCP lease when the device has none of its own. */
    acs_url_with_dhcp(&ac);
    char ip[33], port[64], path[100];
    int scheme = 0, no_port = 0;
    int url_rc = dev_get_acs_ip_path(ac.url, nullptr, ip, port, path, &scheme, 0, &no_port);
    memset(&ac, 0, sizeof(ac));
    if (url_rc != 0)
        return -1;
    const char *host = st->conf.server_addr[0] ? st->conf.server_addr : ip;
    int server_port = st->conf.server_addr[0] ? st->conf.server_port : atoi(port);
    addrinfo hints = {}, *res = nullptr;
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    if (getaddrinfo(host, nullptr, &hints, &res) != 0 || !res) {
        LOG(MOD_STUN, 1, "get host error\n");
        return -1;
    }
    st->server = *reinterpret_cast<sockaddr_in *>(res->ai_addr);
    st->server.sin_port = htons(static_cast<uint16_t>(server_port));
    freeaddrinfo(res);
    st->sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (st->sock < 0) {
        LOG(MOD_STUN, 1, "Set socket error!\n");
        return -1;
    }
    st->local.sin_family = AF_INET;
    st->local.sin_addr.s_addr = local_ipv4();
    st->local.sin_port = htons(static_cast<uint16_t>(st->conf.local_port));
    int one = 1;
    if (setsockopt(st->sock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0)
        LOG(MOD_STUN, 2, "Set socket option error\n");
    while (bind(st->sock, reinterpret_cast<sockaddr *>(&st->local), sizeof(st->local)) != 0) {
        LOG(MOD_STUN, 1, "Bind STUN socket error!\n");
        if (wait_for_change(3000))
            return -1; /* set up again from the new settings */
    }
    char l[INET_ADDRSTRLEN], s[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &st->local.sin_addr, l, sizeof(l));
    inet_ntop(AF_INET, &st->server.sin_addr, s, sizeof(s));
    LOG(MOD_STUN, 3, "STUN from %s:%d to %s:%d\n", l, st->conf.local_port, s, server_port);
    st->backoff = st->conf.backoff;
    return 0;
}

/* Waits up to ms for a datagram: 1 received into buf (*len), 0 time out,
 * 2 the settings changed, -1 wait error, -2 receive error. */
static int wait_datagram(stun_state *st, unsigned char *buf, int *len, long ms, sockaddr_in *from)
{
    pollfd p[2] = {{st->sock, POLLIN, 0}, {wake_pipe[0], POLLIN, 0}};
    int r = poll(p, 2, ms < 0 ? 0 : static_cast<int>(ms));
    if (r < 0)
        return errno == EINTR ? 0 : -1;
    if (r == 0)
        return 0;
    if (p[1].revents & POLLIN)
        return 2;
    socklen_t fl = sizeof(*from);
    ssize_t n =
        recvfrom(st->sock, buf, STUN_DATAGRAM_MAX, 0, reinterpret_cast<sockaddr *>(from), &fl);
    if (n < 0) {
        LOG(MOD_STUN, 1, "receive message error!\n");
        return -2;
    }
    *len = static_cast<int>(n);
    return 1;
}

static bool from_server(const stun_state *st, const sockaddr_in *from)
{
    return from->sin_addr.s_addr == st->server.sin_addr.s_addr &&
           from->sin_port == st->server.sin_port;
}

/* One datagram: a UDP connection request goes to the udp unit, a response
 * of the server to one of our requests is handled. True only for the
 * latter (its verdict in *handled); anything else leaves the caller's wait
 * running, so strangers' datagrams neither add Binding Requests nor reset
 * the count of unanswered ones. */
static bool take_answer(stun_state *st, const unsigned char *buf, int len, const sockaddr_in *from,
                        int *handled)
{
    stun_message msg;
    int rc = parse_msg(buf, len, &msg);
    if (rc == -1)
        LOG(MOD_STUN, 2, "Parse msg error!\n");
    if (rc != 0)
        return false;
    if (!from_server(st, from)) {
        LOG(MOD_STUN, 2, "STUN message from a host other than the server dropped\n");
        return false;
    }
    if (!known_id(st, msg.id)) {
        LOG(MOD_STUN, 2, "id is fail!\n");
        return false;
    }
    *handled = handle_stun_response(st, &msg, buf, len);
    return true;
}

/* Seconds between Binding Requests that keep the NAT binding:
 * STUNMinimumKeepAlivePeriod, or STUNMaximumKeepAlivePeriod when that is
 * set (not -1) and shorter. */
int keepalive_period(const stun_info &conf)
{
    int period = conf.keepalive;
    if (conf.max_keepalive >= 1 && conf.max_keepalive < period)
        period = conf.max_keepalive;
    return period;
}

/* Binding Requests and keep-alive until new settings (1) or a failure
 * that stops the client (-1). */
static int run_binding(stun_state &st)
{
    unsigned char req[STUN_DATAGRAM_MAX], buf[STUN_DATAGRAM_MAX];
    for (;;) {
        int rlen = encode_binding_request_message(&st, req);
        if (sendto(st.sock, req, static_cast<size_t>(rlen), 0,
                   reinterpret_cast<sockaddr *>(&st.server), sizeof(st.server)) != rlen) {
            LOG(MOD_STUN, 1, "send bing req msg error!\n");
            return -1;
        }
        int len = 0;
        sockaddr_in from;
        int handled = 0;
        int w = 0;
        bool answered = false;
        long deadline = now_ms() + st.conf.resp_timeout * 1000L;
        /* The response timeout runs on through datagrams that are no answer. */
        while (!answered) {
            long left = deadline - now_ms();
            if (left <= 0) {
                w = 0;
                break;
            }
            w = wait_datagram(&st, buf, &len, left, &from);
            if (w < 0 || w == 2)
                break;
            if (w == 1)
                answered = take_answer(&st, buf, len, &from, &handled);
        }
        if (w == 2)
            return 1;
        if (w == -1) {
            LOG(MOD_STUN, 2, "Select error!\n");
            continue;
        }
        if (w == -2)
            return -1;
        if (!answered) {
            LOG(MOD_STUN, 2, "No response from STUN Server!\n");
            if (st.unanswered >= st.conf.retry_limit) {
                if (add_stunserver_event(st.backoff) != 0)
                    return 1;
                if (st.backoff < 24 * 3600)
                    st.backoff *= 2;
                st.unanswered = 1;
            } else {
                st.unanswered++;
            }
            continue;
        }
        st.unanswered = 0;
        if (handled == -1) {
            LOG(MOD_STUN, 2, "Handle stun message fail!\n");
            continue;
        }
        if (handled == 1) {
            LOG(MOD_STUN, 3, "Need retransmit binding request\n");
            continue;
        }
        /* Keep-alive: serve datagrams until the period has passed. The
         * ACS's STUNMaximumKeepAlivePeriod (-1: none) caps the period. */
        long end = now_ms() + keepalive_period(st.conf) * 1000L;
        bool resend_now = false;
        while (!resend_now) {
            long left = end - now_ms();
            if (left <= 0) {
                LOG(MOD_STUN, 4, "Time out need send request for keep alive.\n");
                break;
            }
            w = wait_datagram(&st, buf, &len, left, &from);
            if (w == 2)
                return 1;
            if (w < 0) {
                if (w == -1)
                    LOG(MOD_STUN, 1, "Select error!\n");
                return -1;
            }
            if (w == 0)
                continue;
            handled = 0;
            if (take_answer(&st, buf, len, &from, &handled) && handled == 1) {
                LOG(MOD_STUN, 3, "Need retransmit!\n");
                resend_now = true;
            }
        }
    }
}

/* The thread lives as long as the agent: the ACS may enable STUN or give it
 * a new server at any time, and a failure at start (no route, no name
 * service yet while the WAN comes up) must not leave the device without
 * UDP connection requests until the next restart. */
void *stun_client(void *)
{
    static stun_state st;
    load_udp_replay_state();
    long retry_s = 0;
    for (;;) {
        drain_wake();
        int rc = stun_setup(&st);
        if (rc == 0) {
            retry_s = 0;
            rc = run_binding(st);
        }
        if (st.sock >= 0) {
            close(st.sock);
            st.sock = -1;
        }
        if (rc == 1 && st.conf.stun_enable != 1) {
            wait_for_change(-1);
            continue;
        }
        if (rc == 1)
            continue; /* new settings: set up at once */
        /* Set up again later (the first back-off, doubling up to an hour),
         * or as soon as the settings change. */
        if (retry_s == 0)
            retry_s = st.conf.backoff > 0 ? st.conf.backoff : 30;
        else if (retry_s < 3600)
            retry_s = retry_s * 2 > 3600 ? 3600 : retry_s * 2;
        LOG(MOD_STUN, 1, "STUN client stopped; set up again in %ld s or when its settings change\n",
            retry_s);
        wait_for_change(retry_s * 1000L);
    }
    return nullptr;
}

/* Made before the thread, so a SetParameterValues never finds it missing. */
static int make_wake_pipe()
{
    if (wake_pipe[0] >= 0)
        return 0;
    int fds[2];
    if (pipe(fds) != 0)
        return -1;
    for (int fd : fds)
        if (fcntl(fd, F_SETFL, O_NONBLOCK) != 0 || fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
            close(fds[0]);
            close(fds[1]);
            return -1;
        }
    wake_pipe[0] = fds[0];
    wake_pipe[1] = fds[1];
    return 0;
}

int init_stun()
{
    if (make_wake_pipe() != 0)
        LOG(MOD_STUN, 1, "STUN settings pipe failed: new settings wait for a restart\n");
    return start_connreq_thread(stun_client, "p_stun");
}
