/*
 * test-acs: the test ACS as a program, for the demo and for manual runs.
 *
 *   test-acs [--port N] [--bind ADDR] [--path P] [--auth basic|digest --user U --pass P]
 *            [--cookie] [--script FILE] [--log DIR] [--sessions N]
 *            [--misbehave SESSION:KIND[:REQUEST]] [--port-file F] [--quiet]
 *            [--verbose] [--https DIR] [--genieacs] [--nonce-per-connection]
 *            [--bare-cookie] [--faults-500] [--chunked] [--split BYTES]
 *            [--ms-datetimes] [--close-each] [--close-at-end]
 *            [--refuse-after-end] [--inform-provision]
 *
 * It prints "test-acs listening on URL", then one line per HTTP message, and
 * --bind ADDR listens on that address (default 127.0.0.1; a test gives one
 * of a network namespace it made). It
 * runs until N sessions have ended (with --sessions) or until SIGINT/SIGTERM.
 * Exit status: 0 when every awaited session completed, 1 otherwise, 2 on a
 * usage error. The password may also come from the environment variable
 * TEST_ACS_PASSWORD, so that it need not stand on a command line.
 *
 * --https DIR serves https on --port instead (https://localhost:PORT/...):
 * DIR holds ca.pem and server.pem with their keys, made there (a test CA and
 * a certificate for "localhost") when ca.pem does not exist yet; the CPE
 * must trust DIR/ca.pem. The plain ACS behind it takes an ephemeral port.
 */
#include "acs_sim.h"
#include "acs_tls.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <sys/stat.h>

namespace
{

std::atomic<bool> g_stop{false};

void on_signal(int)
{
    g_stop = true;
}

int usage()
{
    fprintf(stderr,
            "usage: test-acs [--port N] [--bind ADDR] [--path P]\n"
            "                [--auth basic|digest --user U --pass P]\n"
            "                [--cookie] [--script FILE] [--log DIR] [--sessions N]\n"
            "                [--misbehave SESSION:KIND[:REQUEST]] [--port-file F]\n"
            "                [--quiet] [--verbose] [--https DIR]\n"
            "                [--genieacs] [--nonce-per-connection] [--bare-cookie] [--faults-500]\n"
            "                [--chunked] [--split BYTES] [--ms-datetimes] [--close-each]\n"
            "                [--close-at-end] [--refuse-after-end] [--inform-provision]\n"
            "KIND: close-early stall garbage redirect oversized unavailable no-id other-id\n");
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    acs_sim::options opt;
    opt.echo = true;
    opt.path = "/acs";
    std::string script_path, port_file, https_dir;
    long sessions = 0;
    std::vector<std::string> misbehave;
    if (const char *pw = getenv("TEST_ACS_PASSWORD"))
        opt.password = pw;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        auto value = [&]() -> const char * { return i + 1 < argc ? argv[++i] : nullptr; };
        const char *v = nullptr;
        if (a == "--cookie") {
            opt.set_cookie = true;
        } else if (a == "--quiet") {
            opt.echo = false;
        } else if (a == "--verbose") {
            opt.echo_messages = true;
        } else if (a == "--genieacs") {
            opt = acs_sim::genieacs_like(opt);
        } else if (a == "--nonce-per-connection") {
            opt.nonce_per_connection = true;
        } else if (a == "--bare-cookie") {
            opt.set_cookie = opt.bare_cookie = true;
        } else if (a == "--faults-500") {
            opt.faults_with_500 = true;
        } else if (a == "--chunked") {
            opt.chunked_responses = true;
        } else if (a == "--ms-datetimes") {
            opt.ms_datetimes = true;
        } else if (a == "--close-each") {
            opt.close_each = true;
        } else if (a == "--close-at-end") {
            opt.close_at_end = true;
        } else if (a == "--refuse-after-end") {
            opt.refuse_after_end = true;
        } else if (a == "--inform-provision") {
            opt.inform_provision = true;
        } else if ((v = value()) == nullptr) {
            return usage();
        } else if (a == "--port") {
            char *end;
            long p = strtol(v, &end, 10);
            if (*end || p < 0 || p > 65535)
                return usage();
            opt.port = static_cast<uint16_t>(p);
        } else if (a == "--split") {
            long n = strtol(v, nullptr, 10);
            if (n < 1)
                return usage();
            opt.split_bytes = static_cast<size_t>(n);
        } else if (a == "--path") {
            opt.path = v;
        } else if (a == "--bind") {
            opt.bind_address = v;
        } else if (a == "--auth") {
            if (!strcmp(v, "basic"))
                opt.auth = acs_sim::auth_mode::basic;
            else if (!strcmp(v, "digest"))
                opt.auth = acs_sim::auth_mode::digest;
            else if (!strcmp(v, "none"))
                opt.auth = acs_sim::auth_mode::none;
            else
                return usage();
        } else if (a == "--user") {
            opt.user = v;
        } else if (a == "--pass") {
            opt.password = v;
        } else if (a == "--script") {
            script_path = v;
        } else if (a == "--log") {
            opt.log_dir = v;
        } else if (a == "--sessions") {
            char *end;
            sessions = strtol(v, &end, 10);
            if (*end || sessions < 0)
                return usage();
        } else if (a == "--misbehave") {
            misbehave.push_back(v);
        } else if (a == "--port-file") {
            port_file = v;
        } else if (a == "--https") {
            https_dir = v;
        } else {
            return usage();
        }
    }
    if (opt.auth != acs_sim::auth_mode::none && opt.user.empty()) {
        fprintf(stderr, "test-acs: --auth needs --user\n");
        return 2;
    }
    acs_sim::script sc;
    if (!script_path.empty()) {
        std::string err;
        if (!acs_sim::load_script(script_path, sc, err)) {
            fprintf(stderr, "test-acs: %s: %s\n", script_path.c_str(), err.c_str());
            return 2;
        }
    }
    for (const std::string &m : misbehave) {
        /* SESSION:KIND[:REQUEST] */
        size_t c1 = m.find(':');
        size_t c2 = c1 == std::string::npos ? c1 : m.find(':', c1 + 1);
        bool ok = false;
        if (c1 == std::string::npos)
            return usage();
        acs_sim::misbehaviour k =
            acs_sim::misbehaviour_from_name(m.substr(c1 + 1, c2 - c1 - 1), ok);
        int session = atoi(m.substr(0, c1).c_str());
        int at = c2 == std::string::npos ? 1 : atoi(m.substr(c2 + 1).c_str());
        if (!ok || session < 0 || at < 1)
            return usage();
        sc.misbehaviours.push_back({session, {k, at}});
    }
    if (!opt.log_dir.empty())
        mkdir(opt.log_dir.c_str(), 0755);

