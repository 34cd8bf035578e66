/*
 * kproc: writes to or reads a /proc entry of a kernel running on the host
 * kernel layer (qdrtp_host), over the local socket named by KPLAT_PROC_SOCK
 * (default /tmp/kplat-proc.sock).
 *
 *   kproc write ENTRY TEXT     e.g. kproc write qd4410/rtp_stop 1
 *   kproc read ENTRY
 *
 * A write prints the handler's result (bytes consumed); a read prints what
 * the entry gave. A negative result is reported on standard error and the
 * status is 1; a usage or connection problem gives status 2.
 */
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    bool write = argc == 4 && strcmp(argv[1], "write") == 0;
    bool read = argc == 3 && strcmp(argv[1], "read") == 0;
    if (!write && !read) {
        fprintf(stderr, "usage: kproc write ENTRY TEXT | kproc read ENTRY\n");
        return 2;
    }
    const char *path = getenv("KPLAT_PROC_SOCK");
    if (!path || !*path)
        path = "/tmp/kplat-proc.sock";
    sockaddr_un to{};
    to.sun_family = AF_UNIX;
    if (strlen(path) >= sizeof(to.sun_path)) {
        fprintf(stderr, "kproc: socket path too long\n");
        return 2;
    }
    memcpy(to.sun_path, path, strlen(path) + 1);

    std::string request = std::string(write ? "w " : "r ") + argv[2] + "\n";
    if (write)
        request += argv[3];

    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sa_family_t autobind = AF_UNIX; /* an abstract name the server can answer */
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&autobind), sizeof(autobind)) < 0) {
        fprintf(stderr, "kproc: %s\n", strerror(errno));
        return 2;
    }
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    if (sendto(fd, request.data(), request.size(), 0, reinterpret_cast<sockaddr *>(&to),
               sizeof(to)) < 0) {
        fprintf(stderr, "kproc: %s: %s\n", path, strerror(errno));
        close(fd);
        return 2;
    }
    char answer[4200];
    ssize_t n = recv(fd, answer, sizeof(answer) - 1, 0);
    close(fd);
    if (n <= 0) {
        fprintf(stderr, "kproc: no answer from %s\n", path);
        return 2;
    }
    answer[n] = '\0';
    char *body = strchr(answer, '\n');
    long result = strtol(answer, nullptr, 10);
    if (result < 0) {
        fprintf(stderr, "kproc: %s: error %ld\n", argv[2], -result);
        return 1;
    }
    if (write)
        printf("%ld\n", result);
    else if (body)
        fwrite(body + 1, 1, static_cast<size_t>(answer + n - body - 1), stdout);
    return 0;
}
