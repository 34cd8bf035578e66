/*
 * Host device library: the UDP echo server of TR-143 (TR-098
 * UDPEchoConfig, TR-181 Device.IP.Diagnostics.UDPEchoConfig).
 *
 * While Enable is 1 a thread of the library listens on UDPPort (on the
 * address of Interface, or on every address) and sends each datagram
 * from SourceIPAddress back to its sender, unchanged, or with EchoPlus
 * filled in (TR-143: TestRespSN, the receive and reply time stamps in
 * microseconds and TestRespReplyFailureCount after the sender's
 * TestGenSN). Datagrams from any other address are neither answered nor
 * counted; with no SourceIPAddress set nothing is answered, so the device
 * never reflects traffic for whoever asks. IPv4, as the agent's
 * diagnostics records are.
 *
 * The settings live in the agent's UDP echo record (udpechodiag.info,
 * written with defaults at every start, so the server is off after a
 * restart); the counters of the running server live in memory and go to
 * the record whenever a setting is written and when the server stops.
 */
#include "dev_diag_run.h"
#include "dev_util.h"
#include "libdev.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dlfcn.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace devdiag;

namespace
{

const int OP_READ = 0;
const int OP_WRITE = 1;
const size_t ECHO_PLUS_LEN = 20;

struct echo_counters {
    unsigned received = 0, responded = 0, bytes_received = 0, bytes_responded = 0;
    unsigned failures = 0;
    char first[32] = "0000-00-00T00:00:00.000000";
    char last[32] = "0000-00-00T00:00:00.000000";
};

struct echo_server {
    std::mutex control; /* start and stop, one at a time */
    std::thread thread;
    std::atomic<bool> stop{false};
    bool running = false;
    /* Under lock(): what the running server answers and has counted. */
    in_addr allowed = {};
    bool echo_plus = false;
    echo_counters counts;
};

/* Never destroyed: a process may end with the server running. */
echo_server &server = *new echo_server;

bool api(int (**get)(udpdiag_info *), int (**set)(const udpdiag_info *))
{
    *get = reinterpret_cast<int (*)(udpdiag_info *)>(dlsym(RTLD_DEFAULT, "get_udpdiag_info"));
    *set = reinterpret_cast<int (*)(const udpdiag_info *)>(dlsym(RTLD_DEFAULT, "set_udpdiag_info"));
    return *get && *set;
}

void put_be32(uint8_t *p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

uint32_t micros()
{
    timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
    return static_cast<uint32_t>(static_cast<unsigned long long>(t.tv_sec) * 1000000ULL +
                                 static_cast<unsigned long long>(t.tv_nsec) / 1000ULL);
}

void serve(int fd)
{
    uint8_t buf[65536];
    while (!server.stop) {
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0)
            continue;
        sockaddr_in from = {};
        socklen_t len = sizeof(from);
        ssize_t n = recvfrom(fd, buf, sizeof(buf), 0, reinterpret_cast<sockaddr *>(&from), &len);
        if (n < 0)
            continue;
        uint32_t received_at = micros();
        bool echo_plus;
        uint32_t sn = 0, failures = 0;
        {
            std::lock_guard<std::mutex> g(lock());
            if (!server.allowed.s_addr || from.sin_addr.s_addr != server.allowed.s_addr)
                continue;
            echo_counters &c = server.counts;
            c.received++;
            c.bytes_received += static_cast<unsigned>(n);
            utc_now_text(c.last, sizeof(c.last));
            if (c.received == 1)
                snprintf(c.first, sizeof(c.first), "%s", c.last);
            echo_plus = server.echo_plus;
            sn = c.responded + 1;
            failures = c.failures;
        }
        if (echo_plus && static_cast<size_t>(n) >= ECHO_PLUS_LEN) {
            put_be32(buf + 4, sn);
            put_be32(buf + 8, received_at);
            put_be32(buf + 16, failures);
            put_be32(buf + 12, micros());
        }
        bool sent = sendto(fd, buf, static_cast<size_t>(n), MSG_NOSIGNAL,
                           reinterpret_cast<sockaddr *>(&from), len) == n;
        std::lock_guard<std::mutex> g(lock());
        if (sent) {
            server.counts.responded++;
            server.counts.bytes_responded += static_cast<unsigned>(n);
        } else {
            server.counts.failures++;
        }
    }
    close(fd);
}

/* Stops the server (its counters stay for the record). */
void stop_server()
{
    if (!server.running)
        return;
    server.stop = true;
    server.thread.join();
    server.running = false;
}

/* Starts the server for the settings of d; 0, or -1 when its port cannot
 * be had. */
int start_server(const udpdiag_info &d)
{
    char ifname[64];
    sockaddr_in at = {};
    at.sin_family = AF_INET;
    at.sin_port = htons(static_cast<uint16_t>(d.udp_port));
    char addr[64];
    if (devutil::diag_interface_ifname(d.interface, ifname, sizeof(ifname)) != 0)
        return -1;
    if (*ifname) {
        if (devutil::host_if_ipv4(ifname, addr, sizeof(addr)) != 0 ||
            inet_pton(AF_INET, addr, &at.sin_addr) != 1)
            return -1;
    }
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (bind(fd, reinterpret_cast<sockaddr *>(&at), sizeof(at)) != 0) {
        close(fd);
        return -1;
    }
    {
        std::lock_guard<std::mutex> g(lock());
        server.allowed.s_addr = 0;
        inet_pton(AF_INET, d.source_ip, &server.allowed);
        server.echo_plus = d.echo_plus_enabled != 0;
    }
    server.stop = false;
    server.thread = std::thread(serve, fd);
    server.running = true;
    return 0;
}

/* The counters into the record (under lock()). */
void counters_to(udpdiag_info &d)
{
    const echo_counters &c = server.counts;
    d.packets_received = static_cast<int>(c.received);
    d.packets_responded = static_cast<int>(c.responded);
    d.bytes_received = static_cast<int>(c.bytes_received);
    d.bytes_responded = static_cast<int>(c.bytes_responded);
    snprintf(d.time_first_packet, sizeof(d.time_first_packet), "%s", c.first);
    snprintf(d.time_last_packet, sizeof(d.time_last_packet), "%s", c.last);
}

bool check_source(const char *t)
{
    in_addr a;
    return !*t || inet_pton(AF_INET, t, &a) == 1;
}

bool check_iface(const char *t)
{
    char name[64];
    return devutil::diag_interface_ifname(t, name, sizeof(name)) == 0;
}

enum field { F_ENABLE, F_IFACE, F_SOURCE, F_PORT, F_PLUS };

/* A write of a setting: the record changes, and the server follows it
 * (started, stopped, or started again on its new port or source). */
int write_setting(field f, void *value)
{
    int (*get)(udpdiag_info *);
    int (*set)(const udpdiag_info *);
    if (!value || !api(&get, &set))
        return -1;
    std::lock_guard<std::mutex> c(server.control);
    udpdiag_info d;
    {
        std::lock_guard<std::mutex> g(lock());
        if (get(&d) != 0)
            return -1;
    }
    int v = *static_cast<int *>(value);
    const char *text = static_cast<const char *>(value);
    switch (f) {
    case F_ENABLE:
    case F_PLUS:
        if (v != 0 && v != 1)
            return -2;
        (f == F_ENABLE ? d.enable : d.echo_plus_enabled) = static_cast<unsigned short>(v);
        break;
    case F_PORT:
        if (v < 1 || v > 65535)
            return -2;
        d.udp_port = v;
        break;
    case F_IFACE:
    case F_SOURCE: {
        char *to = f == F_IFACE ? d.interface : d.source_ip;
        if (strlen(text) > 255 || !devutil::valid_text(text, 255) ||
            !(f == F_IFACE ? check_iface(text) : check_source(text)))
            return -2;
        snprintf(to, 256, "%s", text);
        break;
    }
    }
    bool was = server.running;
    stop_server();
    bool fresh = d.enable && !was;
    {
        std::lock_guard<std::mutex> g(lock());
        /* Counting starts anew each time the server is enabled. */
        if (fresh)
            server.counts = echo_counters();
        counters_to(d);
    }
    int rc = d.enable ? start_server(d) : 0;
    std::lock_guard<std::mutex> g(lock());
    if (set(&d) != 0)
        return -1;
    return rc;
}

int read_field(int op, void *value, void (*read)(const udpdiag_info &, void *))
{
    int (*get)(udpdiag_info *);
    int (*set)(const udpdiag_info *);
    if (op != OP_READ || !value || !api(&get, &set))
        return -1;
    std::lock_guard<std::mutex> g(lock());
    udpdiag_info d;
    if (get(&d) != 0)
        return -1;
    if (server.running)
        counters_to(d);
    read(d, value);
    return 0;
}

int setting(field f, int op, void *value, void (*read)(const udpdiag_info &, void *))
{
    if (op == OP_WRITE)
        return write_setting(f, value);
    return read_field(op, value, read);
}

void put_int(void *v, int n)
{
    *static_cast<int *>(v) = n;
}

} // namespace

