/*
 * pb_cmd: starts the system tools for portbind and writes its log.
 *
 * A command is an argument vector handed to execv/execvp in a child; no
 * shell ever sees it. The first word is the tool as the gateway names it
 * ("/usr/sbin/brctl", "ebtables"). When PORTBIND_TOOLS names a directory
 * holding a program of the same base name, that program runs instead, with
 * the first word unchanged: tests put recording wrappers or host stand-ins
 * there. Log lines go to the system log at user.debug; when PORTBIND_LOG
 * names a file they are also appended there, so a test can read commands and
 * log lines in the order they happened.
 */
#include "portbind.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

namespace
{

/* Where the tool of argv[0] is to be found; empty means search PATH. */
std::string resolve(const std::string &tool)
{
    const char *dir = getenv("PORTBIND_TOOLS");
    if (dir && *dir) {
        size_t slash = tool.rfind('/');
        std::string alt =
            std::string(dir) + "/" + (slash == std::string::npos ? tool : tool.substr(slash + 1));
        if (access(alt.c_str(), X_OK) == 0)
            return alt;
    }
    return tool;
}

/* Forks and execs argv; the child's stdout goes to out_fd when >= 0. */
pid_t start(const argv_t &argv, int out_fd)
{
    if (argv.empty())
        return -1;
    std::vector<char *> args;
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    std::string path = resolve(argv[0]);
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid == 0) {
        if (out_fd >= 0) {
            dup2(out_fd, STDOUT_FILENO);
            close(out_fd);
        }
        if (path.find('/') != std::string::npos)
            execv(path.c_str(), args.data());
        else
            execvp(path.c_str(), args.data());
        _exit(127);
    }
    return pid;
}

int wait_for(pid_t pid)
{
    if (pid < 0)
        return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void log_line(int prio, const char *fmtstr, va_list ap)
{
    char line[512];
    vsnprintf(line, sizeof(line), fmtstr, ap);
    syslog(prio, "%s", line);
    const char *path = getenv("PORTBIND_LOG");
    if (!path || !*path)
        return;
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    std::string text = line;
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    text = "log: " + text + "\n";
    ssize_t w = write(fd, text.data(), text.size());
    (void)w;
    close(fd);
}

} // namespace

int run(const argv_t &argv)
{
    return wait_for(start(argv, -1));
}

std::string run_capture(const argv_t &argv)
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) < 0)
        return "";
    pid_t pid = start(argv, fds[1]);
    close(fds[1]);
    std::string out;
    char buf[4096];
    for (;;) {
        ssize_t n = read(fds[0], buf, sizeof(buf));
        if (n > 0)
            out.append(buf, static_cast<size_t>(n));
        else if (n == 0 || errno != EINTR)
            break;
    }
    close(fds[0]);
    wait_for(pid);
    return out;
}

std::string cmd_line(const argv_t &argv)
{
    std::string line;
    for (const std::string &a : argv) {
        if (!line.empty())
            line += ' ';
        line += a;
    }
    return line;
}

int run_echo(const char *prefix, const argv_t &argv, const char *suffix)
{
    printf("%s%s%s", prefix, cmd_line(argv).c_str(), suffix);
    return run(argv);
}

void pb_log(const char *fmtstr, ...)
{
    va_list ap;
    va_start(ap, fmtstr);
    log_line(LOG_USER | LOG_DEBUG, fmtstr, ap);
    va_end(ap);
}

void pb_log_prio(int prio, const char *fmtstr, ...)
{
    va_list ap;
    va_start(ap, fmtstr);
    log_line(prio, fmtstr, ap);
    va_end(ap);
}

bool valid_ifname(const char *name)
{
    size_t len = strnlen(name, IFNAME_LEN);
    if (len == 0 || len >= IFNAME_LEN || name[0] == '-' || !strcmp(name, ".") ||
        !strcmp(name, ".."))
        return false;
    for (size_t i = 0; i < len; i++) {
        unsigned char c = static_cast<unsigned char>(name[i]);
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '.' || c == '_' || c == '-';
        if (!ok)
            return false;
    }
    return true;
}

std::string fmt(const char *f, ...)
{
    char buf[256];
    va_list ap;
    va_start(ap, f);
    vsnprintf(buf, sizeof(buf), f, ap);
    va_end(ap);
    return buf;
}

std::string mac_hex(const unsigned char *m)
{
    return fmt("%02X%02X%02X%02X%02X%02X", m[0], m[1], m[2], m[3], m[4], m[5]);
}
