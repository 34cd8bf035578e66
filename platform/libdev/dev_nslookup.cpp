/*
 * Host device library: the name lookup diagnostic (TR-181
 * Device.DNS.Diagnostics.NSLookupDiagnostics).
 *
 * A resolver of the library's own (RFC 1035): for each repetition one A
 * and one AAAA query for HostName go in UDP datagrams to the DNSServer
 * itself (port 53; the first nameserver of /etc/resolv.conf when empty; a
 * server given by name is found through the system's resolver first), so
 * the server and the time in the results are the real ones. Each
 * repetition waits at most Timeout for its answers, the whole test at most
 * LOOKUP_LIMIT_MS. Settings and results live in memory like the ping's;
 * the Result table is handed to the agent's tree with cwmp_sync_instances.
 */
#include "dev_diag_run.h"
#include "dev_probe.h"
#include "dev_util.h"
#include "libdev.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <poll.h>
#include <string>
#include <unistd.h>
#include <vector>

using namespace devdiag;

namespace
{

// Also the size of the result array and the upper bound the repetitions setting is held to, so the
// index in lookup() stays inside the array.
const int LOOKUP_MAX_REPETITIONS = 10;
const int LOOKUP_MAX_TIMEOUT_MS = 10000;
// Caps the sum of the per-repetition waits: ten repetitions of 10000 ms would otherwise take 100
// seconds.
const long long LOOKUP_LIMIT_MS = 60000;
const int LOOKUP_MAX_ADDRESSES = 10;
const uint16_t DNS_PORT = 53;
/* Other record types (a CNAME before the addresses) are passed over. */
const uint16_t TYPE_A = 1, TYPE_AAAA = 28, CLASS_IN = 1;
const int RCODE_NXDOMAIN = 3;

// The settings as the handlers below read and write them. A run works on its own copy, so a
// setting changed during the run does not reach queries still to be sent.
struct lookup_params {
    char host[257] = "";
    char server[257] = "";
    char iface[257] = "";
    int timeout_ms = 5000;
    int repetitions = 1;
};

// One row of the Result table. Plain character arrays let lookup() zero a row with memset and let
// result_text() reach any text column through a member pointer. 46 bytes is the longest IPv6 text
// with its terminating NUL, here once per address.
struct lookup_result {
    char status[32];
    char answer_type[20];
    char name[257];
    char addresses[LOOKUP_MAX_ADDRESSES * 46];
    char server_ip[64];
    unsigned response_ms;
};

// Rows r[0] to r[count - 1] are filled; row k is instance k + 1. success counts those of them
// whose status is "Success".
struct lookup_results {
    unsigned success = 0;
    unsigned count = 0;
    lookup_result r[LOOKUP_MAX_REPETITIONS] = {};
};

// These three are shared between the running test and the parameter handlers. run_nslookup()
// touches them only while it holds lock().
lookup_params params;
lookup_results results;
char state[32] = "None";

// Takes no lock itself. With count back at 0, result_at() answers empty values for instances the
// tree still holds.
void clear_results()
{
    results = lookup_results();
}

// Ties the state text and the clearing function to this test for the shared helpers state_param(),
// text_param() and uint_param().
const test_desc LOOKUP = {T_NSLOOKUP, state, sizeof(state), clear_results};

/* A host name as DNS carries it: labels of letters, digits, '-' and '_'. */
bool check_name(const char *t)
{
    // label counts the characters since the last dot, so "a..b" fails at the second dot. A single
    // trailing dot passes, because nothing is checked after the loop, and query() copes with it.
    // An empty text passes too; callers that need a name must test for that.
    size_t len = strlen(t), label = 0;
    if (len > 253)
        return false;
    for (const char *c = t; *c; c++) {
        if (*c == '.') {
            if (label == 0)
                return false;
            label = 0;
            continue;
        }
        if (!isalnum(static_cast<unsigned char>(*c)) && *c != '-' && *c != '_')
            return false;
        if (++label > 63)
            return false;
    }
    return true;
}

// check_name() accepts an empty text, which is no host to look up, hence the extra test.
bool check_host(const char *t)
{
    return *t && check_name(t);
}

/* Empty (the device's server), a numeric address or a name. */
bool check_server(const char *t)
{
    in6_addr a6;
    return !*t || inet_pton(AF_INET6, t, &a6) == 1 || check_name(t);
}

// Accepts a path only if it leads to an instance that exists now. The name found is dropped:
// lookup() maps the path again, as the instance may be gone by the time the test runs.
bool check_iface(const char *t)
{
    char name[64];
    return devutil::diag_interface_ifname(t, name, sizeof(name)) == 0;
}

/* The first nameserver of /etc/resolv.conf. */
bool default_server(char *out, size_t width)
{
    FILE *f = fopen("/etc/resolv.conf", "re");
    if (!f)
        return false;
    char line[512];
    bool found = false;
    // Lines that do not begin with "nameserver" are passed over, and so is an address that would
    // not fit in out whole; the loop ends at the first one that does.
    while (!found && fgets(line, sizeof(line), f)) {
        char addr[64];
        found = sscanf(line, " nameserver %63s", addr) == 1 &&
                snprintf(out, width, "%s", addr) < static_cast<int>(width);
    }
    fclose(f);
    return found;
}

// Builds the query: a 12-byte header with the recursion-desired bit (0x01 in byte 2) and a
// question count of 1, then the name, type and class. The name must have passed check_name(): an
// empty label would end the name early and one over 63 bytes would read as a compression pointer.
std::vector<uint8_t> query(uint16_t id, const char *name, uint16_t type)
{
    std::vector<uint8_t> q = {static_cast<uint8_t>(id >> 8),
                              static_cast<uint8_t>(id),
                              0x01,
                              0x00,
                              0,
                              1,
                              0,
                              0,
                              0,
                              0,
                              0,
                              0};
    // Each label goes out behind its length: "ab.c" becomes 2 'a' 'b' 1 'c', and the zero byte
    // after the loop closes the name. With a trailing dot the loop ends after the last label, so
    // no empty label is added.
    for (const char *p = name; *p;) {
        const char *dot = strchr(p, '.');
        size_t n = dot ? static_cast<size_t>(dot - p) : strlen(p);
        q.push_back(static_cast<uint8_t>(n));
        q.insert(q.end(), p, p + n);
        p += n;
        if (*p == '.')
            p++;
    }
    q.push_back(0);
    q.push_back(static_cast<uint8_t>(type >> 8));
    q.push_back(static_cast<uint8_t>(type));
    q.push_back(0);
    q.push_back(CLASS_IN);
    return q;
}

/* Reads a (maybe compressed) name at *pos into out; false when malformed. */
bool read_name(const uint8_t *m, size_t len, size_t *pos, std::string *out)
{
    // p walks the message while *pos is moved once, to the byte after the name where it stands in
    // the record. A pointer c0 0c at offset 40 sets *pos to 42 and reading goes on at offset 12.
    size_t p = *pos;
    bool jumped = false;
    out->clear();
    // Every label and every pointer costs a hop, so pointers that lead back to themselves end in
    // failure instead of an endless loop.
    for (int hops = 0; hops < 64; hops++) {
        if (p >= len)
            return false;
        uint8_t n = m[p];
        if (n == 0) {
            if (!jumped)
                *pos = p + 1;
            return true;
        }
        // Both top bits set mark a pointer; the other 14 bits are an offset from the start of the
        // message.
        if ((n & 0xc0) == 0xc0) {
            if (p + 1 >= len)
                return false;
            if (!jumped)
                *pos = p + 2;
            jumped = true;
            p = static_cast<size_t>((n & 0x3f) << 8 | m[p + 1]);
            continue;
        }
        // Top bits 01 and 10 are not a plain label and are refused, as is a label that runs past
        // the end of the message.
        if ((n & 0xc0) || p + 1 + n > len)
            return false;
        if (!out->empty())
            *out += '.';
        out->append(reinterpret_cast<const char *>(m + p + 1), n);
        p += 1 + n;
    }
    return false;
}

// came without valid means that a reply arrived but could not be read to its end. lookup_once()
// needs the difference to tell a timeout from a bad answer.
struct dns_answer {
    bool came = false;
    bool valid = false;
    int rcode = 0;
    bool authoritative = false;
    std::string name; /* owner of the last address record */
    std::vector<std::string> addresses;
    long long at_ms = 0;
};

// Walks the question and answer sections with every read checked against len. valid is set only
// after the last answer record; addresses read before a damaged record stay in the list.
void parse_answer(const uint8_t *m, size_t len, dns_answer *a)
{
    a->came = true;
    if (len < 12)
        return;
    a->rcode = m[3] & 0x0f;
    a->authoritative = (m[2] & 0x04) != 0;
    unsigned qd = static_cast<unsigned>(m[4] << 8 | m[5]);
    unsigned an = static_cast<unsigned>(m[6] << 8 | m[7]);
    size_t pos = 12;
    std::string name;
    for (unsigned i = 0; i < qd; i++) {
        if (!read_name(m, len, &pos, &name) || pos + 4 > len)
            return;
        // Skips the type and class that follow the name in a question.
        pos += 4;
    }
    for (unsigned i = 0; i < an; i++) {
        // Ten fixed bytes follow the owner's name: type (2), class (2), TTL (4) and data length
        // (2), which is why the length is read at offset 8.
        if (!read_name(m, len, &pos, &name) || pos + 10 > len)
            return;
        uint16_t type = static_cast<uint16_t>(m[pos] << 8 | m[pos + 1]);
        uint16_t rdlen = static_cast<uint16_t>(m[pos + 8] << 8 | m[pos + 9]);
        pos += 10;
        if (pos + rdlen > len)
            return;
        char text[64] = "";
        if (type == TYPE_A && rdlen == 4)
            inet_ntop(AF_INET, m + pos, text, sizeof(text));
        else if (type == TYPE_AAAA && rdlen == 16)
            inet_ntop(AF_INET6, m + pos, text, sizeof(text));
        // text stays empty for other types and for an address of the wrong length, so those
        // records are stepped over by rdlen alone. After a CNAME, name is therefore the owner of
        // the address and not the name asked for.
        if (*text) {
            a->addresses.push_back(text);
            a->name = name;
        }
        pos += rdlen;
    }
    a->valid = true;
}

/* One repetition: the A and AAAA queries and their answers. false when
 * the run was stopped. */
bool lookup_once(const lookup_params &p, const target &server, const char *ifname,
                 long long deadline, const stop_check &stop, lookup_result &out)
{
    // Filled in before anything can fail, so that a failed repetition also shows which server was
    // asked.
    snprintf(out.server_ip, sizeof(out.server_ip), "%s", server.text);
    snprintf(out.answer_type, sizeof(out.answer_type), "None");
    int fd = socket(server.family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_storage src = {};
    socklen_t src_len = 0;
    if (fd >= 0 && *ifname && iface_address(ifname, server.family, &src, &src_len) == 0 &&
        bind(fd, reinterpret_cast<sockaddr *>(&src), src_len) != 0) {
        close(fd);
        fd = -1;
    }
    // Connecting a UDP socket makes the kernel pass on only datagrams from this server and report
    // an unreachable port as ECONNREFUSED. A failure here is a result of this repetition, so the
    // return is true; false is kept for a stopped run.
    if (fd < 0 || connect(fd, reinterpret_cast<const sockaddr *>(&server.addr), server.len) != 0) {
        if (fd >= 0)
            close(fd);
        snprintf(out.status, sizeof(out.status), "Error_DNSServerNotAvailable");
        return true;
    }
    static unsigned counter;
    // The counter moves by 2 because a repetition uses two ids. With process id 100 the first base
    // is 97702 modulo 65536, 32166, so the queries carry 32166 and 32167 and the next repetition
    // starts at 32168.
    uint16_t base = static_cast<uint16_t>(getpid() * 977 + __atomic_add_fetch(&counter, 2, 0));
    uint16_t ids[2] = {base, static_cast<uint16_t>(base + 1)};
    long long start = now_ms();
    bool sent = true;
    for (int i = 0; i < 2; i++) {
        std::vector<uint8_t> q = query(ids[i], p.host, i == 0 ? TYPE_A : TYPE_AAAA);
        // Once one send fails the next is not tried; refused then starts as true and the waiting
        // loop is skipped.
        sent = sent && send(fd, q.data(), q.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(q.size());
    }
    dns_answer answers[2];
    bool refused = !sent;
    while (sent && !(answers[0].came && answers[1].came)) {
        if (stop()) {
            close(fd);
            return false;
        }
        long long left = deadline - now_ms();
        if (left <= 0)
            break;
        pollfd pf = {fd, POLLIN, 0};
        // Waits at most 100 ms at a time so that stop() is asked again soon, and less when the
        // deadline is nearer. A timeout and an interrupted poll both lead back to these checks.
        if (poll(&pf, 1, static_cast<int>(left < 100 ? left : 100)) <= 0)
            continue;
        uint8_t buf[4096];
        ssize_t n = recv(fd, buf, sizeof(buf), 0);
        if (n < 0) {
            /* ECONNREFUSED: nothing listens at the server's port. */
            refused = refused || errno == ECONNREFUSED;
            if (refused)
                break;
            continue;
        }
        // Drops what is shorter than a header or lacks the response bit (0x80 in byte 2).
        if (n < 12 || !(buf[2] & 0x80))
            continue;
        uint16_t id = static_cast<uint16_t>(buf[0] << 8 | buf[1]);
        // The id tells which query is answered, as replies may come in either order. A repeated
        // reply is ignored, so the time and content of the first one stand.
        for (int i = 0; i < 2; i++)
            if (id == ids[i] && !answers[i].came) {
                parse_answer(buf, static_cast<size_t>(n), &answers[i]);
                answers[i].at_ms = now_ms();
            }
    }
    close(fd);
    std::string list;
    int got = 0;
    const dns_answer *first = nullptr;
    // IPv4 addresses come first in the list, being answers[0]. Six IPv6 addresses of 39 characters
    // take 239 with their commas; a seventh would make 279 and is left out. first becomes the
    // earlier reply, which gives the response time and, on failure, the status.
    for (const dns_answer &a : answers) {
        if (a.came && (!first || a.at_ms < first->at_ms))
            first = &a;
        for (const std::string &addr : a.addresses) {
            /* At most ten, and only whole ones in a value of 255 characters. */
            if (got == LOOKUP_MAX_ADDRESSES || list.size() + 1 + addr.size() > 255)
                break;
            list += (got++ ? "," : "") + addr;
        }
    }
    // The difference is turned into microseconds plus one, so a reply within the same millisecond
    // passes 1 rather than 0, and one after 12 ms passes 12001. Without a reply the field keeps
    // its 0.
    if (first)
        out.response_ms =
            ms_of_us(static_cast<unsigned long long>(first->at_ms - start) * 1000 + 1);
    const dns_answer *with = !answers[0].addresses.empty()   ? &answers[0]
                             : !answers[1].addresses.empty() ? &answers[1]
                                                             : nullptr;
    // One address from either reply makes a success. The owner name and the authoritative flag
    // come from the A reply if it held addresses, while the list may mix both families.
    if (with) {
        snprintf(out.status, sizeof(out.status), "Success");
        snprintf(out.answer_type, sizeof(out.answer_type), "%s",
                 with->authoritative ? "Authoritative" : "NonAuthoritative");
        snprintf(out.name, sizeof(out.name), "%s", with->name.c_str());
        snprintf(out.addresses, sizeof(out.addresses), "%s", list.c_str());
        return true;
    }
    // The order matters: a refused port has no reply either and must not be called a timeout.
    // Response code 0 without addresses, or 3, blames the name; another code, such as 2 (server
    // failure), blames the server.
    const char *status = refused         ? "Error_DNSServerNotAvailable"
                         : !first        ? "Error_Timeout"
                         : !first->valid ? "Error_Other"
                         : first->rcode == 0 || first->rcode == RCODE_NXDOMAIN
                             ? "Error_HostNameNotResolved"
                             : "Error_DNSServerNotAvailable";
    snprintf(out.status, sizeof(out.status), "%s", status);
    return true;
}

// Returns the final state text, or null when the run was stopped. Errors found before the first
// query return with r.count still 0, so the Result table is empty.
const char *lookup(const lookup_params &p, lookup_results &r, const stop_check &stop)
{
    char ifname[64];
    if (devutil::diag_interface_ifname(p.iface, ifname, sizeof(ifname)) != 0)
        return "Error_Other";
    char server_name[257];
    snprintf(server_name, sizeof(server_name), "%s", p.server);
    if (!*server_name && !default_server(server_name, sizeof(server_name)))
        return "Error_DNSServerNotResolved";
    target server;
    if (resolve(server_name, AF_UNSPEC, &server) != 0)
        return "Error_DNSServerNotResolved";
    // The port lies in a family-specific structure, so it is set once resolve() has shown which
    // family the server has.
    if (server.family == AF_INET)
        reinterpret_cast<sockaddr_in *>(&server.addr)->sin_port = htons(DNS_PORT);
    else
        reinterpret_cast<sockaddr_in6 *>(&server.addr)->sin6_port = htons(DNS_PORT);
    long long end = now_ms() + LOOKUP_LIMIT_MS;
    for (int i = 0; i < p.repetitions; i++) {
        lookup_result &one = r.r[r.count];
        memset(&one, 0, sizeof(one));
        // Past the overall limit a row is still written, without sending, so count ends equal to
        // the repetitions. With ten of 10000 ms and a silent server, six use up the 60 seconds and
        // four are filled in at once.
        if (now_ms() >= end) {
            snprintf(one.status, sizeof(one.status), "Error_Timeout");
        } else {
            long long deadline = now_ms() + p.timeout_ms;
            if (!lookup_once(p, server, ifname, deadline < end ? deadline : end, stop, one))
                return nullptr;
        }
        r.success += !strcmp(one.status, "Success");
        r.count++;
    }
    /* A failure of every attempt is the test's error (TR-181). */
    return r.success ? "Complete" : "Error_Other";
}

void sync_results()
{
    // Looked up at run time, so the library also loads into a program that does not export this
    // function; the call is then left out. Call this without holding lock(): the instance handler
    // below takes it, and the mutex is not recursive.
    auto sync = reinterpret_cast<int (*)(const char *)>(dlsym(RTLD_DEFAULT, "cwmp_sync_instances"));
    if (sync)
        sync("Device.DNS.Diagnostics.NSLookupDiagnostics.Result.");
}

/* The result a parameter of Result.{i}. reads (under the lock); empty for
 * one the tree still shows after its results went. */
const lookup_result *result_at(const int *locate)
{
    // The pointer may lead into results, so it is good only while the caller holds the lock.
    static const lookup_result none = {};
    if (!locate || locate[0] < 1 || static_cast<unsigned>(locate[0]) > results.count)
        return &none;
    return &results.r[locate[0] - 1];
}

// Serves every text column; the array size N is deduced from the member pointer. Anything but a
// read (op 0) is refused.
template <size_t N> int result_text(int op, void *v, int *locate, char (lookup_result::*field)[N])
{
    std::lock_guard<std::mutex> g(lock());
    if (op != 0 || !v)
        return -1;
    return devutil::text_out(v, result_at(locate)->*field);
}

} // namespace

// Returns 0 when begin() lets no run start, -1 when the run was stopped or its outcome is not to
// be kept, and 1 when results were stored. The lock is held only to copy settings and to publish,
// never during the queries.
int devdiag::run_nslookup()
{
    lookup_params p;
    run_ref ref = {T_NSLOOKUP, 0};
    {
        std::lock_guard<std::mutex> g(lock());
        if (!begin(T_NSLOOKUP, state, &ref.gen))
            return 0;
        p = params;
    }
    sync_results();
    /* The results are large: built on the heap, not the thread's stack. */
    auto *r = new lookup_results();
    const char *outcome = lookup(p, *r, stop_check{run_stopped, &ref});
    {
        std::lock_guard<std::mutex> g(lock());
        // finish() stands first so that it is called even when lookup() returned null.
        if (!finish(T_NSLOOKUP, ref.gen) || !outcome) {
            delete r;
            return -1;
        }
        // Results and state change under one hold of the lock, so a reader that takes it cannot
        // find the new state beside old rows.
        results = *r;
        snprintf(state, sizeof(state), "%s", outcome);
    }
    delete r;
    sync_results();
    return 1;
}

extern "C" int dev_nslookup_state(int op, void *v, int *)
{
    return state_param(LOOKUP, true, op, v);
}
extern "C" int dev_nslookup_interface(int op, void *v, int *)
{
    return text_param(LOOKUP, params.iface, sizeof(params.iface), check_iface, op, v);
}
extern "C" int dev_nslookup_host(int op, void *v, int *)
{
    return text_param(LOOKUP, params.host, sizeof(params.host), check_host, op, v);
}
extern "C" int dev_nslookup_server(int op, void *v, int *)
{
    return text_param(LOOKUP, params.server, sizeof(params.server), check_server, op, v);
}
extern "C" int dev_nslookup_timeout(int op, void *v, int *)
{
    return uint_param(LOOKUP, &params.timeout_ms, 1, LOOKUP_MAX_TIMEOUT_MS, op, v);
}
extern "C" int dev_nslookup_repetitions(int op, void *v, int *)
{
    // The upper limit is what keeps a run within the result array.
    return uint_param(LOOKUP, &params.repetitions, 1, LOOKUP_MAX_REPETITIONS, op, v);
}
extern "C" int dev_nslookup_success(int op, void *v, int *)
{
    return uint_result(&results.success, op, v);
}
extern "C" int dev_nslookup_result_count(int op, void *v, int *)
{
    return uint_result(&results.count, op, v);
}
extern "C" int dev_nslookup_result_instances(int *buf, int *, int max)
{
    if (!buf)
        return -1;
    std::lock_guard<std::mutex> g(lock());
    // Instance numbers run from 1 to count without gaps; entries of buf beyond them are left as
    // they were.
    for (unsigned i = 0; i < results.count && static_cast<int>(i) < max; i++)
        buf[i] = static_cast<int>(i + 1);
    return 0;
}
/* The ACS neither adds nor deletes results. */
extern "C" int dev_nslookup_result_object(int, void *, int *)
{
    return -1;
}
extern "C" int dev_nslookup_result_status(int op, void *v, int *locate)
{
    return result_text(op, v, locate, &lookup_result::status);
}
extern "C" int dev_nslookup_result_answer_type(int op, void *v, int *locate)
{
    return result_text(op, v, locate, &lookup_result::answer_type);
}
extern "C" int dev_nslookup_result_name(int op, void *v, int *locate)
{
    return result_text(op, v, locate, &lookup_result::name);
}
extern "C" int dev_nslookup_result_addresses(int op, void *v, int *locate)
{
    return result_text(op, v, locate, &lookup_result::addresses);
}
extern "C" int dev_nslookup_result_server(int op, void *v, int *locate)
{
    return result_text(op, v, locate, &lookup_result::server_ip);
}
extern "C" int dev_nslookup_result_time(int op, void *v, int *locate)
{
    // The one numeric column, so it cannot go through result_text(). An instance without a row
    // reads 0.
    std::lock_guard<std::mutex> g(lock());
    if (op != 0 || !v)
        return -1;
    *static_cast<int *>(v) = static_cast<int>(result_at(locate)->response_ms);
    return 0;
}
