// session_floor: the least a CPE can spend on a CWMP session. It replays
// the bytes one recorded session of the agent sent (every HTTP request,
// head and body, as they went on the wire) against the same test ACS, on
// one connection, reading each answer whole, and reports its own CPU time
// per session: the socket work and nothing else. agent_bench prints the
// agent's figures beside it as ratios.
//
//   session_floor HOST PORT TRANSCRIPT SESSIONS
//
// TRANSCRIPT: for each request, its length in decimal on a line of its
// own, then that many bytes. Output: one line
//   "floor sessions N cpu_us_per_session X"
// and exit status 0, or a message and 1 when a session could not be made.
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netdb.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace
{

bool read_transcript(const char *path, std::vector<std::string> *out)
{
    FILE *f = fopen(path, "rb");
    if (!f)
        return false;
    for (;;) {
        long len;
        if (fscanf(f, "%ld", &len) != 1)
            break;
        if (fgetc(f) != '\n' || len < 0 || len > (64L << 20)) {
            fclose(f);
            return false;
        }
        std::string r(static_cast<size_t>(len), '\0');
        if (len && fread(&r[0], 1, r.size(), f) != r.size()) {
            fclose(f);
            return false;
        }
        out->push_back(std::move(r));
    }
    fclose(f);
    return !out->empty();
}

int connect_to(const char *host, const char *port)
{
    addrinfo hints{}, *res = nullptr;
    hints.ai_socktype = SOCK_STREAM;
    if (getaddrinfo(host, port, &hints, &res) != 0)
        return -1;
    int fd = -1;
    for (addrinfo *a = res; a && fd < 0; a = a->ai_next) {
        fd = socket(a->ai_family, a->ai_socktype, 0);
        if (fd >= 0 && connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
            close(fd);
            fd = -1;
        }
    }
    freeaddrinfo(res);
    return fd;
}

bool send_all(int fd, const std::string &s)
{
    size_t done = 0;
    while (done < s.size()) {
        ssize_t n = send(fd, s.data() + done, s.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// One whole answer: its head, then Content-Length bytes or a chunked body.
bool read_answer(int fd, std::string *buf)
{
    buf->clear();
    char tmp[65536];
    size_t head_end = std::string::npos;
    for (;;) {
        if (head_end == std::string::npos) {
            head_end = buf->find("\r\n\r\n");
            if (head_end != std::string::npos) {
                head_end += 4;
                /* interim answers (100 Continue) are skipped */
                if (buf->compare(0, 12, "HTTP/1.1 100") == 0) {
                    buf->erase(0, head_end);
                    head_end = std::string::npos;
                    continue;
                }
            }
        }
        if (head_end != std::string::npos) {
            std::string head = buf->substr(0, head_end);
            for (char &c : head)
                c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
            size_t cl = head.find("\r\ncontent-length:");
            if (cl != std::string::npos) {
                size_t want = head_end + strtoul(head.c_str() + cl + 17, nullptr, 10);
                if (buf->size() >= want)
                    return true;
            } else if (head.find("chunked") != std::string::npos) {
                if (buf->find("\r\n0\r\n", head_end - 2) != std::string::npos &&
                    buf->compare(buf->size() - 4, 4, "\r\n\r\n") == 0)
                    return true;
            } else {
                return true; /* 204 and the like: no body */
            }
        }
        ssize_t n = recv(fd, tmp, sizeof(tmp), 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        buf->append(tmp, static_cast<size_t>(n));
    }
}

double cpu_us()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e6 + u.ru_utime.tv_usec + u.ru_stime.tv_usec;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 5) {
        fprintf(stderr, "usage: session_floor HOST PORT TRANSCRIPT SESSIONS\n");
        return 2;
    }
    std::vector<std::string> requests;
    if (!read_transcript(argv[3], &requests)) {
        fprintf(stderr, "session_floor: cannot read %s\n", argv[3]);
        return 1;
    }
    int sessions = atoi(argv[4]);
    std::string answer;
    answer.reserve(1 << 20);
    double t0 = cpu_us();
    for (int s = 0; s < sessions; s++) {
        int fd = connect_to(argv[1], argv[2]);
        if (fd < 0) {
            fprintf(stderr, "session_floor: cannot connect\n");
            return 1;
        }
        for (const std::string &r : requests) {
            if (!send_all(fd, r) || !read_answer(fd, &answer)) {
                fprintf(stderr, "session_floor: session %d broke off\n", s + 1);
                close(fd);
                return 1;
            }
        }
        close(fd);
    }
    double t1 = cpu_us();
    printf("floor sessions %d cpu_us_per_session %.1f\n", sessions, (t1 - t0) / sessions);
    return 0;
}