    acs_sim::tls_options tls;
    if (!https_dir.empty()) {
        mkdir(https_dir.c_str(), 0700);
        std::string err;
        struct stat st;
        if (stat((https_dir + "/ca.pem").c_str(), &st) != 0 &&
            (!acs_sim::make_test_ca(https_dir, "test-acs CA", err) ||
             !acs_sim::make_test_cert(https_dir, "server", "localhost", -1, 365, err))) {
            fprintf(stderr, "test-acs: %s\n", err.c_str());
            return 1;
        }
        tls.port = opt.port;
        tls.cert_file = https_dir + "/server.pem";
        tls.key_file = https_dir + "/server.key";
        opt.port = 0;
    }
    acs_sim::acs server;
    acs_sim::tls_front front;
    acs_sim::apply_script(server, sc);
    if (server.start(opt) < 0) {
        fprintf(stderr, "test-acs: cannot listen: %s\n", server.last_error().c_str());
        return 1;
    }
    int port = server.port();
    if (!https_dir.empty()) {
        if ((port = front.start(server.port(), tls)) < 0) {
            fprintf(stderr, "test-acs: https: %s\n", front.last_error().c_str());
            return 1;
        }
        printf("test-acs listening on https://localhost:%d%s (CA certificate %s/ca.pem)\n", port,
               opt.path.empty() ? "/acs" : opt.path.c_str(), https_dir.c_str());
    } else {
        printf("test-acs listening on %s\n", server.url().c_str());
    }
    fflush(stdout);
    if (!port_file.empty()) {
        std::ofstream(port_file) << port << "\n";
    }
    struct sigaction sa {
    };
    sa.sa_handler = on_signal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    while (!g_stop) {
        if (sessions > 0 &&
            server.wait_sessions(static_cast<size_t>(sessions), std::chrono::milliseconds(200)))
            break;
        if (sessions == 0) {
            struct timespec ts {
                0, 200 * 1000 * 1000
            };
            nanosleep(&ts, nullptr);
        }
    }
    front.stop();
    server.stop();
    int completed = 0;
    auto all = server.sessions();
    for (const auto &s : all)
        if (s.completed)
            completed++;
    printf("test-acs: %zu session(s), %d completed\n", all.size(), completed);
    return (sessions > 0 && completed < sessions) ? 1 : 0;
}
