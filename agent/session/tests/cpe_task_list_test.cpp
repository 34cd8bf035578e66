// The task list: insertion order, the big-endian task file byte for byte,
// loading it back and refusing damaged files, and the run at session end
// for the kinds whose handlers need no device.
#include "session/cpe_task_list.h"

#include "runtime/global_res.h"
#include "session/diag_run.h"
#include "session/event.h"

#include "testdir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <semaphore.h>
#include <unistd.h>
#include <string>
#include <vector>

namespace
{

std::vector<std::string> order()
{
    std::vector<std::string> names;
    for (cpe_task_node *t = cpe_task_list_head.next; t != &cpe_task_list_head; t = t->next)
        names.push_back(t->name);
    return names;
}

// One record of the file as the device writes it: big-endian, zero filled.
std::string record(const std::string &name)
{
    std::string r(TASK_RECORD_LEN, '\0');
    memcpy(r.data(), name.data(), name.size());
    return r;
}

std::string be32(int v)
{
    unsigned u = static_cast<unsigned>(v);
    return std::string{char(u >> 24), char(u >> 16), char(u >> 8), char(u)};
}

struct TaskList : ::testing::Test {
    void SetUp() override
    {
        snprintf(task_conf_path, PATH_BUF, "%stasklist_conf.conf", dir.path().c_str());
        init_task_list();
        download_at_once_flag = 0;
        persist_deferred_download = nullptr;
    }
    void TearDown() override
    {
        destroy_task_list();
        persist_deferred_download = nullptr;
    }
    TempDir dir;
};

TEST_F(TaskList, InsertionFollowsTheOrderRules)
{
    struct {
        std::vector<std::string> adds;
        int download_at_once;
        std::vector<std::string> expected;
    } cases[] = {
        {{"dev_reboot", "dev_diagnostic", "factory_reset"},
         0,
         {"dev_diagnostic", "factory_reset", "dev_reboot"}},
        {{"dev_diagnostic", "trf_upload"}, 0, {"trf_upload", "dev_diagnostic"}},
        {{"dev_diagnostic", "trf_upload", "trf_download"},
         1,
         {"trf_upload", "trf_download", "dev_diagnostic"}},
        {{"dev_reboot", "trf_download"}, 1, {"trf_download", "dev_reboot"}},
        {{"factory_reset", "dev_reboot", "dev_diagnostic"},
         0,
         {"factory_reset", "dev_diagnostic", "dev_reboot"}},
    };
    for (auto &c : cases) {
        init_task_list();
        download_at_once_flag = c.download_at_once;
        for (auto &a : c.adds)
            ASSERT_EQ(add_task_list(a.c_str(), nullptr), 0) << a;
        EXPECT_EQ(order(), c.expected);
    }
}

TEST_F(TaskList, SecondTaskOfAKindAndUnknownKinds)
{
    ASSERT_EQ(add_task_list("dev_diagnostic", nullptr), 0);
    ASSERT_EQ(add_task_list("dev_reboot", nullptr), 0);
    // The duplicate's argument record is released (checked by the sanitizers).
    EXPECT_EQ(add_task_list("dev_diagnostic", malloc(16)), 0);
    EXPECT_EQ(order(), (std::vector<std::string>{"dev_diagnostic", "dev_reboot"}));
    EXPECT_EQ(add_task_list("dev_shutdown", malloc(8)), -1);
    EXPECT_EQ(count_task_list(&cpe_task_list_head), 2);
}

TEST_F(TaskList, DeferredDownloadNeedsItsArgumentsPersisted)
{
    download_at_once_flag = 0;
    EXPECT_EQ(add_task_list("trf_download", malloc(32)), -1);
    EXPECT_EQ(count_task_list(&cpe_task_list_head), 0);
    static int persisted;
    persisted = 0;
    persist_deferred_download = [](void *) {
        persisted++;
        return 0;
    };
    ASSERT_EQ(add_task_list("dev_reboot", nullptr), 0);
    ASSERT_EQ(add_task_list("trf_download", malloc(32)), 0);
    EXPECT_EQ(persisted, 1);
    EXPECT_EQ(order(), (std::vector<std::string>{"trf_download", "dev_reboot"}));
}

TEST_F(TaskList, SavedFileIsBigEndianByteForByteAndEmptiesTheList)
{
    ASSERT_EQ(add_task_list("dev_reboot", nullptr), 0);
    ASSERT_EQ(add_task_list("trf_upload", malloc(64)), 0);
    ASSERT_EQ(add_task_list("dev_diagnostic", nullptr), 0);
    // The file is replaced whole, never rewritten in place: a cut write
    // leaves the old file (another inode), and no temporary stays behind.
    write_file(task_conf_path, be32(1) + record("dev_reboot"));
    struct stat before = {}, after = {};
    ASSERT_EQ(stat(task_conf_path, &before), 0);
    int hold = open(task_conf_path, O_RDONLY);
    ASSERT_EQ(write_task_to_file(), 0);
    ASSERT_EQ(stat(task_conf_path, &after), 0);
    EXPECT_NE(before.st_ino, after.st_ino);
    struct stat held = {};
    ASSERT_EQ(fstat(hold, &held), 0);
    EXPECT_EQ(held.st_size, 4 + 268) << "the old file was never cut";
    close(hold);
    EXPECT_FALSE(file_exists(std::string(task_conf_path) + ".tmp"));
    EXPECT_EQ(count_task_list(&cpe_task_list_head), 0);
    std::string want =
        be32(3) + record("trf_upload") + record("dev_diagnostic") + record("dev_reboot");
    std::string got = read_file(task_conf_path);
    ASSERT_EQ(got.size(), 4u + 3u * 268u);
    EXPECT_EQ(got, want);

    // Loaded back in the same order, without arguments; the file stays.
    ASSERT_EQ(read_task_from_file(), 0);
    EXPECT_EQ(order(), (std::vector<std::string>{"trf_upload", "dev_diagnostic", "dev_reboot"}));
    for (cpe_task_node *t = cpe_task_list_head.next; t != &cpe_task_list_head; t = t->next)
        EXPECT_EQ(t->func_param_struct, nullptr);
    EXPECT_EQ(read_file(task_conf_path), want);
}

TEST_F(TaskList, EmptyListSavesAnEmptyFile)
{
    write_file(task_conf_path, be32(1) + record("dev_reboot"));
    EXPECT_EQ(write_task_to_file(), -1);
    EXPECT_TRUE(file_exists(task_conf_path));
    EXPECT_EQ(read_file(task_conf_path).size(), 0u);
    EXPECT_EQ(read_task_from_file(), 2);
}

TEST_F(TaskList, ReadingDamagedOrOddFiles)
{
    struct {
        const char *what;
        std::string content;
        int rc;
        size_t loaded;
        bool truncated;
    } cases[] = {
        {"missing file", "", 2, 0, true},
        {"count 0", be32(0), 0, 0, false},
        {"negative count", be32(-4), 0, 0, false},
        // Damage never stops a start: the file is emptied, no task loaded.
        {"unknown second name", be32(2) + record("dev_reboot") + record("dev_shutdown"), 2, 0,
         true},
        {"short record", be32(2) + record("dev_reboot") + std::string(100, '\0'), 2, 0, true},
        {"two bytes", std::string("\0\x01", 2), 2, 0, true},
        {"huge count", be32(0x7fffffff) + record("dev_reboot"), 2, 0, true},
        {"garbage", std::string("garbage, not a task file at all") + std::string(300, 'g'), 2, 0,
         true},
        {"junk after the terminator",
         be32(1) +
             [] {
                 std::string r = record("factory_reset");
                 r[200] = 'x';
                 r[260] = 1;
                 return r;
             }(),
         0, 1, false},
    };
    for (auto &c : cases) {
        init_task_list();
        unlink(task_conf_path);
        if (strcmp(c.what, "missing file") != 0)
            write_file(task_conf_path, c.content);
        ASSERT_EQ(add_task_list("dev_diagnostic", nullptr), 0);
        EXPECT_EQ(read_task_from_file(), c.rc) << c.what;
        EXPECT_FALSE(file_exists(std::string(task_conf_path) + ".tmp")) << c.what;
        if (c.rc != 2) {
            EXPECT_EQ(size_t(count_task_list(&cpe_task_list_head)), c.loaded) << c.what;
        }
        EXPECT_TRUE(file_exists(task_conf_path)) << c.what;
        if (c.truncated) {
            EXPECT_EQ(read_file(task_conf_path).size(), 0u) << c.what;
        } else {
            EXPECT_EQ(read_file(task_conf_path), c.content) << c.what;
        }
    }
}

TEST_F(TaskList, RunOnEmptyListTouchesNoFile)
{
    EXPECT_EQ(exec_task(), 1);
    EXPECT_FALSE(file_exists(task_conf_path));
}

TEST_F(TaskList, TransferTasksWithoutHandlerAreDroppedAndTheRunGoesOn)
{
    // No device library is loaded: the diagnostic cannot be bound either,
    // yet the ACS must hear of its end.
    ASSERT_EQ(init_event_list(), 0);
    ASSERT_EQ(sem_init(&SEM_INFORM, 0, 0), 0);
    download_at_once_flag = 1;
    ASSERT_EQ(add_task_list("trf_upload", malloc(8)), 0);
    ASSERT_EQ(add_task_list("trf_download", malloc(8)), 0);
    ASSERT_EQ(add_task_list("dev_diagnostic", nullptr), 0);
    EXPECT_EQ(exec_task(), 0);
    EXPECT_EQ(count_task_list(&cpe_task_list_head), 0);
    wait_diagnostic_idle();
    EXPECT_EQ(has_event("8 DIAGNOSTICS COMPLETE"), 1);
    del_event("8 DIAGNOSTICS COMPLETE");
}

} // namespace

