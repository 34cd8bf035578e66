/*
 * The relay as a user meets it: qdrtp_host running as its own process with
 * the echoing DSP stand-in, driven by the kproc command, with RTP on
 * loopback. Each test owns a private directory for the control socket.
 */
#include "udp_peer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace std::chrono_literals;

namespace
{

const std::string bin = QDRTP_BIN_DIR;

struct command_result {
    int status;
    std::string out;
};

class HostRelay : public ::testing::Test
{
  protected:
    std::string dir;
    std::string sock;
    pid_t host = -1;

    // Forks the relay and returns once its control socket exists, so a test can issue commands
    // straight away.
    void SetUp() override
    {
        char tmpl[] = "/tmp/qdrtp_hostXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        sock = dir + "/proc.sock";
        host = fork();
        ASSERT_GE(host, 0);
        if (host == 0) {
            // Set in the child only. The test process keeps its own environment, which is why
            // kproc() passes the variable on each command line.
            setenv("KPLAT_PROC_SOCK", sock.c_str(), 1);
            std::string log = dir + "/host.log";
            // The redirected descriptor survives the exec, so what the host writes to stderr lands
            // in the log that host_log reads.
            freopen(log.c_str(), "w", stderr);
            execl((bin + "/qdrtp_host").c_str(), "qdrtp_host", "--echo", (char *)nullptr);
            // Reached only if the exec failed. _exit ends the child without running the exit
            // handlers and buffers it inherited from the test program.
            _exit(127);
        }
        struct stat st;
        // Polls for up to 5 s and also ends on a timeout; the assertion after the loop tells the
        // two apart.
        for (auto end = std::chrono::steady_clock::now() + 5s;
             stat(sock.c_str(), &st) != 0 && std::chrono::steady_clock::now() < end;)
            std::this_thread::sleep_for(5ms);
        ASSERT_EQ(stat(sock.c_str(), &st), 0) << "qdrtp_host did not come up";
    }

    void TearDown() override
    {
        if (host > 0) {
            kill(host, SIGTERM);
            int status = 0;
            waitpid(host, &status, 0);
            // The host has to catch SIGTERM and exit with 0; being killed by the signal fails the
            // test. Waiting also makes sure it is gone before its directory is removed.
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        }
        unlink((dir + "/host.log").c_str());
        rmdir(dir.c_str());
    }

    // The command goes through the shell, so arguments with spaces need their own quotes. Only
    // standard output is captured; a status of -1 means the command did not start or did not exit
    // normally.
    command_result kproc(const std::string &args)
    {
        std::string cmd = "KPLAT_PROC_SOCK=" + sock + " " + bin + "/kproc " + args;
        FILE *p = popen(cmd.c_str(), "r");
        command_result r{-1, ""};
        if (!p)
            return r;
        char buf[256];
        size_t n;
        while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
            r.out.append(buf, n);
        int status = pclose(p);
        r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return r;
    }

    std::string host_log()
    {
        std::string s;
        FILE *f = fopen((dir + "/host.log").c_str(), "r");
        if (!f)
            return s;
        char buf[512];
        size_t n;
        while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
            s.append(buf, n);
        fclose(f);
        return s;
    }
};

} // namespace

TEST_F(HostRelay, KprocStartsAChannelThatEchoesRtp)
{
    udp_peer remote, phone;
    uint16_t local = udp_free_port();
    std::string start = "0 20 127.0.0.1 " + std::to_string(local) + " 127.0.0.1 " +
                        std::to_string(remote.port) + " 3";
    command_result r = kproc("write qd4410/rtp_start '" + start + "'");
    EXPECT_EQ(r.status, 0);
    // The start handler returns the number of bytes it consumed, and kproc prints that, so the
    // expected output is the length of the command text.
    EXPECT_EQ(r.out, std::to_string(start.size()) + "\n");
    // The start returns before the receive thread has bound its port. A datagram sent earlier
    // would be lost, so wait until the port is taken.
    for (auto end = std::chrono::steady_clock::now() + 3s;
         !udp_port_in_use(local) && std::chrono::steady_clock::now() < end;)
        std::this_thread::sleep_for(2ms);

    std::vector<uint8_t> rtp(172, 0x55);
    rtp[0] = 0x80;
    ASSERT_EQ(phone.send_to(local, rtp.data(), rtp.size()), 172);
    uint8_t buf[1500];
    int tos = 0;
    ASSERT_EQ(remote.recv(buf, sizeof(buf), &tos, 3000), 172);
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + 172), rtp);
    EXPECT_EQ(tos, 0xb8);

    r = kproc("read qd4410/rtp_mode");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    r = kproc("write qd4410/rtp_stop 0");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "1\n");
    std::string log = host_log();
    EXPECT_NE(log.find("QdRtp 1.13-1\n"), std::string::npos);
    EXPECT_NE(log.find("call:1 \n"), std::string::npos);
    // Channel 0 was the only one running, so stopping it also ends the shared send thread.
    EXPECT_NE(log.find("stop Tx thread\n"), std::string::npos);
}

TEST_F(HostRelay, KprocReportsErrorsAndMisuse)
{
    const struct {
        std::string args;
        int status;
    } cases[] = {
        {"write qd4410/absent 1", 1},
        {"write qd4410/rtp_stop", 2},
        {"frobnicate qd4410/rtp_stop 1", 2},
        {"write qd4410/rtp_mode '1 3'", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args);
        EXPECT_EQ(kproc(c.args).status, c.status);
    }
}
