/*
 * ftp: the FTP client of Download and Upload. One control connection per
 * transfer: greeting, USER/PASS, TYPE I, EPSV (or PASV), RETR or STOR on
 * a data connection to the control connection's peer, the final reply,
 * QUIT. Every wait is bounded by the transfer's clock.
 */
#include "transfer/ftp.h"

#include "runtime/logger.h"
#include "transport/http_body.h"
#include "transfer/trf_state.h"
#include "transport/comm.h"
#include "transport/url.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

static const char LOG_UNIT[] = "ftp";

namespace
{

/* Silence of the server that ends a wait for a reply or for data, whatever
 * the deadline: as over HTTP. */
const int FTP_WAIT_S = 15;
/* A reply longer than this is no FTP server's. */
const size_t FTP_REPLY_MAX = 8192;
const size_t FTP_DATA_BUF = 20480;
const size_t FTP_SEND_PART = 4096;

/* One FTP exchange: the control connection and what the server said. */
struct ftp_conn {
    int ctrl = -1;
    int mode = 0;
    std::string pending; /* control bytes received and not yet read */
    std::string reply;   /* the last reply, its lines joined by " " */
    int code = 0;
    trf_clock *clock = nullptr;
    int fail = 9010; /* the fault of a refused step: 9010 or 9011 */
};

void close_sock(int *s)
{
    if (*s >= 0)
        sock_close(*s);
    *s = -1;
}

/* Notes the last reply as the reason of a failure and returns fault. */
int refused(ftp_conn *c, int fault, const char *what)
{
    LOG(MOD_TRF, 1, "FTP %s refused: %s\n", what, c->reply.c_str());
    trf_note_fault_detail(c->reply.c_str());
    return fault;
}

/* Reads one line of the control connection (without its line end). */
bool read_line(ftp_conn *c, std::string *line)
{
    for (;;) {
        size_t nl = c->pending.find('\n');
        if (nl != std::string::npos) {
            line->assign(c->pending, 0, nl);
            if (!line->empty() && line->back() == '\r')
                line->pop_back();
            c->pending.erase(0, nl + 1);
            return true;
        }
        if (c->pending.size() > FTP_REPLY_MAX)
            return false;
        int wait = trf_clock_wait(c->clock, FTP_WAIT_S);
        if (wait == 0)
            return false;
        char buf[1024];
        int n = sock_recv(c->ctrl, 0, buf, sizeof(buf), wait, c->mode);
        if (n <= 0)
            return false;
        c->pending.append(buf, static_cast<size_t>(n));
    }
}

bool three_digits(const std::string &l)
{
    return l.size() >= 3 && l[0] >= '1' && l[0] <= '5' && l[1] >= '0' && l[1] <= '9' &&
           l[2] >= '0' && l[2] <= '9';
}

/* Reads a whole reply (RFC 959 4.2: "ddd-" lines up to "ddd "); its code,
 * or -1 when the server fell silent, closed or said nothing readable. */
int read_reply(ftp_conn *c)
{
    c->code = -1;
    c->reply.clear();
    std::string line;
    if (!read_line(c, &line) || !three_digits(line)) {
        c->reply = line.empty() ? "no reply" : line;
        return -1;
    }
    c->reply = line;
    if (line.size() > 3 && line[3] == '-') {
        std::string end = line.substr(0, 3) + " ";
        do {
            if (!read_line(c, &line) || c->reply.size() > FTP_REPLY_MAX)
                return -1;
            c->reply += " " + line;
        } while (line.compare(0, 4, end) != 0);
    }
    c->code = atoi(line.substr(0, 3).c_str());
    return c->code;
}

/* Reads replies until one that is not preliminary (1xx). */
int read_final(ftp_conn *c)
{
    int code;
    do
        code = read_reply(c);
    while (code >= 100 && code < 200);
    return code;
}

bool send_command(ftp_conn *c, const std::string &cmd)
{
    LOG(MOD_TRF, 4, "FTP command: %s\n", cmd.compare(0, 5, "PASS ") == 0 ? "PASS" : cmd.c_str());
    std::string line = cmd + "\r\n";
    int wait = trf_clock_wait(c->clock, FTP_WAIT_S);
    bool ok = wait > 0 && sock_send_bytes(c->ctrl, line.data(), line.size(), wait) == 0;
    std::fill(line.begin(), line.end(), '\0');
    if (!ok) {
        c->reply = "the control connection failed";
        LOG(MOD_TRF, 1, "FTP: %s\n", c->reply.c_str());
    }
    return ok;
}

/* A command and its final reply; the code, or -1. */
int command(ftp_conn *c, const std::string &cmd)
{
    if (!send_command(c, cmd))
        return -1;
    return read_final(c);
}

/* Connects the control connection, reads the greeting and logs in. 0 or a
 * fault. */
int open_session(ftp_conn *c, const url_parts &u, const char *user, const char *password)
{
    peer_addrs peers;
    if (comm_resolve_peers(&u, &peers) != 0)
        return 9002;
    c->ctrl = comm_connect(&peers, u.host, 0, &c->mode);
    if (c->ctrl < 0) {
        LOG(MOD_TRF, 1, "FTP: the server cannot be reached\n");
        return 9002;
    }
    int code = read_final(c);
    if (code != 220)
        return refused(c, c->fail, "greeting");
    bool anonymous = !user || !*user;
    code = command(c, std::string("USER ") + (anonymous ? "anonymous" : user));
    if (code == 331 || code == 332) {
        /* RFC 1635: an anonymous login's password is a courtesy text. */
        std::string pass =
            std::string("PASS ") +
            (anonymous && (!password || !*password) ? "anonymous@" : (password ? password : ""));
        code = command(c, pass);
        std::fill(pass.begin(), pass.end(), '\0');
    }
    if (code != 230 && code != 202)
        return refused(c, 9012, "login");
    if (command(c, "TYPE I") != 200)
        return refused(c, c->fail, "binary type");
    return 0;
}

/* The control connection's peer with another port, as an address text. */
bool peer_with_port(int ctrl, int port, std::string *ip, bool *v6)
{
    sockaddr_storage ss = {};
    socklen_t len = sizeof(ss);
    if (getpeername(ctrl, reinterpret_cast<sockaddr *>(&ss), &len) != 0)
        return false;
    char text[INET6_ADDRSTRLEN + 1];
    if (comm_addr_text(reinterpret_cast<sockaddr *>(&ss), text, sizeof(text)) != 0)
        return false;
    *ip = text;
    *v6 = ss.ss_family == AF_INET6;
    return port > 0 && port < 65536;
}

/* Opens the passive data connection: EPSV, then PASV (IPv4 only). The
 * socket, or -1 with the fault in *fault. */
int open_data(ftp_conn *c, int *fault)
{
    int port = -1;
    int code = command(c, "EPSV");
    if (code == 229)
        port = ftp_epsv_port(c->reply);
    std::string ip;
    bool v6 = false;
    if (port < 0) {
        sockaddr_storage ss = {};
        socklen_t len = sizeof(ss);
        bool ipv4 = getpeername(c->ctrl, reinterpret_cast<sockaddr *>(&ss), &len) == 0 &&
                    ss.ss_family == AF_INET;
        if (ipv4 && command(c, "PASV") == 227)
            port = ftp_pasv_port(c->reply);
        if (port < 0) {
            *fault = refused(c, c->fail, "passive mode");
            return -1;
        }
    }
    if (!peer_with_port(c->ctrl, port, &ip, &v6)) {
        *fault = refused(c, c->fail, "passive mode");
        return -1;
    }
    int s = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0 || init_socket_http_mode(ip.c_str(), port, s) != 0) {
        if (s >= 0)
            close(s);
        c->reply = "the data connection cannot be opened";
        *fault = refused(c, c->fail, "data connection");
        return -1;
    }
    return s;
}

