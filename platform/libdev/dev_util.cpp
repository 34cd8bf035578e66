/*
 * Host device library helpers: store access, value checks and host network
 * facts. Nothing here keeps state between calls (writes are counted for the
 * address watcher, dev_watch.cpp).
 */
#include "dev_util.h"

#include <tavel.h>

#include <arpa/inet.h>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <string>
#include <vector>

namespace devutil
{

// Wraps the record store, checks text values and asks the kernel for interface and route facts.
// Store calls open a handle, do their work and close it again, and the integer and text helpers
// are built on store_read and store_write. Writes and deletions also bump the counter by which the
// address watcher tells the agent's changes from the device's. Interface queries go through one
// ioctl helper and route queries through one walker of the kernel's table. Output buffers belong
// to the caller and must hold at least one byte.
int store_read(unsigned id, void *buf, int size)
{
    int h = open_tavel(0, 0);
    if (h < 0)
        return -1;
    int n = read_tavel(h, id, buf, size, 0);
    close_tavel(h);
    return n;
}

int store_write(unsigned id, const void *buf, int size)
{
    // Counted before the store changes: a poll falling between the write and a later count would
    // report the agent's own change as the device's. A write that then fails is counted too, which
    // only makes the next poll take its values unreported.
    note_store_write();
    int h = open_tavel(0, 0);
    if (h < 0)
        return -1;
    int rc = write_tavel(h, id, buf, size, 0);
    close_tavel(h);
    return rc;
}

namespace
{
struct match_ctx {
    unsigned mask, pattern;
    std::vector<unsigned> ids;
};
void collect_matching(unsigned id, void *arg)
{
    auto *m = static_cast<match_ctx *>(arg);
    if ((id & m->mask) == m->pattern)
        m->ids.push_back(id);
}
} // namespace

// An id matches when its bits under mask equal pattern, so pattern must have no bits outside mask.
// Mask 0xfffff000 with pattern 0x641000 removes 0x641000 to 0x641fff. Ids are gathered first and
// deleted once the listing has returned.
int store_delete_matching(unsigned mask, unsigned pattern)
{
    note_store_write();
    int h = open_tavel(0, 0);
    if (h < 0)
        return -1;
    match_ctx m{mask, pattern, {}};
    list_tavel(h, collect_matching, &m);
    for (unsigned id : m.ids)
        delete_tavel(h, id);
    close_tavel(h);
    return 0;
}

void store_text(unsigned id, char *out, size_t width, const char *def)
{
    memset(out, 0, width);
    // Reading one byte less than width keeps the last zeroed byte as terminator, even for a record
    // stored without one.
    int n = store_read(id, out, static_cast<int>(width - 1));
    if (n <= 0 || out[0] == '\0')
        snprintf(out, width, "%s", def);
}

int store_set_text(unsigned id, const char *text)
{
    // The terminating null is stored too, so empty text becomes a one-byte record, which
    // store_text answers with its default.
    return store_write(id, text, static_cast<int>(strlen(text) + 1));
}

int store_int(unsigned id, int def)
{
    int v = 0;
    // A record shorter than four bytes, such as a 2-byte one, yields def rather than a half-filled
    // integer.
    return store_read(id, &v, 4) == 4 ? v : def;
}

int store_set_int(unsigned id, int value)
{
    return store_write(id, &value, 4);
}

int text_out(void *value, const char *text)
{
    if (!value)
        return -1;
    snprintf(static_cast<char *>(value), DEV_VALUE_LEN, "%s", text);
    return 0;
}

bool valid_text(const char *text, size_t max_len)
{
    return text && strlen(text) <= max_len && !strpbrk(text, "\r\n");
}

bool valid_ipv4(const char *text)
{
    in_addr a;
    return text && inet_pton(AF_INET, text, &a) == 1;
}

bool valid_mask(const char *text)
{
    in_addr a;
    if (!text || inet_pton(AF_INET, text, &a) != 1)
        return false;
    uint32_t m = ntohl(a.s_addr);
    uint32_t host_part = ~m;
    return (host_part & (host_part + 1)) == 0;
}

bool valid_ifname(const char *text)
{
    // IFNAMSIZ counts the terminating null, so a name has at most IFNAMSIZ - 1 characters.
    if (!text || !*text || strlen(text) >= IFNAMSIZ)
        return false;
    for (const char *p = text; *p; p++)
        if (!(isalnum(static_cast<unsigned char>(*p)) || *p == '.' || *p == '_' || *p == '-'))
            return false;
    return true;
}

bool valid_url(const char *text)
{
    if (!valid_text(text, 255))
        return false;
    const char *rest = nullptr;
    if (!strncmp(text, "http://", 7))
        rest = text + 7;
    else if (!strncmp(text, "https://", 8))
        rest = text + 8;
    return rest && *rest && *rest != '/' && !strchr(rest, ' ');
}

bool one_of(const char *text, const char *const *list)
{
    for (; text && *list; list++)
        if (!strcmp(text, *list))
            return true;
    return false;
}

namespace
{
int if_ioctl(const char *ifname, unsigned long req, ifreq *ifr)
{
    // The check guarantees that the name fits ifr_name uncut; a shortened name could address
    // another interface.
    if (!valid_ifname(ifname))
        return -1;
    // The socket only gives the ioctl a descriptor to work on; it is neither bound nor connected.
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0)
        return -1;
    memset(ifr, 0, sizeof(*ifr));
    snprintf(ifr->ifr_name, IFNAMSIZ, "%s", ifname);
    int rc = ioctl(fd, req, ifr);
    close(fd);
    return rc;
}

int addr_out(const sockaddr *sa, char *out, size_t width)
{
    if (sa->sa_family != AF_INET)
        return -1;
    const auto *sin = reinterpret_cast<const sockaddr_in *>(sa);
    return inet_ntop(AF_INET, &sin->sin_addr, out, static_cast<socklen_t>(width)) ? 0 : -1;
}
} // namespace

