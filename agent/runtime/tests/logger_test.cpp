// Logger filters, output modes, rotation and secret masking.
#include "runtime/global_res.h"
#include "runtime/logger.h"

#include "testdir.h"

#include <gtest/gtest.h>

#include <cstring>

// Runs the logger against a real file in a temporary directory and checks what ends up on disk
// after filtering, rotation and masking. The fixture points the global paths and settings at that
// directory, then opens the logger; tests write through LOG or logger() and read the file back.
// The settings are process-wide, so they are assigned again before each fixture test. The masking
// test needs no logger, as it rewrites plain strings in place.
static const char LOG_UNIT[] = "logger_test";

namespace
{

class LoggerTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // Joined without a separator, so dir_.path() has to end in a slash.
        snprintf(log_file_path, PATH_BUF, "%scpe.log", dir_.path().c_str());
        snprintf(log_file_bak, PATH_BUF, "%scpe.log.bak", dir_.path().c_str());
        def_level = 4;
        log_out_mode = 1;
        log_size = 30;
        log_module = 0;
        ASSERT_EQ(init_logger(), 0);
    }
    void TearDown() override { exit_logger(); }
    std::string log() { return read_file(log_file_path); }
    TempDir dir_;
};

TEST_F(LoggerTest, EntryHasTimeUnitLineAndFunctionPrefix)
{
    LOG(MOD_COMM, 1, "hello %d\n", 42);
    std::string s = log();
    // "Wed Dec 16 07:29:28 2026,logger_test[NN](TestBody): hello 42\n"
    ASSERT_GT(s.size(), 25u);
    // The timestamp takes 24 characters, indexes 0 to 23, so the first comma sits at index 24.
    EXPECT_EQ(s[24], ',');
    EXPECT_NE(s.find(",logger_test["), std::string::npos);
    EXPECT_NE(s.find("](TestBody): hello 42\n"), std::string::npos);
}

TEST_F(LoggerTest, LevelAndModuleFilters)
{
    // A site is written when its level is at most the setting and its module passes: 0 lets both
    // modules tried here through, while 7 lets MOD_EVENT through and drops even level 1 of the
    // others. Level setting 0 silences level 1 too.
    struct Case {
        int level_setting, module_setting, site_module, site_level;
        bool written;
    } cases[] = {
        {4, 0, MOD_COMM, 4, true},  {1, 0, MOD_COMM, 1, true},   {1, 0, MOD_COMM, 2, false},
        {0, 0, MOD_COMM, 1, false}, {4, 7, MOD_EVENT, 4, true},  {4, 7, MOD_COMM, 1, false},
        {4, 7, MOD_MAIN, 1, false}, {2, 7, MOD_EVENT, 3, false}, {4, 0, MOD_MAIN, 4, true},
    };
    for (const Case &c : cases) {
        def_level = c.level_setting;
        log_module = c.module_setting;
        size_t before = log().size();
        // Arguments are not evaluated when the site is filtered out.
        int evaluated = 0;
        // The increment is a probe: it stays at 0 only if LOG tests the filters before it
        // evaluates its arguments.
        LOG(c.site_module, c.site_level, "x%d\n", ++evaluated);
        EXPECT_EQ(log().size() > before, c.written)
            << "level " << c.level_setting << " module " << c.module_setting << " site "
            << c.site_module << "/" << c.site_level;
        EXPECT_EQ(evaluated, c.written ? 1 : 0);
    }
}

TEST_F(LoggerTest, RotatesFirstEntryAfterLimitIntoBackup)
{
    std::string chunk(1000, 'a');
    // Up to 30 KiB the file only grows.
    while (read_file(log_file_path).size() <= 30u * 1024)
        LOG(MOD_COMM, 1, "%s\n", chunk.c_str());
    // The last write crossed 30720 bytes and still went into the old file. The size is acted on by
    // the next write, so the backup must equal this snapshot exactly.
    std::string full = log();
    EXPECT_FALSE(file_exists(log_file_bak));
    LOG(MOD_COMM, 1, "after rotation\n");
    EXPECT_EQ(read_file(log_file_bak), full);
    std::string fresh = log();
    EXPECT_NE(fresh.find("after rotation"), std::string::npos);
    EXPECT_LT(fresh.size(), 200u);
}

