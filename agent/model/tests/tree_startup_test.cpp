// The real orvane program with faulty parameter files: start-up stops with
// status 255 after every fault of the file has been logged.
#include "testdir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <sys/wait.h>
#include <thread>
#include <vector>

namespace
{

// Each test writes parameter files into a scratch configuration directory, runs the real agent on
// it as a child process and judges it from outside: by exit status, log text and whether
// agent.conf appeared. run() forks, points the child at the fixture's directories, polls until it
// ends or the wait is over, and returns the status with the captured output. Faulty models must
// end with status 255; the starter models must outlast the wait, which shows as status -1.
struct AgentRun {
    int status = -1; // -1: still running after the wait (then killed)
    std::string out;
};

class TreeStartupTest : public ::testing::Test
{
  protected:
    void SetUp() override { conf_ = dir_.sub("conf"); }

    // Starts orvane logging to standard error; waits up to `wait` for it to end.
    AgentRun run(std::chrono::milliseconds wait = std::chrono::seconds(10))
    {
        std::string out_path = dir_.path() + "out.txt";
        pid_t pid = fork();
        if (pid == 0) {
            setenv("TAVEL_DIR", store_.path().c_str(), 1);
            setenv("ORVANE_LIBDEV", ORVANE_LIBDEV_PATH, 1);
            setenv("ORVANE_DIAG_DIR", (dir_.path() + "diag/").c_str(), 1);
            FILE *f = freopen(out_path.c_str(), "w", stdout);
            (void)f;
            // Standard error joins standard output on the same open file, so both share one write
            // position and neither overwrites the other; both descriptors survive execl.
            dup2(fileno(stdout), 2);
            execl(ORVANE_BIN, ORVANE_BIN, "-F", conf_.c_str(), "-M", "0", "-L", "4",
                  static_cast<char *>(nullptr));
            // Reached only when execl fails. 127 differs from the expected 255 and from -1, and
            // _exit keeps the forked copy from running the test program's exit handlers.
            _exit(127);
        }
        AgentRun r;
        auto deadline = std::chrono::steady_clock::now() + wait;
        int st = 0;
        for (;;) {
            if (waitpid(pid, &st, WNOHANG) == pid) {
                // A death by signal becomes 128 plus its number, so a crash with signal 11 gives
                // 139 and cannot pass for the 255 of a refused start-up.
                r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
                break;
            }
            if (std::chrono::steady_clock::now() > deadline) {
                kill(pid, SIGKILL);
                // This wait blocks until the killed child is reaped, so it has stopped writing
                // before the output is read; r.status stays at -1.
                waitpid(pid, &st, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        r.out = read_file(out_path);
        return r;
    }

    void write_param(const std::string &model, const std::string &funcs)
    {
        // The leading comment is needed: one case below leaves it out and expects the load to
        // fail.
        write_file(conf_ + "param.xml", "<!--Param.xml-->\n<TR069><model>" + model + "</model><f>" +
                                            funcs + "</f></TR069>\n");
    }

    TempDir dir_, store_;
    std::string conf_;
};

const char FUNCS[] = "<lib name=\"libdev.so\"/><install name=\"dev_first_install\"/>";

TEST_F(TreeStartupTest, FaultyParameterFilesStopStartup)
{
    std::string long_name(28, 'N');
    struct Case {
        const char *what;
        std::string model, funcs; // model empty: no param.xml at all
        std::vector<std::string> lines;
    } cases[] = {
        {"no param.xml", "", "", {"open param.xml file failed"}},
        {"no leading comment", "-", "", {"load param.xml file failed"}},
        {"every fault of one file",
         "<obj name=\"InternetGatewayDevice\" rw=\"0\">"
         "<param name=\"A\" rw=\"0\" dev_func=\"f\"/>"
         "<obj rw=\"0\"/>"
         "<obj name=\"" +
             long_name +
             "\" rw=\"0\"/>"
             "<obj name=\"T\"/></obj>",
         FUNCS,
         {"paramter configfile lose parameter type!", "Populate TRF parameter fault!",
          "parameter configfile lose object name!",
          "Object name length must <= 27 object name " + long_name + "!",
          "parameter config file doesn't have writable content!", "Populate TRF object fault!",
          "build object structure failed"}},
        {"misspelt device function entry",
         "<obj name=\"InternetGatewayDevice\" rw=\"0\"/>",
         std::string(FUNCS) + "<taskrb name=\"dev_reboot\"/>",
         {"name taskrb is wrong!"}},
        {"instance list function missing",
         "<obj name=\"InternetGatewayDevice\" rw=\"0\"><obj name=\"T\" rw=\"2\" max=\"2\" "
         "obj_instance_func=\"no_such_function\"><obj name=\"0\" rw=\"0\"/></obj></obj>",
         FUNCS,
         {"no_such_function", "get instance_num fail!", "init multi object fail!"}},
    };
    for (Case &c : cases) {
        // The cases share one directory, so the file of the previous case has to go; otherwise the
        // case without a file would work only by coming first.
        unlink((conf_ + "param.xml").c_str());
        if (c.model == "-")
            write_file(conf_ + "param.xml", "<TR069><model><obj name=\"InternetGatewayDevice\" "
                                            "rw=\"0\"/></model></TR069>");
        else if (!c.model.empty())
            write_param(c.model, c.funcs);
        AgentRun r = run();
        EXPECT_EQ(r.status, 255) << c.what << "\n" << r.out;
        c.lines.push_back("initialize object tree failed");
        for (const std::string &line : c.lines)
            EXPECT_NE(r.out.find(line), std::string::npos) << c.what << ": " << line << "\n"
                                                           << r.out;
        // The tree is built before agent.conf: nothing of it was written.
        EXPECT_FALSE(file_exists(conf_ + "agent.conf")) << c.what;
    }
}

TEST_F(TreeStartupTest, Tr181SwitchChangesTheNameLimitMessage)
{
    // The store tool below runs through system() and inherits this process's environment, whereas
    // run() sets the variable only in its child; both must name the same store.
    setenv("TAVEL_DIR", store_.path().c_str(), 1);
    ASSERT_EQ(system((std::string(TAVEL_TOOL) + " set 30000a --int 4 1").c_str()), 0);
    write_file(conf_ + "param_tr181.xml",
               "<!--Param.xml--><TR069><model><obj name=\"Device\" rw=\"0\"><obj name=\"" +
                   std::string(30, 'L') + "\" rw=\"0\"/></obj></model><f>" + FUNCS +
                   "</f></TR069>");
    AgentRun r = run();
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(r.out.find("tr181 Object name length must <= 27 object name " + std::string(30, 'L')),
              std::string::npos)
        << r.out;
}

TEST_F(TreeStartupTest, StarterModelsStartTheAgent)
{
    for (int sw : {0, 1}) {
        setenv("TAVEL_DIR", store_.path().c_str(), 1);
        ASSERT_EQ(
            system((std::string(TAVEL_TOOL) + " set 30000a --int 4 " + std::to_string(sw)).c_str()),
            0);
        // Both models are present in both rounds, so the rounds differ only in the stored switch
        // value.
        for (const char *f : {"param.xml", "param_tr181.xml"})
            write_file(conf_ + f, read_file(std::string(SOURCE_ROOT) + "/data/conf/" + f));
        // The first round leaves agent.conf behind; without this the last check of the second
        // round would be met by the old file.
        unlink((conf_ + "agent.conf").c_str());
        AgentRun r = run(std::chrono::milliseconds(1500));
        EXPECT_EQ(r.status, -1) << "the agent must keep running\n" << r.out;
        EXPECT_NE(r.out.find("object tree built"), std::string::npos) << r.out;
        EXPECT_TRUE(file_exists(conf_ + "agent.conf"));
    }
}

} // namespace