int host_if_ipv4(const char *ifname, char *out, size_t width)
{
    ifreq ifr;
    if (if_ioctl(ifname, SIOCGIFADDR, &ifr) != 0)
        return -1;
    return addr_out(&ifr.ifr_addr, out, width);
}

int host_source_ipv4(const char *url, char *out, size_t width)
{
    if (!url)
        return -1;
    const char *p = strstr(url, "://");
    p = p ? p + 3 : url;
    if (const char *at = strpbrk(p, "@/"); at && *at == '@')
        p = at + 1;
    size_t len = strcspn(p, ":/?#");
    if (len == 0 || len >= 256)
        return -1;
    std::string host(p, len);
    addrinfo hints = {};
    // Restricting the lookup to IPv4 makes the first result fit the AF_INET socket below.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo *res = nullptr;
    if (getaddrinfo(host.c_str(), "9", &hints, &res) != 0 || !res)
        return -1;
    int rc = -1;
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd >= 0) {
        sockaddr_in local = {};
        socklen_t sl = sizeof(local);
        /* A datagram socket's connect only picks the route. */
        if (connect(fd, res->ai_addr, res->ai_addrlen) == 0 &&
            getsockname(fd, reinterpret_cast<sockaddr *>(&local), &sl) == 0)
            rc = addr_out(reinterpret_cast<sockaddr *>(&local), out, width);
        close(fd);
    }
    freeaddrinfo(res);
    return rc;
}

int host_if_mask(const char *ifname, char *out, size_t width)
{
    ifreq ifr;
    if (if_ioctl(ifname, SIOCGIFNETMASK, &ifr) != 0)
        return -1;
    return addr_out(&ifr.ifr_netmask, out, width);
}

int host_if_mac(const char *ifname, char *out, size_t width)
{
    ifreq ifr;
    if (if_ioctl(ifname, SIOCGIFHWADDR, &ifr) != 0)
        return -1;
    const auto *m = reinterpret_cast<const unsigned char *>(ifr.ifr_hwaddr.sa_data);
    snprintf(out, width, "%02X:%02X:%02X:%02X:%02X:%02X", m[0], m[1], m[2], m[3], m[4], m[5]);
    return 0;
}

int host_if_counter(const char *ifname, const char *counter, unsigned long long *out)
{
    /* /proc/net/dev is the reading process's network namespace (sysfs is
     * the one it was mounted in): receive bytes packets errs drop fifo
     * frame compressed multicast, then transmit bytes packets errs drop. */
    static const char *const fields[] = {"rx_bytes", "rx_packets", "rx_errors", "rx_dropped",
                                         "",         "",           "",          "multicast",
                                         "tx_bytes", "tx_packets", "tx_errors", "tx_dropped"};
    int index = -1;
    for (int i = 0; i < 12; i++)
        if (fields[i][0] && !strcmp(fields[i], counter))
            index = i;
    if (index < 0 || !valid_ifname(ifname))
        return -1;
    FILE *f = fopen("/proc/net/dev", "re");
    if (!f)
        return -1;
    char line[512];
    int rc = -1;
    size_t len = strlen(ifname);
    while (rc != 0 && fgets(line, sizeof(line), f)) {
        const char *p = line + strspn(line, " ");
        if (strncmp(p, ifname, len) != 0 || p[len] != ':')
            continue;
        p += len + 1;
        unsigned long long v[12] = {};
        if (sscanf(p, "%llu %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu", &v[0], &v[1],
                   &v[2], &v[3], &v[4], &v[5], &v[6], &v[7], &v[8], &v[9], &v[10], &v[11]) == 12) {
            *out = v[index];
            rc = 0;
        }
    }
    fclose(f);
    return rc;
}

