// Debian's vsftpd for transfer tests, in a network namespace of the
// test's own (loopback only, 127.0.0.1 and ::1 inside it): anonymous
// downloads from /pub/ and anonymous uploads into /up/, or no login at
// all; optionally slowed down, so a test can cut a transfer half-way by
// killing the server's session processes. The agent and the test ACS are
// started inside the same namespace (in_netns).
#ifndef ORVANE_TEST_FTP_SERVER_H
#define ORVANE_TEST_FTP_SERVER_H

#include "netns.h"
#include "testdir.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <string>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

struct FtpOptions {
    bool anonymous = true; // false: every login is refused
    long max_rate = 0;     // bytes per second per transfer; 0 unlimited
    int port = 2121;
};

class FtpServer
{
  public:
    FtpServer(const TempDir &dir, FtpOptions opt = {}) : dir_(dir), opt_(opt)
    {
        static int serial = 0;
        ns_ = "ftp" + std::to_string(getpid()) + "-" + std::to_string(serial++);
        if (getuid() != 0) {
            why_not_ = "network namespaces need root";
            return;
        }
        if (access("/usr/sbin/vsftpd", X_OK) != 0) {
            why_not_ = "vsftpd is not installed (scripts/deps.sh)";
            return;
        }
        if (sh("ip netns add " + ns_) != 0) {
            why_not_ = "this machine cannot create network namespaces";
            return;
        }
        made_ = true;
        if (sh("ip -n " + ns_ + " link set lo up") != 0) {
            why_not_ = "the namespace's loopback cannot be brought up";
            return;
        }
        // vsftpd refuses a root the ftp user may write, and the upload area
        // must be the ftp user's.
        root_ = dir_.sub("ftproot");
        dir_.sub("ftproot/pub");
        dir_.sub("ftproot/up");
        chmod(root_.c_str(), 0755);
        chmod((root_ + "pub").c_str(), 0755);
        if (passwd *pw = getpwnam("ftp"))
            if (chown((root_ + "up").c_str(), pw->pw_uid, pw->pw_gid) != 0)
                perror("chown");
        mkdir("/var/run/vsftpd", 0755);
        mkdir("/var/run/vsftpd/empty", 0755);
        std::string conf = "listen=NO\nlisten_ipv6=YES\nbackground=NO\n"
                           "listen_port=" +
                           std::to_string(opt_.port) +
                           "\n"
                           "anonymous_enable=" +
                           (opt_.anonymous ? "YES" : "NO") +
                           // Without anonymous logins, only system users
                           // (through PAM): none the test gives, so every
                           // login is refused with 530.
                           "\nlocal_enable=" + (opt_.anonymous ? "NO" : "YES") +
                           "\n"
                           "anon_root=" +
                           root_ +
                           "\nwrite_enable=YES\nanon_upload_enable=YES\n"
                           "anon_other_write_enable=YES\nanon_umask=077\n"
                           "no_anon_password=NO\nseccomp_sandbox=NO\n"
                           "secure_chroot_dir=/var/run/vsftpd/empty\n"
                           "xferlog_enable=NO\npasv_enable=YES\n"
                           "connect_from_port_20=NO\nuse_localtime=NO\n"
                           "pam_service_name=vsftpd\n";
        if (opt_.max_rate > 0)
            conf += "anon_max_rate=" + std::to_string(opt_.max_rate) + "\n";
        write_file(dir_.path() + "vsftpd.conf", conf);
        pid_ = fork();
        if (pid_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            int out = open((dir_.path() + "vsftpd.out").c_str(),
                           O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
            if (out >= 0) {
                dup2(out, 1);
                dup2(out, 2);
            }
            execlp("ip", "ip", "netns", "exec", ns_.c_str(), "/usr/sbin/vsftpd",
                   (dir_.path() + "vsftpd.conf").c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
        for (int i = 0; i < 200 && !up_; i++) {
            in_netns(ns_, [&] { up_ = can_connect(); });
            if (!up_)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (!up_)
            why_not_ = "vsftpd did not start: " + read_file(dir_.path() + "vsftpd.out");
    }
    ~FtpServer()
    {
        if (pid_ > 0) {
            kill_sessions();
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (made_)
            sh("ip netns del " + ns_);
    }
    FtpServer(const FtpServer &) = delete;
    FtpServer &operator=(const FtpServer &) = delete;

    // "" when the server runs, else why it cannot here.
    const std::string &why_not() const { return why_not_; }
    const std::string &ns() const { return ns_; }
    void put(const std::string &path, const std::string &data) { write_file(root_ + path, data); }
    std::string stored(const std::string &path) const { return read_file(root_ + path); }
    bool has(const std::string &path) const { return file_exists(root_ + path); }
    std::string url(const std::string &path, bool v6 = false) const
    {
        return std::string("ftp://") + (v6 ? "[::1]" : "127.0.0.1") + ":" +
               std::to_string(opt_.port) + "/" + path;
    }
    // Kills every process vsftpd forked for its sessions (the listener
    // stays): their control and data connections end at once, wherever
    // the transfer was.
    int kill_sessions()
    {
        int n = 0;
        for (pid_t p : descendants(pid_)) {
            kill(p, SIGKILL);
            n++;
        }
        return n;
    }

  private:
    static int sh(const std::string &cmd) { return system((cmd + " >/dev/null 2>&1").c_str()); }
    bool can_connect() const
    {
        int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(opt_.port));
        bool ok = connect(s, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0;
        close(s);
        return ok;
    }
    // Every process below root, by the parent named in /proc/<pid>/stat.
    static std::vector<pid_t> descendants(pid_t root)
    {
        std::vector<std::pair<pid_t, pid_t>> all;
        if (DIR *d = opendir("/proc")) {
            while (dirent *e = readdir(d)) {
                pid_t p = static_cast<pid_t>(atoi(e->d_name));
                if (p <= 0)
                    continue;
                std::string st = read_file("/proc/" + std::string(e->d_name) + "/stat");
                size_t close_paren = st.rfind(')');
                if (close_paren == std::string::npos || close_paren + 4 >= st.size())
                    continue;
                pid_t parent = static_cast<pid_t>(atoi(st.c_str() + close_paren + 4));
                all.push_back({p, parent});
            }
            closedir(d);
        }
        std::vector<pid_t> out;
        std::vector<pid_t> frontier = {root};
        while (!frontier.empty()) {
            pid_t f = frontier.back();
            frontier.pop_back();
            for (auto &[p, parent] : all)
                if (parent == f) {
                    out.push_back(p);
                    frontier.push_back(p);
                }
        }
        return out;
    }

    const TempDir &dir_;
    FtpOptions opt_;
    std::string ns_, root_, why_not_;
    pid_t pid_ = -1;
    bool made_ = false, up_ = false;
};

#endif