extern "C" int dev_udpecho_enable(int op, void *v, int *)
{
    return setting(F_ENABLE, op, v, [](const udpdiag_info &d, void *o) { put_int(o, d.enable); });
}
extern "C" int dev_udpecho_interface(int op, void *v, int *)
{
    return setting(F_IFACE, op, v,
                   [](const udpdiag_info &d, void *o) { devutil::text_out(o, d.interface); });
}
extern "C" int dev_udpecho_source(int op, void *v, int *)
{
    return setting(F_SOURCE, op, v,
                   [](const udpdiag_info &d, void *o) { devutil::text_out(o, d.source_ip); });
}
extern "C" int dev_udpecho_port(int op, void *v, int *)
{
    return setting(F_PORT, op, v, [](const udpdiag_info &d, void *o) { put_int(o, d.udp_port); });
}
extern "C" int dev_udpecho_plus_enabled(int op, void *v, int *)
{
    return setting(F_PLUS, op, v,
                   [](const udpdiag_info &d, void *o) { put_int(o, d.echo_plus_enabled); });
}
extern "C" int dev_udpecho_plus_supported(int op, void *v, int *)
{
    /* The server fills EchoPlus in, whatever the record says. */
    return read_field(op, v, [](const udpdiag_info &, void *o) { put_int(o, 1); });
}
extern "C" int dev_udpecho_packets_received(int op, void *v, int *)
{
    return read_field(op, v,
                      [](const udpdiag_info &d, void *o) { put_int(o, d.packets_received); });
}
extern "C" int dev_udpecho_packets_responded(int op, void *v, int *)
{
    return read_field(op, v,
                      [](const udpdiag_info &d, void *o) { put_int(o, d.packets_responded); });
}
extern "C" int dev_udpecho_bytes_received(int op, void *v, int *)
{
    return read_field(op, v, [](const udpdiag_info &d, void *o) { put_int(o, d.bytes_received); });
}
extern "C" int dev_udpecho_bytes_responded(int op, void *v, int *)
{
    return read_field(op, v, [](const udpdiag_info &d, void *o) { put_int(o, d.bytes_responded); });
}
extern "C" int dev_udpecho_first_time(int op, void *v, int *)
{
    return read_field(
        op, v, [](const udpdiag_info &d, void *o) { devutil::text_out(o, d.time_first_packet); });
}
extern "C" int dev_udpecho_last_time(int op, void *v, int *)
{
    return read_field(
        op, v, [](const udpdiag_info &d, void *o) { devutil::text_out(o, d.time_last_packet); });
}