/* Reads the data connection to its end into body; 0 or a fault. */
int receive_data(ftp_conn *c, int data, body_reader *body)
{
    std::string buf(FTP_DATA_BUF + 1, '\0');
    for (;;) {
        int wait = trf_clock_wait(c->clock, FTP_WAIT_S);
        if (wait == 0) {
            LOG(MOD_TRF, 1, "The transfer passed its deadline after %zu bytes\n", body->len);
            return 9010;
        }
        int n = sock_recv(data, 0, buf.data(), static_cast<int>(buf.size()), wait, 0);
        if (n == -4 && trf_clock_wait(c->clock, FTP_WAIT_S) == 0)
            continue;
        if (n < 0) {
            LOG(MOD_TRF, 1, n == -4 ? "Receive time out\n" : "Receive error\n");
            return 9010;
        }
        if (n == 0)
            return body_closed(body) == BODY_COMPLETE ? 0 : 9010;
        if (!trf_clock_count(c->clock, static_cast<size_t>(n))) {
            LOG(MOD_TRF, 1, "The file server sends below %ld bytes per second\n",
                c->clock->min_rate);
            return 9010;
        }
        body_result r = body_feed(body, buf.data(), static_cast<size_t>(n));
        if (r == BODY_TOO_LONG)
            return -2;
        if (r == BODY_NO_MEMORY)
            return 9002;
    }
}

