// What another local user of the gateway can do to the agent and read of
// it: hold the command channel's port first, read the files the agent and
// its device library write, and read a core file after a crash.
#include "agent_fixture.h"
#include "command_queue.h"
#include "file_server.h"
#include "listen_port.h"
#include "transfer_checks.h"
#include "transfer_rpc.h"

#include <acs_sim.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <array>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>

using namespace std::chrono_literals;

namespace
{

// A SetParameterValues of (name, type, value) triples.
std::string set_values(const std::vector<std::array<std::string, 3>> &list)
{
    std::string s = "<cwmp:SetParameterValues><ParameterList "
                    "SOAP-ENC:arrayType=\"cwmp:ParameterValueStruct[" +
                    std::to_string(list.size()) + "]\">";
    for (auto &p : list)
        s += "<ParameterValueStruct><Name>" + p[0] + "</Name><Value xsi:type=\"" + p[1] + "\">" +
             p[2] + "</Value></ParameterValueStruct>";
    return s + "</ParameterList><ParameterKey></ParameterKey></cwmp:SetParameterValues>";
}

// A TCP socket listening on 127.0.0.1:port, or -1.
int squat(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0 || listen(fd, 1) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// The local addresses (as /proc/net/tcp writes them, "0100007F") of the
// listening TCP sockets of the host on port.
std::vector<std::string> listeners_on(int port)
{
    std::vector<std::string> out;
    std::string tab = read_file("/proc/net/tcp");
    char want[8];
    snprintf(want, sizeof(want), ":%04X", port);
    size_t p = 0;
    while ((p = tab.find('\n', p)) != std::string::npos) {
        p++;
        std::string line = tab.substr(p, tab.find('\n', p) - p);
        char local[64], remote[64], state[8];
        if (sscanf(line.c_str(), "%*d: %63s %63s %7s", local, remote, state) != 3)
            continue;
        std::string l = local;
        if (std::string(state) == "0A" && l.size() > 5 && l.substr(l.size() - 5) == want)
            out.push_back(l.substr(0, l.size() - 5));
    }
    return out;
}

TEST(LocalUser, SquattedCommandPortLeavesTheQueueServedAndThePortIsLoopbackOnly)
{
    acs_sim::acs acs;
    acs_sim::options opt;
    ASSERT_GT(acs.start(opt), 0) << acs.last_error();
    AgentWorld world;
    world.point_at(acs.url());
    world.periodic(0, 3600);
    CommandQueue queue{world.conf + "param.xml", world.dir.path() + "notify.err"};
    queue.remove();
    // A port another test may take between the pick and the bind: pick again.
    int port = 0, squatter = -1;
    for (int i = 0; i < 20 && squatter < 0; i++)
        squatter = squat(port = pick_listen_port());
    ASSERT_GE(squatter, 0);
    world.start({"-L", "4", "-M", "1"},
                {"ORVANE_MQ_PATH=" + queue.key, "ORVANE_CLI_PORT=" + std::to_string(port)});
    ASSERT_TRUE(acs.wait_sessions(1, 30s, true)) << world.log();

    // The port is someone else's, yet the queue is there and served.
    ASSERT_TRUE(eventually([&] { return queue.id() >= 0; }, 10s)) << world.log();
    std::string err;
    EXPECT_EQ(queue.notify({"bootstrap"}, &err), 0) << err;
    ASSERT_TRUE(acs.wait_sessions(2, 30s, true)) << world.log();
    EXPECT_TRUE(acs.sessions()[1].has_event("0 BOOTSTRAP"));
    EXPECT_NE(world.log().find("Bind sockfd failed."), std::string::npos) << world.log();

    // Once the port is free the agent takes it, on the loopback address only.
    close(squatter);
    ASSERT_TRUE(eventually([&] { return !listeners_on(port).empty(); }, 15s)) << world.log();
    EXPECT_EQ(listeners_on(port), std::vector<std::string>{"0100007F"});
    EXPECT_EQ(queue.notify({"bootstrap"}, &err), 0) << err;
    ASSERT_TRUE(acs.wait_sessions(3, 30s, true)) << world.log();
    EXPECT_TRUE(world.alive());
    queue.remove();
}

// Every regular file below dir whose mode lets the group or others in.
void open_files(const std::string &dir, std::vector<std::string> *out)
{
    DIR *d = opendir(dir.c_str());
    if (!d)
        return;
    while (dirent *e = readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..")
            continue;
        std::string path = dir + "/" + name;
        struct stat st;
        if (lstat(path.c_str(), &st) != 0)
            continue;
        if (S_ISDIR(st.st_mode))
            open_files(path, out);
        else if (S_ISREG(st.st_mode) && (st.st_mode & 077)) {
            char mode[8];
            snprintf(mode, sizeof(mode), "%04o", st.st_mode & 07777);
            out->push_back(path + " " + mode);
        }
    }
    closedir(d);
}

TEST(LocalUser, EveryFileTheAgentAndTheDeviceLibraryWriteIsTheirsAlone)
{
    TempDir fdir;
    FileServer files{fdir};
    ASSERT_TRUE(files.up()) << files.error_log();
    acs_sim::acs acs;
    acs_sim::options opt;
    ASSERT_GT(acs.start(opt), 0) << acs.last_error();
    AgentWorld world;
    world.point_at(acs.url(), "acs-user", "acs-pw");
    world.periodic(0, 3600);
    world.set_text(0x300013, "cr-pw-kept");
    std::string cfg = config_from_store(world, {{0x600005, "prov-mode-test"}}, 0);
    files.put("pub/cfg.bin", cfg);
    const std::string MS = "InternetGatewayDevice.ManagementServer.";
    // Settings, attributes, STUN settings, a queued configuration download
    // (task list, transfer state, flash, the store), a reboot (its record),
    // the log: every kind of file there is.
    acs.set_script(1, {set_values({{MS + "ConnectionRequestPassword", "xsd:string", "cr-pw-new"},
                                   {MS + "STUNPassword", "xsd:string", "stun-pw"},
                                   {MS + "PeriodicInformInterval", "xsd:unsignedInt", "3000"}}),
                       "SetParameterAttributes InternetGatewayDevice.DeviceInfo.ProvisioningCode 2",
                       download("cfg", CFG, files.url("pub/cfg.bin"), cfg.size(), 0)});
    acs.set_script(2, {"<cwmp:Reboot><CommandKey>rb</CommandKey></cwmp:Reboot>"});
    // Files the test itself put into the world are closed first: what is
    // open afterwards, the agent or its library made so.
    std::string cmd = "chmod -R go-rwx '" + world.dir.path() + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
    // Under a umask that leaves everything open, only the agent's own modes count.
    mode_t old = umask(0);
    world.start();
    umask(old);
    auto s = acs.wait_sessions(3, 90s, true);
    ASSERT_TRUE(s) << summary(acs.sessions()) << world.log();
    // The download is fetched beside the sessions: its report may follow
    // the Reboot's restart.
    ASSERT_TRUE(eventually([&] { return last_tc_acknowledged(acs); }, 60s))
        << summary(acs.sessions()) << world.log();
    auto tcs = transfer_completes(acs.sessions());
    ASSERT_FALSE(tcs.empty()) << summary(acs.sessions());
    EXPECT_EQ(tcs[0].code, 0) << summary(acs.sessions());
    std::string flash = world.dir.path() + "flash/config.bin";
    ASSERT_TRUE(file_exists(flash));
    for (const char *f : {"agent.conf", "attri.conf", "stun.conf", "cpe.log"})
        EXPECT_TRUE(file_exists(world.conf + f)) << f;
    std::vector<std::string> open;
    open_files(world.conf, &open);
    open_files(world.store, &open);
    open_files(world.diag, &open);
    open_files(world.dir.path() + "flash", &open);
    EXPECT_TRUE(open.empty()) << [&] {
        std::string all;
        for (auto &o : open)
            all += o + "\n";
        return all;
    }();
    EXPECT_TRUE(world.alive());
}

// The core file a crash of the agent in dir leaves, "" when none.
std::string core_in(const std::string &dir, pid_t pid)
{
    for (const std::string &name : {std::string("core"), "core." + std::to_string(pid)})
        if (file_exists(dir + name))
            return dir + name;
    return "";
}

TEST(LocalUser, NoCoreFileUnlessTheIntegratorAllowsOne)
{
    std::string pattern = read_file("/proc/sys/kernel/core_pattern");
    if (pattern.rfind("core", 0) != 0)
        GTEST_SKIP() << "cores go elsewhere on this machine: " << pattern;
    // A crash dumps core into the agent's working directory: the test's own.
    rlimit unlimited = {RLIM_INFINITY, RLIM_INFINITY};
    ASSERT_EQ(setrlimit(RLIMIT_CORE, &unlimited), 0);
    for (bool allowed : {false, true}) {
        acs_sim::acs acs;
        acs_sim::options opt;
        ASSERT_GT(acs.start(opt), 0) << acs.last_error();
        AgentWorld world;
        world.point_at(acs.url(), "acs-user", "acs-core-pw");
        world.periodic(0, 3600);
        ASSERT_EQ(chdir(world.dir.path().c_str()), 0);
        std::vector<std::string> env;
        if (allowed)
            env.push_back("ORVANE_CORE_DUMPS=1");
#if defined(__SANITIZE_ADDRESS__)
        // The sanitizer would catch the signal and forbid cores itself; the
        // agent's own setting is what is tested.
        env.push_back("ASAN_OPTIONS=handle_segv=0:disable_coredump=0:detect_leaks=0");
#endif
        world.start({"-L", "4", "-M", "1"}, env);
        ASSERT_TRUE(acs.wait_sessions(1, 30s, true)) << world.log();
        pid_t pid = world.pid;
        kill(pid, SIGSEGV);
        ASSERT_TRUE(eventually([&] { return !world.alive(); }, 10s));
        EXPECT_EQ(world.status, 128 + SIGSEGV);
        std::string core = core_in(world.dir.path(), pid);
        if (allowed) {
            EXPECT_NE(core, "") << "the integrator asked for cores";
            EXPECT_NE(world.log().find("Core dumps allowed"), std::string::npos);
        } else {
            EXPECT_EQ(core, "") << "a core file holds the passwords";
        }
        if (!core.empty())
            unlink(core.c_str());
        ASSERT_EQ(chdir("/"), 0);
    }
}

} // namespace
