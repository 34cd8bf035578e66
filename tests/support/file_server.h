// A file server for transfer tests and benchmarks: lighttpd from Debian on
// a free loopback port, in the caller's directory, with four areas:
// /pub/ (open), /basic/ (Basic) and /digest/ (Digest), one user for both,
// and /dav/ (WebDAV: a PUT stores its body as the file, answered 201 when
// it is new). Each of the first three has up.cgi, which stores a posted
// body under uploads/ in the file named by the query string. A stall server
// on another port answers its first GET with a header and part of the body
// and then says nothing; later GETs get the whole file. Raw servers of the
// test's own (custom_url) answer as the test scripts them.
#ifndef ORVANE_TEST_FILE_SERVER_H
#define ORVANE_TEST_FILE_SERVER_H

#include "testdir.h"

#include <acs_auth.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

inline int fs_listen(int *port)
{
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(s, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0 || listen(s, 8) != 0) {
        close(s);
        return -1;
    }
    socklen_t len = sizeof(a);
    getsockname(s, reinterpret_cast<sockaddr *>(&a), &len);
    *port = ntohs(a.sin_port);
    return s;
}

inline bool fs_can_connect(int port)
{
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = connect(s, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0;
    close(s);
    return ok;
}

class FileServer
{
  public:
    static constexpr const char *USER = "fetch";
    static constexpr const char *PASSWORD = "f3tch-pw";

    explicit FileServer(const TempDir &dir) : dir_(dir)
    {
        www_ = dir_.sub("www");
        uploads_ = dir_.sub("uploads");
        std::string cgi =
            "#!/bin/sh\n"
            "cat > '" +
            uploads_ +
            "'\"$QUERY_STRING\"\n"
            "printf 'Status: 200 OK\\r\\nContent-Type: text/plain\\r\\n\\r\\nstored\\n'\n";
        dir_.sub("www/dav");
        for (const char *area : {"pub", "basic", "digest"}) {
            dir_.sub(std::string("www/") + area);
            write_file(www_ + area + "/up.cgi", cgi);
        }
        // htdigest serves Basic and Digest alike: user:realm:MD5(user:realm:password).
        write_file(dir_.path() + "htdigest",
                   std::string(USER) + ":files:" +
                       acs_sim::detail::md5_hex(std::string(USER) + ":files:" + PASSWORD) + "\n");
        int s = fs_listen(&port_);
        close(s);
        std::string conf =
            "server.document-root = \"" + www_ + "\"\nserver.port = " + std::to_string(port_) +
            "\nserver.bind = \"127.0.0.1\"\n"
            "server.modules = (\"mod_auth\", \"mod_authn_file\", \"mod_cgi\", \"mod_webdav\", "
            "\"mod_accesslog\")\n"
            "server.errorlog = \"" +
            dir_.path() +
            "lighttpd-error.log\"\n"
            "accesslog.filename = \"" +
            dir_.path() +
            "lighttpd-access.log\"\n"
            "server.max-request-size = 65536\n"
            // A CGI's answer of unknown length goes out as it comes: chunked.
            "server.stream-response-body = 1\n"
            "$HTTP[\"url\"] =~ \"^/dav/\" { webdav.activate = \"enable\" }\n"
            "cgi.assign = ( \".cgi\" => \"/bin/sh\" )\n"
            "auth.backend = \"htdigest\"\n"
            "auth.backend.htdigest.userfile = \"" +
            dir_.path() +
            "htdigest\"\n"
            "auth.require = ( \"/digest/\" => (\"method\" => \"digest\", \"realm\" => \"files\", "
            "\"require\" => \"valid-user\"),\n"
            "  \"/basic/\" => (\"method\" => \"basic\", \"realm\" => \"files\", "
            "\"require\" => \"valid-user\") )\n";
        write_file(dir_.path() + "lighttpd.conf", conf);
        pid_ = fork();
        if (pid_ == 0) {
            // Ends with the test program, and never holds the test's output
            // open: a test that dies must not leave ctest waiting for EOF.
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            int out = open((dir_.path() + "lighttpd.out").c_str(),
                           O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
            if (out >= 0) {
                dup2(out, 1);
                dup2(out, 2);
            }
            execlp("lighttpd", "lighttpd", "-D", "-f", (dir_.path() + "lighttpd.conf").c_str(),
                   static_cast<char *>(nullptr));
            _exit(127);
        }
        for (int i = 0; i < 200 && !up_; i++) {
            up_ = fs_can_connect(port_);
            if (!up_)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    ~FileServer()
    {
        stop_stall_ = true;
        if (stall_thread_.joinable())
            stall_thread_.join();
        for (auto &t : custom_threads_)
            t.join();
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    FileServer(const FileServer &) = delete;
    FileServer &operator=(const FileServer &) = delete;

    bool up() const { return up_; }
    std::string error_log() const { return read_file(dir_.path() + "lighttpd-error.log"); }
    // One line per request served: "... \"PUT /dav/x HTTP/1.1\" 201 ...".
    std::string access_log() const { return read_file(dir_.path() + "lighttpd-access.log"); }
    // Places a file at path below the document root ("pub/x.bin").
    void put(const std::string &path, const std::string &data) { write_file(www_ + path, data); }
    std::string url(const std::string &path) const
    {
        return "http://127.0.0.1:" + std::to_string(port_) + "/" + path;
    }
    // What up.cgi stored for the query name, or "" (absent).
    std::string uploaded(const std::string &name) const { return read_file(uploads_ + name); }
    bool was_uploaded(const std::string &name) const { return file_exists(uploads_ + name); }

    // Starts the stall server for data; returns its URL.
    std::string stall_url(const std::string &data, size_t first_part)
    {
        int port = 0;
        int ls = fs_listen(&port);
        stall_thread_ = std::thread([this, ls, data, first_part] {
            int served = 0;
            std::vector<int> held;
            while (!stop_stall_) {
                pollfd p{ls, POLLIN, 0};
                if (poll(&p, 1, 100) <= 0)
                    continue;
                int c = accept(ls, nullptr, nullptr);
                if (c < 0)
                    continue;
                char buf[4096];
                std::string req;
                while (req.find("\r\n\r\n") == std::string::npos) {
                    pollfd q{c, POLLIN, 0};
                    if (poll(&q, 1, 5000) <= 0)
                        break;
                    ssize_t n = recv(c, buf, sizeof(buf), 0);
                    if (n <= 0)
                        break;
                    req.append(buf, static_cast<size_t>(n));
                }
                std::string head =
                    "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(data.size()) +
                    "\r\nConnection: close\r\n\r\n";
                std::string out = head + (served++ == 0 ? data.substr(0, first_part) : data);
                stall_requests_++;
                send(c, out.data(), out.size(), MSG_NOSIGNAL);
                if (served == 1)
                    held.push_back(c); // says nothing more, never closes
                else
                    close(c);
            }
            for (int c : held)
                close(c);
            close(ls);
        });
        return "http://127.0.0.1:" + std::to_string(port) + "/image.bin";
    }
    int stall_requests() const { return stall_requests_; }

    // A server of the test's own on another loopback port: each connection
    // is handed to serve(fd, n) (n counts the connections from 0) after its
    // request head has been read, and closed when serve returns. Returns
    // the URL of path on it.
    std::string custom_url(const std::string &path,
                           std::function<void(int fd, int n, const std::string &request)> serve)
    {
        int port = 0;
        int ls = fs_listen(&port);
        custom_threads_.emplace_back([this, ls, serve] {
            int n = 0;
            while (!stop_stall_) {
                pollfd p{ls, POLLIN, 0};
                if (poll(&p, 1, 100) <= 0)
                    continue;
                int c = accept(ls, nullptr, nullptr);
                if (c < 0)
                    continue;
                char buf[4096];
                std::string req;
                while (req.find("\r\n\r\n") == std::string::npos) {
                    pollfd q{c, POLLIN, 0};
                    if (poll(&q, 1, 5000) <= 0)
                        break;
                    ssize_t got = recv(c, buf, sizeof(buf), 0);
                    if (got <= 0)
                        break;
                    req.append(buf, static_cast<size_t>(got));
                }
                serve(c, n++, req);
                close(c);
            }
            close(ls);
        });
        return "http://127.0.0.1:" + std::to_string(port) + "/" + path;
    }
    // A relay in front of lighttpd for path, on a port of its own (a
    // custom_url): it drops Basic credentials (lighttpd would take them), so
    // every fetch goes through a Digest challenge; it hands each Digest
    // answer ("Authorization: Digest ...") to seen; with offer_auth_int the
    // challenge offers the list "auth,auth-int", as other file servers do,
    // instead of lighttpd's "auth". lighttpd checks the answer it is handed.
    std::string digest_relay(const std::string &path, bool offer_auth_int,
                             std::function<void(const std::string &answer)> seen)
    {
        int port = port_;
        return custom_url(path, [port, offer_auth_int, seen](int fd, int, const std::string &in) {
            std::string req = in;
            size_t basic = req.find("\r\nAuthorization: Basic ");
            if (basic != std::string::npos)
                req.erase(basic, req.find("\r\n", basic + 2) - basic);
            size_t digest = req.find("Authorization: Digest ");
            if (digest != std::string::npos)
                seen(req.substr(digest, req.find('\r', digest) - digest));
            int up = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a.sin_port = htons(static_cast<uint16_t>(port));
            if (connect(up, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0) {
                close(up);
                return;
            }
            send(up, req.data(), req.size(), MSG_NOSIGNAL);
            std::string resp;
            char buf[4096];
            for (;;) {
                pollfd p{up, POLLIN, 0};
                if (poll(&p, 1, 5000) <= 0)
                    break;
                ssize_t n = recv(up, buf, sizeof(buf), 0);
                if (n <= 0)
                    break;
                resp.append(buf, static_cast<size_t>(n));
            }
            close(up);
            const std::string lighttpd_qop = "qop=\"auth\"";
            for (size_t at = resp.find(lighttpd_qop); offer_auth_int && at != std::string::npos;
                 at = resp.find(lighttpd_qop, at + 1))
                resp.replace(at, lighttpd_qop.size(), "qop=\"auth,auth-int\"");
            send(fd, resp.data(), resp.size(), MSG_NOSIGNAL);
        });
    }
    // True once the server is going away (for serve functions that wait).
    bool stopping() const { return stop_stall_; }
    // What the WebDAV area holds at path ("dav/x"), or "".
    std::string served(const std::string &path) const { return read_file(www_ + path); }

  private:
    const TempDir &dir_;
    std::string www_, uploads_;
    int port_ = 0;
    pid_t pid_ = -1;
    bool up_ = false;
    std::thread stall_thread_;
    std::vector<std::thread> custom_threads_;
    std::atomic<bool> stop_stall_{false};
    std::atomic<int> stall_requests_{0};
};

#endif