/* Sends file on the data connection within the clock; 0 or 9011. */
int send_data(ftp_conn *c, int data, const std::string &file)
{
    size_t off = 0;
    while (off < file.size()) {
        int wait = trf_clock_wait(c->clock, FTP_WAIT_S);
        if (wait == 0) {
            LOG(MOD_TRF, 1, "The upload passed its deadline\n");
            return 9011;
        }
        size_t n = file.size() - off < FTP_SEND_PART ? file.size() - off : FTP_SEND_PART;
        int r = sock_send_bytes(data, file.data() + off, n, wait);
        if (r == -4 && trf_clock_wait(c->clock, FTP_WAIT_S) == 0)
            continue;
        if (r != 0) {
            LOG(MOD_TRF, 1, "Send unsuccessfully!\n");
            return 9011;
        }
        if (!trf_clock_count(c->clock, n)) {
            LOG(MOD_TRF, 1, "The file server takes below %ld bytes per second\n",
                c->clock->min_rate);
            return 9011;
        }
        off += n;
    }
    return 0;
}

void end_session(ftp_conn *c)
{
    if (c->ctrl >= 0) {
        /* A courtesy; its answer is not waited for long. */
        std::string quit = "QUIT\r\n";
        sock_send_bytes(c->ctrl, quit.data(), quit.size(), 2);
    }
    close_sock(&c->ctrl);
}

/* The URL read for a transfer: its parts and the path the server is asked
 * for. 0, or 9002 when it is not a usable ftp URL. */
int read_url(const char *url, url_parts *u, std::string *path)
{
    if (url_parse_ftp(url, u) != 0 || !ftp_path(u->path, path) || path->empty()) {
        LOG(MOD_TRF, 1, "The URL is not a valid ftp URL\n");
        return 9002;
    }
    return 0;
}

int hex(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

} // namespace

bool ftp_url(const char *url)
{
    return url && strncasecmp(url, "ftp://", 6) == 0;
}

bool ftp_path(const char *url_path, std::string *out)
{
    std::string p = url_path ? url_path : "";
    size_t q = p.find('?');
    if (q != std::string::npos)
        p.erase(q);
    size_t type = p.rfind(";type=");
    if (type != std::string::npos)
        p.erase(type);
    out->clear();
    for (size_t i = p[0] == '/' ? 1 : 0; i < p.size(); i++) {
        char ch = p[i];
        if (ch == '%') {
            int hi = i + 2 < p.size() ? hex(p[i + 1]) : -1;
            int lo = hi >= 0 ? hex(p[i + 2]) : -1;
            if (lo < 0)
                return false;
            ch = static_cast<char>(hi * 16 + lo);
            i += 2;
        }
        unsigned char u = static_cast<unsigned char>(ch);
        if (u < 0x20 || u == 0x7f)
            return false;
        *out += ch;
    }
    return true;
}

int ftp_epsv_port(const std::string &reply)
{
    size_t open = reply.find('(');
    if (open == std::string::npos || open + 4 >= reply.size())
        return -1;
    char d = reply[open + 1];
    if (d < 33 || d > 126 || reply[open + 2] != d || reply[open + 3] != d)
        return -1;
    size_t at = open + 4;
    long port = 0;
    size_t digits = 0;
    while (at < reply.size() && reply[at] >= '0' && reply[at] <= '9' && digits < 6) {
        port = port * 10 + (reply[at] - '0');
        at++;
        digits++;
    }
    if (digits == 0 || at >= reply.size() || reply[at] != d || port < 1 || port > 65535)
        return -1;
    return static_cast<int>(port);
}