TEST_F(LoggerTest, SilentModeStillRotates)
{
    // Puts 31 KiB in place directly, over the 30 KiB limit from SetUp, so a single LOG call is
    // enough to trigger the rotation.
    write_file(log_file_path, std::string(31 * 1024, 'z'));
    log_out_mode = 3;
    LOG(MOD_COMM, 1, "not written\n");
    EXPECT_EQ(read_file(log_file_bak).size(), 31u * 1024);
    EXPECT_EQ(log(), "");
}

TEST_F(LoggerTest, SetLoggerKeepsSizeWhenZero)
{
    // The third argument is the size. Zero means "keep", so the 30 from SetUp survives while level
    // and module change.
    set_logger(2, 1, 0, 7);
    EXPECT_EQ(def_level, 2);
    EXPECT_EQ(log_module, 7);
    EXPECT_EQ(log_size, 30);
    set_logger(4, 1, 12, 0);
    EXPECT_EQ(log_size, 12);
}

// However it is asked for, the rotation size stays within the device's
// limit, so cpe.log and its backup can't fill the partition.
TEST_F(LoggerTest, SizeIsBoundedByTheDeviceLimit)
{
    set_logger(4, 1, 1000000, 0);
    EXPECT_EQ(log_size, 64);
    // Unlike zero, a negative size is not "keep": it is raised to the minimum of 1.
    set_logger(4, 1, -5, 0);
    EXPECT_EQ(log_size, 1);
    // The variable lowers the ceiling from 64 to 8. It takes effect without a new init_logger, and
    // removing it lets 30 through again.
    setenv("ORVANE_LOG_SIZE_MAX", "8", 1);
    set_logger(4, 1, 30, 0);
    EXPECT_EQ(log_size, 8);
    unsetenv("ORVANE_LOG_SIZE_MAX");
    EXPECT_EQ(clamp_log_size(30), 30);
    // Logging on past the limit rotates: neither file grows much beyond it.
    set_logger(4, 1, 1, 0);
    std::string line(200, 'y');
    line += "\n";
    // 40 entries of at least 201 bytes exceed 8000 bytes, several times the 1 KiB limit. The 400
    // bytes of slack below leave room for the one entry that crosses it.
    for (int i = 0; i < 40; i++)
        LOG(MOD_COMM, 1, "%s", line.c_str());
    EXPECT_LE(read_file(log_file_path).size(), 1024u + 400u);
    EXPECT_LE(read_file(log_file_bak).size(), 1024u + 400u);
    set_logger(4, 1, 30, 0);
}

TEST_F(LoggerTest, FailedRotationClosesStreamForGood)
{
    write_file(log_file_path, std::string(31 * 1024, 'z'));
    // A directory in the backup's place makes the rename fail.
    mkdir(log_file_bak, 0755);
    write_file(std::string(log_file_bak) + "/keep", "x");
    EXPECT_EQ(logger(1, "t", 1, "f", "lost\n"), -1);
    // The second call shows that the failure lasts: the logger does not recover by itself after a
    // failed rename.
    EXPECT_EQ(logger(1, "t", 1, "f", "also lost\n"), -1);
}

TEST(LogMask, SecretsNeverReachALine)
{
    struct Case {
        const char *in, *out;
    } cases[] = {
        {"Authorization: Digest username=\"a\", response=\"ff\"\r\nHost: x\r\n",
         "Authorization: ****************\r\nHost: x\r\n"},
        {"password=secret&x=1", "password=******&x=1"},
        {"<Password>hunter2</Password>", "<Password>*******</Password>"},
        {"conn_password: abc\n", "conn_password: ***\n"},
        {"InternetGatewayDevice.ManagementServer.Password is read-only\n",
         "InternetGatewayDevice.ManagementServer.Password is read-only\n"},
    };
    for (const Case &c : cases) {
        std::string s = c.in;
        // Masking works in place and keeps the length, so "secret" becomes six stars. The last
        // case has a space after "Password" instead of a value separator and must stay untouched.
        log_mask_secrets(s.data());
        std::string expect = c.out;
        // For this header the expected text only selects the branch; its number of stars is not
        // compared.
        if (expect.find("Authorization") == 0) {
            // The header value is replaced up to the line end, whatever its length.
            EXPECT_EQ(s.substr(0, 15), "Authorization: ");
            EXPECT_EQ(s.find_first_not_of('*', 15), s.find("\r\n"));
            EXPECT_EQ(s.find("Digest"), std::string::npos);
        } else {
            EXPECT_EQ(s, expect);
        }
    }
}

} // namespace
