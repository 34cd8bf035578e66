// Runs the real orvane program in a private world: its own configuration
// directory (a copy of the starter model), store, diagnostics directory and
// log, with the host device library. The agent is killed when the object
// goes away.
#ifndef ORVANE_TEST_AGENT_FIXTURE_H
#define ORVANE_TEST_AGENT_FIXTURE_H

#include "testdir.h"

#include <tavel.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

class AgentWorld
{
  public:
    explicit AgentWorld(const std::string &model_dir = std::string(SOURCE_ROOT) + "/data/conf")
    {
        conf = dir.sub("conf");
        store = dir.sub("store");
        diag = dir.sub("diag");
        std::string cmd = "cp -r '" + model_dir + "/.' '" + conf + "'";
        if (system(cmd.c_str()) != 0)
            perror("cp");
        // No STUN client unless a test asks for one: it would otherwise send
        // to the ACS's port and report StunError sessions of its own.
        write_file(conf + "stun.conf", "\n10\n0\n\n3478\n\n\n10\n10\n0\n3\n2\n30\n50001\n");
    }
    ~AgentWorld() { stop(); }
    AgentWorld(const AgentWorld &) = delete;
    AgentWorld &operator=(const AgentWorld &) = delete;

    // Store records, written as the store library writes them.
    void set_text(unsigned id, const std::string &text)
    {
        with_store([&](int h) { write_tavel(h, id, text.c_str(), int(text.size() + 1), 0); });
    }
    void set_int(unsigned id, int32_t v)
    {
        with_store([&](int h) { write_tavel(h, id, &v, 4, 0); });
    }
    void set_u16(unsigned id, uint16_t v)
    {
        with_store([&](int h) { write_tavel(h, id, &v, 2, 0); });
    }
    std::string get_text(unsigned id)
    {
        char buf[1024] = {};
        with_store([&](int h) { read_tavel(h, id, buf, sizeof(buf) - 1, 0); });
        return buf;
    }
    // The ACS URL and, optionally, credentials.
    void point_at(const std::string &url, const std::string &user = "",
                  const std::string &pass = "")
    {
        set_text(0x300005, url);
        set_text(0x300006, user);
        set_text(0x300007, pass);
    }
    void periodic(int enable, int interval)
    {
        set_u16(0x300020, static_cast<uint16_t>(enable));
        set_int(0x300021, interval);
    }

    // Starts the agent; extra environment as "NAME=value".
    void start(std::vector<std::string> args = {"-L", "4", "-M", "1"},
               std::vector<std::string> env = {})
    {
        out = dir.path() + "agent.out";
        pid = fork();
        if (pid == 0) {
            setenv("TAVEL_DIR", store.c_str(), 1);
            setenv("ORVANE_LIBDEV", ORVANE_LIBDEV_PATH, 1);
            setenv("ORVANE_DIAG_DIR", diag.c_str(), 1);
            setenv("ORVANE_FLASH_DIR", (dir.path() + "flash").c_str(), 1);
            setenv("ORVANE_SYSCMD_LOG", (dir.path() + "syscmd.log").c_str(), 1);
            // Test images are unsigned unless a test signs them and installs
            // the key (ORVANE_FIRMWARE_UNSIGNED=0 and ORVANE_FIRMWARE_KEY).
            setenv("ORVANE_FIRMWARE_UNSIGNED", "1", 1);
            for (auto &e : env)
                putenv(strdup(e.c_str()));
            if (in_child)
                in_child();
            FILE *f = freopen(out.c_str(), "a", stdout);
            (void)f;
            dup2(fileno(stdout), 2);
            std::vector<char *> argv;
            argv.push_back(const_cast<char *>(ORVANE_BIN));
            std::string f_arg = conf;
            argv.push_back(const_cast<char *>("-F"));
            argv.push_back(f_arg.data());
            for (auto &a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(ORVANE_BIN, argv.data());
            _exit(127);
        }
    }
    // True while the agent runs; collects its status when it has ended.
    bool alive()
    {
        if (pid <= 0)
            return false;
        int st;
        pid_t r = waitpid(pid, &st, WNOHANG);
        if (r == pid) {
            status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            pid = -1;
            return false;
        }
        return true;
    }
    void stop()
    {
        if (pid > 0) {
            kill(pid, SIGKILL);
            int st;
            waitpid(pid, &st, 0);
            pid = -1;
        }
    }
    // Resident memory of the agent in KiB (VmRSS), or -1.
    long rss_kib() const { return status_kib("VmRSS:"); }
    // Resident anonymous memory (heap, stacks): what a leak grows, without
    // the program's own code and data pages that are read in as they are
    // first used.
    long anon_kib() const { return status_kib("RssAnon:"); }
    long status_kib(const std::string &field) const
    {
        std::string s = read_file("/proc/" + std::to_string(pid) + "/status");
        size_t p = s.find(field);
        return p == std::string::npos ? -1 : atol(s.c_str() + p + field.size());
    }
    std::string log() const { return read_file(conf + "cpe.log"); }
    std::string output() const { return read_file(out); }

    TempDir dir;
    std::string conf, store, diag, out;
    // Run in the agent's process just before the program starts (same
    // process id): to leave behind what an earlier run with that id left.
    std::function<void()> in_child;
    pid_t pid = -1;
    int status = -1;

  private:
    template <class F> void with_store(F f)
    {
        setenv("TAVEL_DIR", store.c_str(), 1);
        int h = open_tavel(0, 0);
        f(h);
        close_tavel(h);
    }
};

// Waits until pred() holds or the time is up; returns pred().
template <class P> bool eventually(P pred, std::chrono::milliseconds limit)
{
    auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end)
            return pred();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

// curl's HTTP status code for a GET of url with extra options (a
// connection request, say), or what went wrong running it.
inline std::string curl(const std::string &opts, const std::string &url)
{
    std::string cmd =
        "curl -s -o /dev/null --max-time 30 -w '%{http_code}' " + opts + " '" + url + "'";
    FILE *f = popen(cmd.c_str(), "r");
    if (!f)
        return "popen";
    char buf[64] = {};
    size_t n = fread(buf, 1, sizeof(buf) - 1, f);
    pclose(f);
    return std::string(buf, n);
}

#endif