int host_if_operstate(const char *ifname, char *out, size_t width)
{
    ifreq ifr;
    if (if_ioctl(ifname, SIOCGIFFLAGS, &ifr) != 0)
        return -1;
    const char *state = !(ifr.ifr_flags & IFF_UP)        ? "down"
                        : !(ifr.ifr_flags & IFF_RUNNING) ? "lowerlayerdown"
                                                         : "up";
    snprintf(out, width, "%s", state);
    return 0;
}

bool host_if_running(const char *ifname)
{
    ifreq ifr;
    if (if_ioctl(ifname, SIOCGIFFLAGS, &ifr) != 0)
        return false;
    // IFF_UP is the administrative state and IFF_RUNNING the operational one, so an enabled port
    // without a link counts as not running.
    return (ifr.ifr_flags & IFF_UP) && (ifr.ifr_flags & IFF_RUNNING);
}

namespace
{
/* Walks /proc/net/route; fn(ifname, destination, gateway) returns true to stop. */
template <typename Fn> void walk_routes(Fn fn)
{
    FILE *f = fopen("/proc/net/route", "r");
    if (!f)
        return;
    char line[256];
    // The first line holds the column titles and is dropped.
    if (!fgets(line, sizeof(line), f)) {
        fclose(f);
        return;
    }
    while (fgets(line, sizeof(line), f)) {
        // "%16s" stores up to 16 characters plus a null, hence the extra byte.
        char ifname[IFNAMSIZ + 1] = {};
        unsigned dest = 0, gw = 0;
        if (sscanf(line, "%16s %x %x", ifname, &dest, &gw) == 3 && fn(ifname, dest, gw))
            break;
    }
    fclose(f);
}
} // namespace

int host_if_gateway(const char *ifname, char *out, size_t width)
{
    int rc = -1;
    walk_routes([&](const char *name, unsigned dest, unsigned gw) {
        // Destination 0 is the default route; one without a gateway is directly attached and has
        // no address to give, so the walk goes on.
        if (dest != 0 || gw == 0 || strcmp(name, ifname) != 0)
            return false;
        in_addr a;
        a.s_addr = gw; /* the kernel prints it in network order */
        rc = inet_ntop(AF_INET, &a, out, static_cast<socklen_t>(width)) ? 0 : -1;
        return true;
    });
    return rc;
}

void host_nth_ifname(int n, char *out, size_t width)
{
    out[0] = '\0';
    struct if_nameindex *list = if_nameindex();
    if (!list)
        return;
    int seen = 0;
    for (struct if_nameindex *i = list; i->if_index != 0; i++) {
        if (!strcmp(i->if_name, "lo"))
            continue;
        // Counting starts at 1, so an n of 0 or less matches nothing and out stays empty.
        if (++seen == n) {
            snprintf(out, width, "%s", i->if_name);
            break;
        }
    }
    if_freenameindex(list);
}

void host_wan_ifname(char *out, size_t width)
{
    out[0] = '\0';
    walk_routes([&](const char *name, unsigned dest, unsigned) {
        // Unlike host_if_gateway, this accepts a default route without a gateway, as on
        // point-to-point links.
        if (dest != 0)
            return false;
        snprintf(out, width, "%s", name);
        return true;
    });
    // An empty out marks that the previous choice found nothing, so the order of these steps is
    // the order of preference.
    if (!out[0])
        host_nth_ifname(1, out, width);
    if (!out[0])
        snprintf(out, width, "lo");
}

bool tr181_model()
{
    int h = open_tavel(0, 0);
    if (h < 0)
        return false;
    int v = 0;
    // An absent record leaves v at 0, which selects the other data model.
    read_tavel(h, 0x30000a, &v, 4, 1);
    close_tavel(h);
    return v != 0;
}

} // namespace devutil
