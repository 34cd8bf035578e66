// The real orvane program: command line, directory rules, device library
// and store at start-up, and the files start-up leaves behind.
#include "testdir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <csignal>
#include <cstring>
#include <sys/wait.h>
#include <thread>
#include <vector>

namespace
{

// Starts the real orvane binary as a child process and judges it by exit status, captured output
// and the files it leaves. The fixture prepares a configuration directory and a separate store;
// run() forks, sets the child's environment, then polls until the child exits, a readiness check
// holds or ten seconds pass. The result keeps status -1 for a child that had to be killed, so a
// timeout looks the same as a successful wait, and tests must also check the files or output.
struct AgentRun {
    int status = -1; // exit status, or -1 while still running (then killed)
    std::string out;
};

class StartupTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        conf_ = dir_.sub("conf");
        // The starter data model: the agent does not start without its tree.
        for (const char *f : {"param.xml", "param_tr181.xml"})
            write_file(conf_ + f, read_file(std::string(SOURCE_ROOT) + "/data/conf/" + f));
    }

    // Runs orvane with args; waits for it to exit, or until ready() holds
    // (then kills it). Output (stdout+stderr) is captured.
    AgentRun run(std::vector<std::string> args, const std::function<bool()> &ready = nullptr,
                 const std::string &libdev = ORVANE_LIBDEV_PATH, const std::string &store = "")
    {
        std::string out_path = dir_.path() + "out.txt";
        pid_t pid = fork();
        if (pid == 0) {
            // Set after the fork, so the overrides reach only the child and the test process keeps
            // its own environment.
            setenv("TAVEL_DIR", store.empty() ? store_.path().c_str() : store.c_str(), 1);
            setenv("ORVANE_LIBDEV", libdev.c_str(), 1);
            setenv("ORVANE_DIAG_DIR", (dir_.path() + "diag/").c_str(), 1);
            FILE *f = freopen(out_path.c_str(), "w", stdout);
            (void)f;
            // Sharing one open file gives both streams a common offset, so neither overwrites the
            // other's text.
            dup2(fileno(stdout), 2);
            // The pointers refer to strings owned by args, which live until execv replaces the
            // process image.
            std::vector<char *> argv;
            argv.push_back(const_cast<char *>(ORVANE_BIN));
            for (auto &a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(ORVANE_BIN, argv.data());
            // Reached only if execv fails. _exit skips the exit handlers and stdio buffers
            // inherited from the test process, and 127 differs from the 255 that the failure tests
            // expect.
            _exit(127);
        }
        AgentRun r;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (;;) {
            int st;
            if (waitpid(pid, &st, WNOHANG) == pid) {
                // Death by a signal is reported as 128 plus its number, so SIGSEGV (11) gives 139.
                r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
                break;
            }
            if ((ready && ready()) || std::chrono::steady_clock::now() > deadline) {
                kill(pid, SIGKILL);
                // Reaps the killed child, so no zombie is left and the output file is final before
                // it is read.
                waitpid(pid, &st, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        r.out = read_file(out_path);
        return r;
    }
    TempDir dir_, store_;
    std::string conf_;
};

TEST_F(StartupTest, DirectoryRulesAndOptionErrorsExit255)
{
    // 255 is how an exit code of -1 appears, as only the low eight bits are kept. The last path
    // has the right shape but is 122 characters long, and it gets the shape message, not the "can
    // not open" one.
    struct Case {
        std::vector<std::string> args;
        const char *message;
    } cases[] = {
        {{}, "the path of configure file directory should be /dir/."},
        {{"-F", "relative/"}, "the path of configure file directory should be /dir/."},
        {{"-F", "/etc/conf"}, "the path of configure file directory should be /dir/."},
        {{"-F", "/no/such/dir/"}, "can not open directory: /no/such/dir/"},
        {{"-F", "CONF", "-P", "relative/"}, "the path of log file directory should be /dir/."},
        {{"-F", "CONF", "-L"}, "Option requires a argument"},
        {{"-F", "CONF", "-P", "/" + std::string(120, 'x') + "/"},
         "the path of log file directory should be /dir/."},
    };
    for (Case &c : cases) {
        // CONF stands for the temporary directory, whose name is known only at run time.
        for (auto &a : c.args)
            if (a == "CONF")
                a = conf_;
        AgentRun r = run(c.args);
        EXPECT_EQ(r.status, 255) << c.message;
        EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
    }
}

TEST_F(StartupTest, DeviceLibraryProblemsStopStartup)
{
    AgentRun missing = run({"-F", conf_}, nullptr, dir_.path() + "no-libdev.so");
    EXPECT_EQ(missing.status, 255);
    EXPECT_NE(missing.out.find("no-libdev.so"), std::string::npos) << missing.out;

    // The host library's init_tavel fails when the store cannot be opened.
    AgentRun bad_store = run({"-F", conf_}, nullptr, ORVANE_LIBDEV_PATH, "/proc/self/no-store");
    EXPECT_EQ(bad_store.status, 255);
    EXPECT_NE(bad_store.out.find("Initialize tavel failed"), std::string::npos) << bad_store.out;
    // Both runs used the same conf_, so this shows that neither got as far as writing agent.conf.
    EXPECT_FALSE(file_exists(conf_ + "agent.conf"));
}

TEST_F(StartupTest, CleanStartWritesConfigurationAndLogsInConfDir)
{
    std::string diag = dir_.path() + "diag/";
    AgentRun r =
        run({"-F", conf_, "-x", "-M", "2"}, [&] { return file_exists(diag + "udpechodiag.info"); });
    // -1 also results from a timeout; the file checks below tell whether start-up really got
    // through.
    EXPECT_EQ(r.status, -1) << "the agent must keep running: " << r.out;
    EXPECT_EQ(read_file(conf_ + "agent.conf"),
              "\n\n\n0\n0\n0000-00-00T00:00:00\n\n0\n\n\n10\n\n0\n");
    EXPECT_TRUE(file_exists(conf_ + "cpe.log"));
    EXPECT_NE(read_file(diag + "http_dldiag.info").find("None\n"), std::string::npos);
}

TEST_F(StartupTest, Tr181SwitchSelectsTheDeviceModelFile)
{
    for (int sw : {0, 1}) {
        std::string cmd = std::string(TAVEL_TOOL) + " set 30000a --int 4 " + std::to_string(sw);
        // Set in the test process this time, because the tool started by system() inherits its
        // environment and must write to the store the agent will read.
        setenv("TAVEL_DIR", store_.path().c_str(), 1);
        ASSERT_EQ(system(cmd.c_str()), 0);
        // Drops the previous pass's log, so a file name found below comes from this run.
        unlink((conf_ + "cpe.log").c_str());
        std::string diag = dir_.path() + "diag/";
        // A leftover file would make the readiness check true at the first poll, and the agent
        // would be killed before it had logged its choice.
        unlink((diag + "udpechodiag.info").c_str());
        run({"-F", conf_, "-M", "1"}, [&] { return file_exists(diag + "udpechodiag.info"); });
        std::string log = read_file(conf_ + "cpe.log");
        EXPECT_NE(log.find(sw ? "param_tr181.xml" : "param.xml"), std::string::npos) << log;
        // Only switch 0 rules the other name out; with 1 the log may mention both files.
        if (!sw) {
            EXPECT_EQ(log.find("param_tr181.xml"), std::string::npos);
        }
    }
}

} // namespace
