// agent.conf and the diagnostics records: what start-up writes, how
// readers cope with short, odd and oversized files.
#include "runtime/agent_conf.h"
#include "runtime/global_res.h"

#include "testdir.h"

#include <tavel.h>

#include <gtest/gtest.h>

#include <cstring>
#include <sys/stat.h>

namespace
{

// Runs the agent.conf and diagnostics code against real files in temporary directories. Each test
// gets a new fixture object, whose SetUp points the store, the diagnostics directory and
// agent_conf_path at that test's own directories. The tests then put records in the store or raw
// text in a file, call the init, get and set functions, and compare the exact file text or the
// fields read back. The environment and agent_conf_path are process-wide, so two of these tests
// can't share a process at the same time.
class AgentConfTest : public ::testing::Test
{
  protected:
    // The last argument of setenv replaces the value left by the previous test. agent_conf_path is
    // filled directly because init_conf_path isn't called here; snprintf cuts a path that would
    // pass PATH_BUF.
    void SetUp() override
    {
        setenv("TAVEL_DIR", store_.path().c_str(), 1);
        setenv("ORVANE_DIAG_DIR", (dir_.path() + "diag").c_str(), 1);
        snprintf(agent_conf_path, PATH_BUF, "%sagent.conf", dir_.path().c_str());
    }
    TempDir dir_, store_;
};

TEST_F(AgentConfTest, EmptyStoreGivesThirteenDefaultLines)
{
    ASSERT_EQ(init_agent_conf(), 0);
    EXPECT_EQ(read_file(agent_conf_path), "\n\n\n0\n0\n0000-00-00T00:00:00\n\n0\n\n\n10\n\n0\n");
}

TEST_F(AgentConfTest, StoreValuesLandOnTheirLines)
{
    int h = open_tavel(0, 0);
    // Text lengths count the terminating null: the URL has 25 characters and is stored as 26
    // bytes, "cpe" as 4.
    write_tavel(h, 0x300005, "http://127.0.0.1:7547/acs", 26, 0);
    write_tavel(h, 0x300006, "cpe", 4, 0);
    write_tavel(h, 0x300007, "s3cret", 7, 0);
    // This record is two bytes wide, while the interval and port below are four, so the variable's
    // type has to match the length passed.
    unsigned short en = 1;
    write_tavel(h, 0x300020, &en, 2, 0);
    int iv = 300, port = 7547;
    write_tavel(h, 0x300021, &iv, 4, 0);
    write_tavel(h, 0x80300110, "aux", 4, 0);
    write_tavel(h, 0x300011, &port, 4, 0);
    write_tavel(h, 0x300012, "acs", 4, 0);
    write_tavel(h, 0x300013, "cr-pass", 8, 0);
    write_tavel(h, 0x300014, "key-from-store", 15, 0);
    close_tavel(h);
    ASSERT_EQ(init_agent_conf(), 0);
    // The stored reboot key is taken, but no reboot is pending after a plain start.
    EXPECT_EQ(read_file(agent_conf_path), "http://127.0.0.1:7547/acs\ncpe\ns3cret\n1\n300\n"
                                          "0000-00-00T00:00:00\naux\n7547\nacs\ncr-pass\n10\n"
                                          "key-from-store\n0\n");
    struct stat st;
    ASSERT_EQ(stat(agent_conf_path, &st), 0);
    // The mask drops the file type bits of st_mode and leaves the permissions.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "the file holds passwords";
    agent_conf rec;
    ASSERT_EQ(get_agent_conf(&rec), 0);
    EXPECT_STREQ(rec.url, "http://127.0.0.1:7547/acs");
    EXPECT_EQ(rec.periodic_enable, 1);
    EXPECT_EQ(rec.ser_port, 7547);
    // No store record was written for the retry limit, so this is the default.
    EXPECT_EQ(rec.max_try_time, 10);
}

TEST_F(AgentConfTest, PendingRebootSurvivesRebuild)
{
    ASSERT_EQ(init_agent_conf(), 0);
    agent_conf rec;
    ASSERT_EQ(get_agent_conf(&rec), 0);
    strcpy(rec.reboot_cmd_key, "reboot-42");
    rec.flag_reboot = 1;
    ASSERT_EQ(set_agent_conf(&rec), 0);
    // The second start rebuilds the record. The key was never put in the store by this test, so it
    // and the flag must be carried over from what set_agent_conf kept.
    ASSERT_EQ(init_agent_conf(), 0);
    ASSERT_EQ(get_agent_conf(&rec), 0);
    EXPECT_STREQ(rec.reboot_cmd_key, "reboot-42");
    EXPECT_EQ(rec.flag_reboot, 1);
}

TEST_F(AgentConfTest, ReaderHandlesShortOddAndOversizedFiles)
{
    agent_conf rec;
    // Five lines: the rest stays cleared. "abc" as a number reads 0.
    write_file(agent_conf_path, "u\nn\np\nabc\n77\n");
    // rec is uninitialised here, so the empty time and zero retry limit below show that the reader
    // clears fields for which the file has no line.
    ASSERT_EQ(get_agent_conf(&rec), 0);
    EXPECT_STREQ(rec.url, "u");
    EXPECT_EQ(rec.periodic_enable, 0);
    EXPECT_EQ(rec.periodic_interval, 77);
    EXPECT_STREQ(rec.periodic_time, "");
    EXPECT_EQ(rec.max_try_time, 0);

    // Text after the last line feed does not count.
    write_file(agent_conf_path, "u\nn\np\n1\n2\nT\nx\n8\ncu\ncp\n5\nk\n1");
    ASSERT_EQ(get_agent_conf(&rec), 0);
    EXPECT_EQ(rec.max_try_time, 5);
    EXPECT_STREQ(rec.reboot_cmd_key, "k");
    // The thirteenth line is "1" without a line feed, so it is dropped and the flag reads 0, while
    // the twelfth line, "k", still counts.
    EXPECT_EQ(rec.flag_reboot, 0);

    // Lines longer than their fields are cut to the field, neighbours intact.
    std::string longurl(400, 'a'), longkey(100, 'k');
    write_file(agent_conf_path, longurl + "\nuser\np\n1\n2\n" + std::string(60, 'T') +
                                    "\nx\n8\ncu\ncp\n99999999999999999999999999999999999\n" +
                                    longkey + "\n1\n");
    ASSERT_EQ(get_agent_conf(&rec), 0);
    // One byte of each field is kept for the terminator: 400 characters become 255, the
    // 60-character time 23 and the 100-character key 32. The rest of a long line must be skipped,
    // or it would be taken for the next field; the user name and the final flag show that it is.
    EXPECT_EQ(std::string(rec.url), std::string(255, 'a'));
    EXPECT_STREQ(rec.username, "user");
    EXPECT_EQ(strlen(rec.periodic_time), 23u);
    EXPECT_EQ(std::string(rec.reboot_cmd_key), std::string(32, 'k'));
    EXPECT_EQ(rec.flag_reboot, 1);

    write_file(agent_conf_path, "");
    // An empty file is an error like a missing one, although five lines were accepted above.
    EXPECT_EQ(get_agent_conf(&rec), -1);
    unlink(agent_conf_path);
    EXPECT_EQ(get_agent_conf(&rec), -1);
}

TEST_F(AgentConfTest, TextWithALineFeedIsRefusedAndTheFileKeepsItsLines)
{
    ASSERT_EQ(init_agent_conf(), 0);
    const std::string before = read_file(agent_conf_path);
    struct {
        const char *what;
        // Each captureless lambda converts to a plain function pointer and returns the address of
        // one text field, so the loop can write into it.
        char *(*field)(agent_conf &);
    } const cases[] = {
        {"reboot command key", [](agent_conf &r) { return r.reboot_cmd_key; }},
        {"url", [](agent_conf &r) { return r.url; }},
        {"password", [](agent_conf &r) { return r.password; }},
        {"periodic time", [](agent_conf &r) { return r.periodic_time; }},
        {"connection request user", [](agent_conf &r) { return r.conn_username; }},
    };
    for (const auto &c : cases) {
        // Read afresh for each case, so exactly one field is bad at a time. The flag is then set
        // to 1 so that a write which wrongly went through would differ from the saved text, whose
        // flag is 0.
        agent_conf rec;
        ASSERT_EQ(get_agent_conf(&rec), 0);
        rec.flag_reboot = 1;
        strcpy(c.field(rec), "a\nM Reboot");
        EXPECT_EQ(set_agent_conf(&rec), -1) << c.what;
        EXPECT_EQ(read_file(agent_conf_path), before) << c.what;
    }

    // A store record holding a line feed does not reach the file either,
    // and the agent still starts.
    int h = open_tavel(0, 0);
    write_tavel(h, 0x300005, "http://acs/\nx", 14, 0);
    write_tavel(h, 0x300014, "k\n1", 4, 0);
    // A good record beside the two bad ones: the expected text keeps "cpe" and leaves only the URL
    // and key lines empty.
    write_tavel(h, 0x300006, "cpe", 4, 0);
    close_tavel(h);
    ASSERT_EQ(init_agent_conf(), 0);
    EXPECT_EQ(read_file(agent_conf_path), "\ncpe\n\n0\n0\n0000-00-00T00:00:00\n\n0\n\n\n10\n\n0\n");
}

// A partition that can't take agent.conf (here: its directory is gone)
// neither stops the start nor loses the settings: they hold in memory.
TEST_F(AgentConfTest, SettingsHoldInMemoryWhenTheFileCannotBeWritten)
{
    int h = open_tavel(0, 0);
    write_tavel(h, 0x300005, "http://127.0.0.1:7547/acs", 26, 0);
    close_tavel(h);
    // Replaces the path chosen by SetUp with one in a directory that doesn't exist, so the file
    // can't be created.
    snprintf(agent_conf_path, PATH_BUF, "%sgone/agent.conf", dir_.path().c_str());
    ASSERT_EQ(init_agent_conf(), 0);
    EXPECT_FALSE(file_exists(agent_conf_path));
    agent_conf rec;
    ASSERT_EQ(get_agent_conf(&rec), 0);
    EXPECT_STREQ(rec.url, "http://127.0.0.1:7547/acs");
    rec.flag_reboot = 1;
    EXPECT_EQ(set_agent_conf(&rec), -1) << "the failed write is reported";
    agent_conf back;
    ASSERT_EQ(get_agent_conf(&back), 0);
    // The set call returned -1, yet the new flag is held.
    EXPECT_EQ(back.flag_reboot, 1);
    // A record that can't be a file is refused in memory too.
    strcpy(rec.url, "a\nb");
    // The same -1 now means the record was not taken, as the old URL below shows. The return value
    // alone doesn't tell a caller whether the settings in memory changed.
    EXPECT_EQ(set_agent_conf(&rec), -1);
    ASSERT_EQ(get_agent_conf(&back), 0);
    EXPECT_STREQ(back.url, "http://127.0.0.1:7547/acs");
}

TEST_F(AgentConfTest, DiagnosticsFilesHoldDefaults)
{
    ASSERT_EQ(init_dldiag_info(), 0);
    ASSERT_EQ(init_uldiag_info(), 0);
    ASSERT_EQ(init_udpdiag_info(), 0);
    std::string d = dir_.path() + "diag/";
    // These timestamps carry six fractional digits, unlike the periodic time in agent.conf.
    const std::string t = "0000-00-00T00:00:00.000000";
    EXPECT_EQ(read_file(d + "udpechodiag.info"),
              "0\n\n1500\n\n0\n1\n0\n0\n0\n0\n" + t + "\n" + t + "\n");
    EXPECT_EQ(read_file(d + "http_uldiag.info"), "None\n\n" DEFAULT_UL_DIAG_URL "\n0\n0\n4096\n" +
                                                     t + "\n" + t + "\n" + t + "\n0\n" + t + "\n" +
                                                     t + "\n");
    EXPECT_EQ(read_file(d + "http_dldiag.info"), "None\n\n" DEFAULT_DL_DIAG_URL "\n0\n0\n" + t +
                                                     "\n" + t + "\n" + t + "\n0\n0\n" + t + "\n" +
                                                     t + "\n");
    dldiag_info dl;
    ASSERT_EQ(get_dldiag_info(&dl), 0);
    EXPECT_STREQ(dl.state, "None");
    strcpy(dl.state, "Completed");
    dl.total_bytes_received = 1234;
    // The changed record is read back into a separate variable, so the values checked can't be
    // leftovers of dl.
    ASSERT_EQ(set_dldiag_info(&dl), 0);
    dldiag_info back;
    ASSERT_EQ(get_dldiag_info(&back), 0);
    EXPECT_STREQ(back.state, "Completed");
    EXPECT_EQ(back.total_bytes_received, 1234);
}

} // namespace
