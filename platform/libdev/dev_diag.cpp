/*
 * Host device library: the TR-143 HTTP download and upload diagnostics.
 *
 * Their settings and results live in the agent's diagnostics files, read
 * and written through the agent's exported get_*diag_info/set_*diag_info,
 * found at call time with dlsym(RTLD_DEFAULT) so that the library also
 * loads into a program without them (the calls then fail). Setting
 * DiagnosticsState to "Requested" answers 2, upon which the agent runs
 * dev_diagnostic after the session, outside the session: it performs every
 * requested test (ping, trace route, name lookup, then the HTTP download
 * and upload against their URLs, each bounded in time) and writes the
 * outcome. Writes of a test's settings follow the cancel rules of
 * dev_diag_run.h. Times are UTC with microseconds and "Z".
 */
#include "dev_diag_run.h"
#include "dev_probe.h"
#include "dev_util.h"
#include "libdev.h"

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dlfcn.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

using namespace devutil;
using namespace devdiag;

namespace
{

const int OP_READ = 0;
const int OP_WRITE = 1;
const int TEST_LIMIT_S = 60;

// The agent's getter and setter for one record type. Both move the whole record, so changing a
// single field means get, modify, set.
template <typename Rec> struct diag_api {
    int (*get)(Rec *);
    int (*set)(const Rec *);
};

// Looks both functions up by name among the symbols already loaded in the process. It succeeds
// only when both are found, so callers must not use api after false. The cast is unchecked: the
// names given must belong to functions taking this Rec.
template <typename Rec> bool bind_api(diag_api<Rec> &api, const char *get, const char *set)
{
    api.get = reinterpret_cast<int (*)(Rec *)>(dlsym(RTLD_DEFAULT, get));
    api.set = reinterpret_cast<int (*)(const Rec *)>(dlsym(RTLD_DEFAULT, set));
    return api.get && api.set;
}

bool dl_api(diag_api<dldiag_info> &api)
{
    return bind_api(api, "get_dldiag_info", "set_dldiag_info");
}

bool ul_api(diag_api<uldiag_info> &api)
{
    return bind_api(api, "get_uldiag_info", "set_uldiag_info");
}

enum field_kind { F_TEXT, F_U16, F_INT };

// Describes one record field as data, so that field_op can serve text and numbers of either record
// with the same code. The offset must come from the same record type that field_op is instantiated
// with.
struct diag_field {
    size_t offset;
    field_kind kind;
    // Size of a text buffer with its terminating zero: 32 admits at most 31 characters. Numbers
    // leave it 0. It must not exceed the real array, since field_op writes up to this many bytes.
    size_t width;
    int low, high; /* accepted range of a number */
    // Extra test for a text value, run after the length and character checks; null means there is
    // none.
    bool (*check)(const char *);
    bool writable;
};

/* Marks DiagnosticsState; set_state judges the value. */
bool check_state(const char *)
{
    return true;
}

bool check_url(const char *t)
{
    return !strncmp(t, "http://", 7) && valid_url(t);
}

bool check_iface(const char *t)
{
    return valid_text(t, 255);
}

/* Times back to their default and counts to 0: no result of an earlier
 * run is read as the new one's. */
void clear_results(dldiag_info &d)
{
    for (char *t :
         {d.rom_time, d.bom_time, d.eom_time, d.tcp_open_request_time, d.tcp_open_response_time})
        snprintf(t, 32, "%s", "0000-00-00T00:00:00.000000");
    d.test_bytes_received = d.total_bytes_received = 0;
}

void clear_results(uldiag_info &d)
{
    for (char *t :
         {d.rom_time, d.bom_time, d.eom_time, d.tcp_open_request_time, d.tcp_open_response_time})
        snprintf(t, 32, "%s", "0000-00-00T00:00:00.000000");
    d.total_bytes_sent = 0;
}

void copy_counts(dldiag_info &to, const dldiag_info &from)
{
    to.test_bytes_received = from.test_bytes_received;
    to.total_bytes_received = from.total_bytes_received;
}

void copy_counts(uldiag_info &to, const uldiag_info &from)
{
    to.total_bytes_sent = from.total_bytes_sent;
}

/* Reads or writes one field of the record through the agent's functions,
 * under the diagnostics' lock (a run stores its results through the same
 * lock, so neither write undoes the other). */
template <typename Rec>
int field_op(diag_api<Rec> &api, test_kind kind, const diag_field &f, int op, void *value)
{
    std::lock_guard<std::mutex> g(lock());
    Rec rec;
    if (!value || api.get(&rec) != 0)
        return -1;
    auto *base = reinterpret_cast<unsigned char *>(&rec) + f.offset;
    if (op == OP_READ) {
        if (f.kind == F_TEXT)
            return text_out(value, reinterpret_cast<const char *>(base));
        int v = f.kind == F_U16 ? *reinterpret_cast<unsigned short *>(base)
                                : *reinterpret_cast<int *>(base);
        *static_cast<int *>(value) = v;
        return 0;
    }
    if (op != OP_WRITE || !f.writable)
        return -1;
    int rc = 0;
    if (f.check == check_state) {
        rc = set_state(kind, static_cast<const char *>(value), rec.state, sizeof(rec.state),
                       tr181_model(), nullptr);
        if (rc < 0)
            return rc;
        clear_results(rec);
    } else {
        if (f.kind == F_TEXT) {
            const char *text = static_cast<const char *>(value);
            if (strlen(text) >= f.width || !valid_text(text, f.width - 1) ||
                (f.check && !f.check(text)))
                return -2;
            snprintf(reinterpret_cast<char *>(base), f.width, "%s", text);
        } else {
            int v = *static_cast<int *>(value);
            if (v < f.low || v > f.high)
                return -2;
            if (f.kind == F_U16)
                *reinterpret_cast<unsigned short *>(base) = static_cast<unsigned short>(v);
            else
                *reinterpret_cast<int *>(base) = v;
        }
        rc = input_written(kind, rec.state, sizeof(rec.state), nullptr);
        if (rc == 0)
            clear_results(rec);
    }
    return api.set(&rec) == 0 ? rc : -1;
}

int dl_field(const diag_field &f, int op, void *value)
{
    diag_api<dldiag_info> api;
    return dl_api(api) ? field_op(api, T_DOWNLOAD, f, op, value) : -1;
}

int ul_field(const diag_field &f, int op, void *value)
{
    diag_api<uldiag_info> api;
    return ul_api(api) ? field_op(api, T_UPLOAD, f, op, value) : -1;
}

#define TEXT_RO(rec, field)                                                                        \
    {                                                                                              \
        offsetof(rec, field), F_TEXT, sizeof(rec::field), 0, 0, nullptr, false                     \
    }
#define INT_RO(rec, field)                                                                         \
    {                                                                                              \
        offsetof(rec, field), F_INT, 0, 0, 0, nullptr, false                                       \
    }

// Setting this field to "Requested" is what arms the download; dev_diagnostic looks for that same
// word.
const diag_field DL_STATE = {offsetof(dldiag_info, state), F_TEXT, 32, 0, 0, check_state, true};
const diag_field DL_IFACE = {
    offsetof(dldiag_info, interface), F_TEXT, 256, 0, 0, check_iface, true};
const diag_field DL_URL = {offsetof(dldiag_info, url), F_TEXT, 256, 0, 0, check_url, true};
const diag_field DL_DSCP = {offsetof(dldiag_info, dscp), F_U16, 0, 0, 63, nullptr, true};
const diag_field DL_PRIO = {
    offsetof(dldiag_info, ethernet_priority), F_U16, 0, 0, 7, nullptr, true};
const diag_field DL_ROM = TEXT_RO(dldiag_info, rom_time);
const diag_field DL_BOM = TEXT_RO(dldiag_info, bom_time);
const diag_field DL_EOM = TEXT_RO(dldiag_info, eom_time);
const diag_field DL_TEST = INT_RO(dldiag_info, test_bytes_received);
const diag_field DL_TOTAL = INT_RO(dldiag_info, total_bytes_received);
const diag_field DL_TCPREQ = TEXT_RO(dldiag_info, tcp_open_request_time);
const diag_field DL_TCPRESP = TEXT_RO(dldiag_info, tcp_open_response_time);

const diag_field UL_STATE = {offsetof(uldiag_info, state), F_TEXT, 32, 0, 0, check_state, true};
const diag_field UL_IFACE = {
    offsetof(uldiag_info, interface), F_TEXT, 256, 0, 0, check_iface, true};
const diag_field UL_URL = {offsetof(uldiag_info, url), F_TEXT, 256, 0, 0, check_url, true};
const diag_field UL_DSCP = {offsetof(uldiag_info, dscp), F_U16, 0, 0, 63, nullptr, true};
const diag_field UL_PRIO = {
    offsetof(uldiag_info, ethernet_priority), F_U16, 0, 0, 7, nullptr, true};
// Size of the body to upload, from 1 to 67108864 bytes (64 MiB); 0 is refused with -2.
const diag_field UL_LENGTH = {
    offsetof(uldiag_info, test_file_length), F_INT, 0, 1, 64 * 1024 * 1024, nullptr, true};
const diag_field UL_ROM = TEXT_RO(uldiag_info, rom_time);
const diag_field UL_BOM = TEXT_RO(uldiag_info, bom_time);
const diag_field UL_EOM = TEXT_RO(uldiag_info, eom_time);
const diag_field UL_TOTAL = INT_RO(uldiag_info, total_bytes_sent);
const diag_field UL_TCPREQ = TEXT_RO(uldiag_info, tcp_open_request_time);
const diag_field UL_TCPRESP = TEXT_RO(uldiag_info, tcp_open_response_time);

/* ---- the tests ---- */

struct url_parts {
    std::string host, port, path;
};

bool split_url(const char *url, url_parts &u)
{
    if (strncmp(url, "http://", 7) != 0)
        return false;
    std::string rest(url + 7);
    size_t slash = rest.find('/');
    std::string hostport = rest.substr(0, slash);
    u.path = slash == std::string::npos ? "/" : rest.substr(slash);
    size_t colon = hostport.rfind(':');
    if (colon != std::string::npos) {
        u.host = hostport.substr(0, colon);
        u.port = hostport.substr(colon + 1);
    } else {
        u.host = hostport;
        u.port = "80";
    }
    // The path is pasted unescaped into the request line, where a space or line break would end it
    // early or begin another header, so such a path is refused.
    return !u.host.empty() && !u.port.empty() && u.path.find_first_of("\r\n ") == std::string::npos;
}

/* A test's I/O: its deadline and its stop check. */
struct io_limits {
    long long deadline_ms;
    stop_check stop;
};

/* Waits for events on fd until the deadline, in slices so that a cancelled
 * test stops at once; true when they came. */
bool wait_io(int fd, short events, const io_limits &io)
{
    for (;;) {
        if (io.stop())
            return false;
        long long left = io.deadline_ms - now_ms();
        if (left <= 0)
            return false;
        pollfd p = {fd, events, 0};
        int r = poll(&p, 1, static_cast<int>(left < 100 ? left : 100));
        if (r > 0)
            return true;
        if (r < 0 && errno != EINTR)
            return false;
    }
}

/* Connects before the deadline; the socket, or -1. */
int connect_to(const url_parts &u, int dscp, const io_limits &io)
{
    addrinfo hints = {};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *res = nullptr;
    if (getaddrinfo(u.host.c_str(), u.port.c_str(), &hints, &res) != 0 || !res)
        return -1;
    int fd = socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd >= 0) {
        int tos = dscp << 2;
        setsockopt(fd, IPPROTO_IP, IP_TOS, &tos, sizeof(tos));
    }
    if (fd >= 0 && connect(fd, res->ai_addr, res->ai_addrlen) != 0) {
        int err = 0;
        socklen_t len = sizeof(err);
        if (errno != EINPROGRESS || !wait_io(fd, POLLOUT, io) ||
            getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
            close(fd);
            fd = -1;
        }
    }
    freeaddrinfo(res);
    return fd;
}

