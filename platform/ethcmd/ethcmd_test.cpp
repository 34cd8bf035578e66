// The switch stand-in keeps what it was told and refuses what a switch would not take.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace
{

// Runs the ethcmd program through the shell, one process per command, with its state file in a new
// temporary directory for each test. Nothing but that file links one call to the next, so the
// tests cover saving and loading as well as parsing. They compare the full text of "vlan show", so
// a change to its format or order breaks them.
class EthcmdTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/ethcmd_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        // Child processes inherit this. The file itself is not created, so the first command
        // starts from the defaults.
        setenv("ETHCMD_STATE", (dir_ + "/state").c_str(), 1);
    }
    void TearDown() override { ASSERT_EQ(system(("rm -rf " + dir_).c_str()), 0); }
    int ethcmd(const std::string &args, std::string *out = nullptr)
    {
        FILE *p = popen((std::string(ETHCMD) + " " + args + " 2>/dev/null").c_str(), "r");
        std::string text;
        char buf[256];
        // Reads to end of file before pclose, so the child can finish writing its output.
        while (fgets(buf, sizeof(buf), p))
            text += buf;
        int st = pclose(p);
        if (out)
            *out = text;
        return WEXITSTATUS(st);
    }
    std::string show()
    {
        std::string out;
        EXPECT_EQ(ethcmd("vlan show", &out), 0);
        return out;
    }
    std::string dir_;
};

TEST_F(EthcmdTest, FreshSwitchHasEveryPortOnVlanOneAndNoEntries)
{
    EXPECT_EQ(show(), "active 0\nlanchip enable\nport 0 pvid 1\nport 1 pvid 1\nport 2 pvid 1\n"
                      "port 3 pvid 1\nport 4 pvid 1\nport 5 pvid 1\nport 6 pvid 1\n");
}

TEST_F(EthcmdTest, KeepsTheVlanTableAcrossCalls)
{
    // Entry 0 is written twice: the second command replaces VLAN 10, members 12, as a whole,
    // leaving vid 11 and members 0x08.
    const char *cmds[] = {"vlan active 1",           "eth0 lanchip disable",
                          "vlan pvid 3 10",          "vlan pvid 2 10",
                          "vlan vid 0 1 10 12 0x00", "vlan vid 1 1 4094 1 0",
                          "vlan vid 0 1 11 8 0x00",  "eth0 lanchip enable"};
    for (const char *c : cmds)
        ASSERT_EQ(ethcmd(c), 0) << c;
    EXPECT_EQ(show(), "active 1\nlanchip enable\nport 0 pvid 1\nport 1 pvid 1\nport 2 pvid 10\n"
                      "port 3 pvid 10\nport 4 pvid 1\nport 5 pvid 1\nport 6 pvid 1\n"
                      "entry 0 valid 1 vid 11 members 0x08 untag 0x00\n"
                      "entry 1 valid 1 vid 4094 members 0x01 untag 0x00\n");
}

TEST_F(EthcmdTest, RefusesWhatNoSwitchTakesAndKeepsTheState)
{
    // Stores a value other than the default, so a refused command that reset the table would show.
    ASSERT_EQ(ethcmd("vlan pvid 1 7"), 0);
    std::string before = show();
    // Mostly values just past a limit: port 7 after 6, VID 4096 after 4095, entry 32 after 31,
    // mask 0x80 after 0x7f. The quotes in the last one keep the semicolon from the shell, so
    // ethcmd gets "5;reboot" as one argument and refuses its trailing text.
    const char *bad[] = {"vlan pvid 7 5",         "vlan pvid 1 0",         "vlan pvid 1 4096",
                         "vlan pvid 1 -1",        "vlan pvid 1 5x",        "vlan vid 32 1 5 1 0",
                         "vlan vid 0 2 5 1 0",    "vlan vid 0 1 5 0x80 0", "vlan vid 0 1 5 1",
                         "vlan active 2",         "eth0 lanchip off",      "vlan",
                         "vlan pvid 1 '5;reboot'"};
    for (const char *c : bad)
        EXPECT_EQ(ethcmd(c), 1) << c;
    EXPECT_EQ(show(), before);
}

} // namespace