int ftp_pasv_port(const std::string &reply)
{
    /* RFC 959 leaves the form around the six numbers open: the first run
     * of digits after the code starts them. */
    size_t at = reply.size() > 3 ? 3 : reply.size();
    while (at < reply.size() && (reply[at] < '0' || reply[at] > '9'))
        at++;
    long n[6];
    for (int k = 0; k < 6; k++) {
        size_t digits = 0;
        n[k] = 0;
        while (at < reply.size() && reply[at] >= '0' && reply[at] <= '9' && digits < 4) {
            n[k] = n[k] * 10 + (reply[at] - '0');
            at++;
            digits++;
        }
        if (digits == 0 || n[k] > 255)
            return -1;
        if (k < 5) {
            if (at >= reply.size() || reply[at] != ',')
                return -1;
            at++;
        }
    }
    long port = n[4] * 256 + n[5];
    return port > 0 ? static_cast<int>(port) : -1;
}

int ftp_fetch(const char *url, const char *user, const char *password, size_t limit,
              bool size_given, trf_clock *clock, char **data, size_t *len)
{
    *data = nullptr;
    *len = 0;
    url_parts u;
    std::string path;
    int fault = read_url(url, &u, &path);
    if (fault != 0)
        return fault;
    ftp_conn c;
    c.clock = clock;
    c.fail = 9010;
    fault = open_session(&c, u, user, password);
    int ds = -1;
    if (fault == 0)
        ds = open_data(&c, &fault);
    if (ds >= 0) {
        int code = send_command(&c, "RETR " + path) ? read_reply(&c) : -1;
        if (code != 150 && code != 125) {
            fault = refused(&c, 9010, "RETR");
        } else {
            LOG(MOD_TRF, 3, "FTP data connection open: %s\n", c.reply.c_str());
            body_reader body;
            body.framing = body_reader::TO_CLOSE;
            body.limit = limit;
            int r = receive_data(&c, ds, &body);
            close_sock(&ds);
            /* The file counts only when the server says it went whole. */
            if (r == 0) {
                code = read_final(&c);
                if (code != 226 && code != 250) {
                    LOG(MOD_TRF, 1, "FTP: the file ended short after %zu bytes\n", body.len);
                    fault = refused(&c, 9010, "transfer");
                } else if (size_given && body.len != limit) {
                    LOG(MOD_TRF, 1, "The file has %zu bytes, not its announced %zu\n", body.len,
                        limit);
                    fault = 9010;
                }
            } else if (r == -2) {
                LOG(MOD_TRF, 1, "The file is longer than %s %zu\n",
                    size_given ? "its announced size" : "the flash,", limit);
                fault = size_given ? 9002 : 9010;
            } else {
                fault = r;
            }
            if (fault == 0)
                *data = body_take(&body, len);
            body_release(&body);
        }
    }
    close_sock(&ds);
    end_session(&c);
    return fault;
}

int ftp_store(const char *url, const char *user, const char *password, const std::string &file,
              trf_clock *clock)
{
    url_parts u;
    std::string path;
    int fault = read_url(url, &u, &path);
    if (fault != 0)
        return fault;
    ftp_conn c;
    c.clock = clock;
    c.fail = 9011;
    fault = open_session(&c, u, user, password);
    int ds = -1;
    if (fault == 0)
        ds = open_data(&c, &fault);
    if (ds >= 0) {
        int code = send_command(&c, "STOR " + path) ? read_reply(&c) : -1;
        if (code != 150 && code != 125) {
            fault = refused(&c, 9011, "STOR");
        } else {
            fault = send_data(&c, ds, file);
            /* The end of the data connection is the end of the file. */
            close_sock(&ds);
            if (fault == 0) {
                code = read_final(&c);
                if (code != 226 && code != 250)
                    fault = refused(&c, 9011, "transfer");
            }
        }
    }
    close_sock(&ds);
    end_session(&c);
    if (fault == 0)
        LOG(MOD_TRF, 2, "Upload success by FTP\n");
    return fault;
}