bool send_all(int fd, const char *p, size_t n, const io_limits &io)
{
    while (n > 0) {
        if (!wait_io(fd, POLLOUT, io))
            return false;
        ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
        if (w < 0 && (errno == EAGAIN || errno == EINTR))
            continue;
        if (w <= 0)
            return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

/* Reads the response: status code, header and body byte counts. With
 * first_byte set, stamps the arrival of the first byte into it. */
struct response {
    // Stays 0 until a full header with a readable status line has arrived; both tests take 0 to
    // mean that no response came.
    int status = 0;
    long header_bytes = 0, body_bytes = 0;
    // True when the body reached its announced length, or when none was announced and the peer
    // closed after the header.
    bool complete = false;
};

response read_response(int fd, const io_limits &io, char *first_byte, size_t fb_width)
{
    response r;
    std::string head;
    long content_length = -1;
    bool in_body = false;
    char buf[8192];
    for (;;) {
        if (!wait_io(fd, POLLIN, io))
            return r;
        ssize_t n = recv(fd, buf, sizeof(buf), 0);
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            continue;
        if (n < 0)
            return r;
        if (n == 0) {
            r.complete = in_body && content_length < 0;
            return r;
        }
        if (first_byte && !r.header_bytes && head.empty())
            utc_now_text(first_byte, fb_width);
        long body_now = n;
        if (!in_body) {
            head.append(buf, static_cast<size_t>(n));
            size_t end = head.find("\r\n\r\n");
            if (end == std::string::npos) {
                if (head.size() > 65536)
                    return r;
                continue;
            }
            in_body = true;
            r.header_bytes = static_cast<long>(end + 4);
            body_now = static_cast<long>(head.size() - end - 4);
            sscanf(head.c_str(), "HTTP/%*d.%*d %d", &r.status);
            for (size_t pos = 0; pos < end;) {
                size_t eol = head.find("\r\n", pos);
                std::string line = head.substr(pos, eol - pos);
                if (!strncasecmp(line.c_str(), "Content-Length:", 15))
                    content_length = atol(line.c_str() + 15);
                pos = eol + 2;
            }
        }
        r.body_bytes += body_now;
        if (content_length >= 0 && r.body_bytes >= content_length) {
            r.complete = true;
            return r;
        }
    }
}

/* The download of d's URL into d's results; false when stopped. */
bool run_download(dldiag_info &d, const stop_check &stop)
{
    url_parts u;
    io_limits io = {now_ms() + TEST_LIMIT_S * 1000LL, stop};
    if (!split_url(d.url, u)) {
        snprintf(d.state, sizeof(d.state), "Error_InitConnectionFailed");
        return true;
    }
    utc_now_text(d.tcp_open_request_time, sizeof(d.tcp_open_request_time));
    int fd = connect_to(u, d.dscp, io);
    if (fd < 0) {
        snprintf(d.state, sizeof(d.state), "Error_InitConnectionFailed");
        return !stop();
    }
    utc_now_text(d.tcp_open_response_time, sizeof(d.tcp_open_response_time));
    std::string req = "GET " + u.path + " HTTP/1.1\r\nHost: " + u.host + ":" + u.port +
                      "\r\nConnection: close\r\n\r\n";
    utc_now_text(d.rom_time, sizeof(d.rom_time));
    if (!send_all(fd, req.data(), req.size(), io)) {
        close(fd);
        snprintf(d.state, sizeof(d.state), "Error_InitConnectionFailed");
        return !stop();
    }
    response r = read_response(fd, io, d.bom_time, sizeof(d.bom_time));
    utc_now_text(d.eom_time, sizeof(d.eom_time));
    close(fd);
    /* The test traffic is the file the server sent; the total counts what
     * arrived on the connection, its header too. */
    d.test_bytes_received = static_cast<int>(r.body_bytes);
    d.total_bytes_received = static_cast<int>(r.header_bytes + r.body_bytes);
    const char *state = !r.status         ? "Error_NoResponse"
                        : r.status != 200 ? "Error_TransferFailed"
                        : !r.complete     ? "Error_IncorrectSize"
                                          : "Completed";
    snprintf(d.state, sizeof(d.state), "%s", state);
    return !stop();
}

/* The upload (HTTP PUT, TR-143's method) of TestFileLength bytes to d's
 * URL into d's results; false when stopped. */
bool run_upload(uldiag_info &d, const stop_check &stop)
{
    url_parts u;
    io_limits io = {now_ms() + TEST_LIMIT_S * 1000LL, stop};
    if (!split_url(d.url, u) || d.test_file_length < 0) {
        snprintf(d.state, sizeof(d.state), "Error_InitConnectionFailed");
        return true;
    }
    utc_now_text(d.tcp_open_request_time, sizeof(d.tcp_open_request_time));
    int fd = connect_to(u, d.dscp, io);
    if (fd < 0) {
        snprintf(d.state, sizeof(d.state), "Error_InitConnectionFailed");
        return !stop();
    }
    utc_now_text(d.tcp_open_response_time, sizeof(d.tcp_open_response_time));
    std::string req = "PUT " + u.path + " HTTP/1.1\r\nHost: " + u.host + ":" + u.port +
                      "\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                      std::to_string(d.test_file_length) + "\r\nConnection: close\r\n\r\n";
    utc_now_text(d.rom_time, sizeof(d.rom_time));
    bool ok = send_all(fd, req.data(), req.size(), io);
    long sent = ok ? static_cast<long>(req.size()) : 0;
    utc_now_text(d.bom_time, sizeof(d.bom_time));
    char chunk[8192] = {};
    for (long left = d.test_file_length; ok && left > 0;) {
        size_t n =
            left < static_cast<long>(sizeof(chunk)) ? static_cast<size_t>(left) : sizeof(chunk);
        ok = send_all(fd, chunk, n, io);
        if (ok) {
            sent += static_cast<long>(n);
            left -= static_cast<long>(n);
        }
    }
    response r = ok ? read_response(fd, io, nullptr, 0) : response{};
    utc_now_text(d.eom_time, sizeof(d.eom_time));
    close(fd);
    d.total_bytes_sent = static_cast<int>(sent);
    const char *state = !ok                                ? "Error_TransferFailed"
                        : !r.status                        ? "Error_NoResponse"
                        : r.status < 200 || r.status > 299 ? "Error_TransferFailed"
                                                           : "Completed";
    snprintf(d.state, sizeof(d.state), "%s", state);
    return !stop();
}

/* Runs the requested TR-143 test of one record: 1 when it ran to its end,
 * -1 when it was cancelled or superseded, 0 when none was requested. */
template <typename Rec>
int run_http(diag_api<Rec> &api, test_kind kind, bool (*run)(Rec &, const stop_check &))
{
    Rec rec;
    run_ref ref = {kind, 0};
    {
        std::lock_guard<std::mutex> g(lock());
        if (api.get(&rec) != 0 || !begin(kind, rec.state, &ref.gen))
            return 0;
    }
    bool ended = run(rec, stop_check{run_stopped, &ref});
    std::lock_guard<std::mutex> g(lock());
    Rec now;
    if (!finish(kind, ref.gen) || !ended || api.get(&now) != 0)
        return -1;
    /* The settings stay as they are now; the run brings its results. */
    snprintf(now.state, sizeof(now.state), "%s", rec.state);
    snprintf(now.rom_time, sizeof(now.rom_time), "%s", rec.rom_time);
    snprintf(now.bom_time, sizeof(now.bom_time), "%s", rec.bom_time);
    snprintf(now.eom_time, sizeof(now.eom_time), "%s", rec.eom_time);
    snprintf(now.tcp_open_request_time, sizeof(now.tcp_open_request_time), "%s",
             rec.tcp_open_request_time);
    snprintf(now.tcp_open_response_time, sizeof(now.tcp_open_response_time), "%s",
             rec.tcp_open_response_time);
    copy_counts(now, rec);
    return api.set(&now) == 0 ? 1 : 0;
}

} // namespace

// The download entry points differ only in the descriptor they pass on. The unnamed third argument
// keeps the signature the agent calls through; these fields have no use for it.
extern "C" int dev_dldiag_state(int op, void *v, int *)
{
    return dl_field(DL_STATE, op, v);
}
extern "C" int dev_dldiag_interface(int op, void *v, int *)
{
    return dl_field(DL_IFACE, op, v);
}
extern "C" int dev_dldiag_url(int op, void *v, int *)
{
    return dl_field(DL_URL, op, v);
}
extern "C" int dev_dldiag_dscp(int op, void *v, int *)
{
    return dl_field(DL_DSCP, op, v);
}
extern "C" int dev_dldiag_priority(int op, void *v, int *)
{
    return dl_field(DL_PRIO, op, v);
}
extern "C" int dev_dldiag_rom_time(int op, void *v, int *)
{
    return dl_field(DL_ROM, op, v);
}
extern "C" int dev_dldiag_bom_time(int op, void *v, int *)
{
    return dl_field(DL_BOM, op, v);
}
extern "C" int dev_dldiag_eom_time(int op, void *v, int *)
{
    return dl_field(DL_EOM, op, v);
}
extern "C" int dev_dldiag_test_bytes(int op, void *v, int *)
{
    return dl_field(DL_TEST, op, v);
}
extern "C" int dev_dldiag_total_bytes(int op, void *v, int *)
{
    return dl_field(DL_TOTAL, op, v);
}
extern "C" int dev_dldiag_tcp_request(int op, void *v, int *)
{
    return dl_field(DL_TCPREQ, op, v);
}
extern "C" int dev_dldiag_tcp_response(int op, void *v, int *)
{
    return dl_field(DL_TCPRESP, op, v);
}

// The upload counterparts work the same way on the other record, so a field of one test never
// touches the settings of the other.
extern "C" int dev_uldiag_state(int op, void *v, int *)
{
    return ul_field(UL_STATE, op, v);
}
extern "C" int dev_uldiag_interface(int op, void *v, int *)
{
    return ul_field(UL_IFACE, op, v);
}
extern "C" int dev_uldiag_url(int op, void *v, int *)
{
    return ul_field(UL_URL, op, v);
}
extern "C" int dev_uldiag_dscp(int op, void *v, int *)
{
    return ul_field(UL_DSCP, op, v);
}
extern "C" int dev_uldiag_priority(int op, void *v, int *)
{
    return ul_field(UL_PRIO, op, v);
}
extern "C" int dev_uldiag_file_length(int op, void *v, int *)
{
    return ul_field(UL_LENGTH, op, v);
}
extern "C" int dev_uldiag_rom_time(int op, void *v, int *)
{
    return ul_field(UL_ROM, op, v);
}
extern "C" int dev_uldiag_bom_time(int op, void *v, int *)
{
    return ul_field(UL_BOM, op, v);
}
extern "C" int dev_uldiag_eom_time(int op, void *v, int *)
{
    return ul_field(UL_EOM, op, v);
}
extern "C" int dev_uldiag_total_bytes(int op, void *v, int *)
{
    return ul_field(UL_TOTAL, op, v);
}
extern "C" int dev_uldiag_tcp_request(int op, void *v, int *)
{
    return ul_field(UL_TCPREQ, op, v);
}
extern "C" int dev_uldiag_tcp_response(int op, void *v, int *)
{
    return ul_field(UL_TCPRESP, op, v);
}

/* Every requested test, one after the other. 0 when they ran to their
 * end (or none was requested); DEV_DIAG_CANCELED when each one begun was
 * cancelled or superseded meanwhile, so that there is nothing to report. */
extern "C" int dev_diagnostic(void)
{
    diag_api<dldiag_info> dl;
    diag_api<uldiag_info> ul;
    int outcomes[] = {run_ping(), run_trace(), run_nslookup(),
                      dl_api(dl) ? run_http(dl, T_DOWNLOAD, run_download) : 0,
                      ul_api(ul) ? run_http(ul, T_UPLOAD, run_upload) : 0};
    bool ended = false, stopped = false;
    for (int o : outcomes) {
        ended = ended || o > 0;
        stopped = stopped || o < 0;
    }
    return stopped && !ended ? DEV_DIAG_CANCELED : 0;
}

/* Device.IP.Diagnostics' capabilities: what this device has. The HTTP
 * tests and the UDP echo server are IPv4 only. */
extern "C" int dev_diag_supported(int op, void *v, int *)
{
    if (op != OP_READ || !v)
        return -1;
    *static_cast<int *>(v) = 1;
    return 0;
}
extern "C" int dev_diag_unsupported(int op, void *v, int *)
{
    if (op != OP_READ || !v)
        return -1;
    *static_cast<int *>(v) = 0;
    return 0;
}