namespace
{

TEST_F(TaskList, StartUpReplayTakesTheSavedTasksUpOneRestartAtATime)
{
    ASSERT_EQ(init_event_list(), 0);
    ASSERT_EQ(sem_init(&SEM_INFORM, 0, 0), 0);
    // Nothing saved: start-up goes on.
    EXPECT_EQ(init_unfinished_task(), 2);
    // A file that names no task is cleared and start-up goes on.
    write_file(task_conf_path, be32(0));
    EXPECT_EQ(init_unfinished_task(), 2);
    EXPECT_EQ(read_file(task_conf_path), "");
    // A damaged file is dropped, start-up goes on without its tasks, and it
    // is never read twice.
    write_file(task_conf_path, be32(1) + record("dev_shutdown"));
    EXPECT_EQ(init_unfinished_task(), 2);
    EXPECT_EQ(read_file(task_conf_path), "");
    EXPECT_EQ(count_task_list(&cpe_task_list_head), 0);

    // The restart that was waiting has happened; what was behind it stays
    // saved for the next start.
    write_file(task_conf_path,
               be32(3) + record("dev_reboot") + record("trf_upload") + record("dev_diagnostic"));
    EXPECT_EQ(init_unfinished_task(), 0);
    EXPECT_EQ(read_file(task_conf_path), be32(2) + record("trf_upload") + record("dev_diagnostic"));
    EXPECT_EQ(count_task_list(&cpe_task_list_head), 0);
    EXPECT_EQ(init_unfinished_task(), 0);
    EXPECT_EQ(read_file(task_conf_path), be32(1) + record("dev_diagnostic"));
    // The diagnostic runs (here without a device, so it fails) and is
    // reported all the same.
    EXPECT_EQ(has_event("8 DIAGNOSTICS COMPLETE"), 0);
    EXPECT_EQ(init_unfinished_task(), 0);
    wait_diagnostic_idle();
    EXPECT_EQ(has_event("8 DIAGNOSTICS COMPLETE"), 1);
    EXPECT_EQ(count_task_list(&cpe_task_list_head), 0);
    // ... once: the next start finds nothing to do.
    EXPECT_EQ(read_file(task_conf_path), "");
    EXPECT_EQ(init_unfinished_task(), 2);
    del_event("8 DIAGNOSTICS COMPLETE");
}

} // namespace
