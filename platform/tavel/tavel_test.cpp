// Store behaviour the agent and portbind rely on, and the crash-safety of writes.
#include "tavel.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <random>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{

class StoreTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/tavel_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        setenv("TAVEL_DIR", dir_.c_str(), 1);
    }
    void TearDown() override
    {
        std::string cmd = "rm -rf '" + dir_ + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    std::string run_tool(const std::string &args, int *status)
    {
        std::string cmd = std::string(TAVEL_TOOL) + " " + args + " 2>&1";
        FILE *p = popen(cmd.c_str(), "r");
        std::string out;
        char buf[256];
        while (fgets(buf, sizeof(buf), p))
            out += buf;
        *status = WEXITSTATUS(pclose(p));
        return out;
    }
    std::string dir_;
};

TEST_F(StoreTest, ReadsWhatWasWrittenAndReportsAbsence)
{
    int h = open_tavel(0, 0);
    ASSERT_GE(h, 0);
    char buf[16] = {};
    EXPECT_LT(read_tavel(h, 0x300005, buf, sizeof(buf), 0), 0);

    const unsigned char mac[6] = {0, 1, 2, 3, 4, 5};
    ASSERT_EQ(write_tavel(h, 0x500001, mac, 6, 0), 0);
    unsigned char back[32] = {};
    EXPECT_EQ(read_tavel(h, 0x500001, back, sizeof(back), 0), 6);
    EXPECT_EQ(memcmp(back, mac, 6), 0);
    // A short buffer gets a prefix, never more than asked.
    unsigned char two[3] = {0xee, 0xee, 0xee};
    EXPECT_EQ(read_tavel(h, 0x500001, two, 2, 0), 2);
    EXPECT_EQ(two[2], 0xee);

    // Text goes in with its terminating zero; a rewrite replaces the whole record.
    ASSERT_EQ(write_tavel(h, 0x300005, "http://acs/", 12, 0), 0);
    ASSERT_EQ(write_tavel(h, 0x300005, "x", 2, 0), 0);
    EXPECT_EQ(read_tavel(h, 0x300005, buf, sizeof(buf), 0), 2);
    EXPECT_STREQ(buf, "x");

    // The end mark of a chunked copy is an empty record.
    ASSERT_EQ(write_tavel(h, 0x300031, nullptr, 0, TAVEL_FLAG_END), 0);
    EXPECT_EQ(read_tavel(h, 0x300031, buf, sizeof(buf), 0), 0);
    EXPECT_EQ(close_tavel(h), 0);
}

TEST_F(StoreTest, UnusableDirectoryFailsOpen)
{
    setenv("TAVEL_DIR", "/proc/self/no/such/dir", 1);
    EXPECT_LT(open_tavel(0, 0), 0);
}

// The directory is checked once per process; a store removed under a
// running process reads as empty and is made again by the next write.
TEST_F(StoreTest, StoreRemovedAfterOpenIsEmptyAndMadeAgainByAWrite)
{
    int h = open_tavel(0, 0);
    ASSERT_GE(h, 0);
    ASSERT_EQ(write_tavel(h, 0x300005, "old", 4, 0), 0);
    std::string cmd = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);

    int again = open_tavel(0, 0);
    ASSERT_GE(again, 0);
    char buf[16] = {};
    EXPECT_LT(read_tavel(again, 0x300005, buf, sizeof(buf), 0), 0);
    EXPECT_EQ(list_tavel(again, nullptr, nullptr), 0);
    ASSERT_EQ(write_tavel(again, 0x300005, "new", 4, 0), 0);
    EXPECT_EQ(read_tavel(again, 0x300005, buf, sizeof(buf), 0), 4);
    EXPECT_STREQ(buf, "new");
    EXPECT_EQ(list_tavel(again, nullptr, nullptr), 1);
}

// A record is len (4 bytes) followed by len-4 copies of one byte.
std::vector<unsigned char> pattern(uint32_t len, unsigned char fill)
{
    std::vector<unsigned char> v(len, fill);
    memcpy(v.data(), &len, 4);
    return v;
}

bool whole(const std::vector<unsigned char> &v, int n)
{
    if (n < 4)
        return false;
    uint32_t len;
    memcpy(&len, v.data(), 4);
    if (len != static_cast<uint32_t>(n))
        return false;
    for (int i = 5; i < n; i++)
        if (v[static_cast<size_t>(i)] != v[4])
            return false;
    return true;
}

[[noreturn]] void writer_loop(unsigned first_id, unsigned count, unsigned seed, int rounds)
{
    std::mt19937 rng(seed);
    int h = open_tavel(0, 0);
    for (int r = 0; rounds < 0 || r < rounds; r++) {
        unsigned id = first_id + rng() % count;
        auto v = pattern(8 + rng() % 200000, static_cast<unsigned char>(rng()));
        if (write_tavel(h, id, v.data(), static_cast<int>(v.size()), 0) != 0)
            _exit(3);
    }
    _exit(0);
}

TEST_F(StoreTest, WriterKilledAtRandomMomentsLeavesEveryRecordWhole)
{
    std::mt19937 rng(12345);
    for (int round = 0; round < 25; round++) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0)
            writer_loop(0x400000, 6, static_cast<unsigned>(round), -1);
        usleep(1000 + rng() % 30000);
        kill(pid, SIGKILL);
        int st;
        waitpid(pid, &st, 0);
        int h = open_tavel(0, 0);
        std::vector<unsigned char> buf(300000);
        for (unsigned id = 0x400000; id < 0x400006; id++) {
            int n = read_tavel(h, id, buf.data(), static_cast<int>(buf.size()), 0);
            if (n < 0)
                continue; // never written yet
            EXPECT_TRUE(whole(buf, n))
                << "record " << std::hex << id << " torn in round " << std::dec << round;
        }
        close_tavel(h);
    }
}

struct FaultCase {
    const char *var;
    const char *value;
    // Outcome of writes 1..5 of value i: 0 written, 1 refused with ENOSPC,
    // 2 the process is killed here (and the later writes never happen).
    int outcome[5];
};

// The store's fault hooks: the k-th write of a process fails (or kills it)
// and leaves the record as it was; the counter belongs to the process.
TEST_F(StoreTest, FaultHooksFailOrKillAtTheChosenWrite)
{
    const FaultCase cases[] = {
        {"TAVEL_FAIL_WRITE", "1", {1, 0, 0, 0, 0}},  {"TAVEL_FAIL_WRITE", "3", {0, 0, 1, 0, 0}},
        {"TAVEL_FAIL_WRITE", "3+", {0, 0, 1, 1, 1}}, {"TAVEL_FAIL_WRITE", "0", {0, 0, 0, 0, 0}},
        {"TAVEL_FAIL_WRITE", "x", {0, 0, 0, 0, 0}},  {"TAVEL_KILL_WRITE", "1", {2, 0, 0, 0, 0}},
        {"TAVEL_KILL_WRITE", "4", {0, 0, 0, 2, 0}},
    };
    for (const FaultCase &c : cases) {
        SCOPED_TRACE(std::string(c.var) + "=" + c.value);
        int h = open_tavel(0, 0);
        ASSERT_GE(h, 0);
        // Every record starts as "old" so an untouched one is visible.
        for (unsigned i = 0; i < 5; i++)
            ASSERT_EQ(write_tavel(h, 0x600000 + i, "old", 4, 0), 0);
        int pipefd[2];
        ASSERT_EQ(pipe(pipefd), 0);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(pipefd[0]);
            setenv(c.var, c.value, 1);
            int ch = open_tavel(0, 0);
            for (unsigned i = 0; i < 5; i++) {
                errno = 0;
                int rc = write_tavel(ch, 0x600000 + i, "new", 4, 0);
                char r = rc == 0 ? '0' : (errno == ENOSPC ? '1' : 'e');
                if (write(pipefd[1], &r, 1) != 1)
                    _exit(4);
            }
            _exit(0);
        }
        close(pipefd[1]);
        char got[8] = {};
        ssize_t n = 0;
        for (ssize_t r; n < 5 && (r = read(pipefd[0], got + n, 5 - static_cast<size_t>(n))) > 0;)
            n += r;
        close(pipefd[0]);
        int st = 0;
        ASSERT_EQ(waitpid(pid, &st, 0), pid);
        int killed_at = -1;
        for (int i = 0; i < 5; i++)
            if (c.outcome[i] == 2)
                killed_at = i;
        if (killed_at >= 0) {
            ASSERT_TRUE(WIFSIGNALED(st));
            EXPECT_EQ(WTERMSIG(st), SIGKILL);
            EXPECT_EQ(n, killed_at);
        } else {
            ASSERT_TRUE(WIFEXITED(st));
            EXPECT_EQ(WEXITSTATUS(st), 0);
            EXPECT_EQ(n, 5);
        }
        for (int i = 0; i < 5; i++) {
            bool reached = killed_at < 0 || i < killed_at;
            if (reached) {
                EXPECT_EQ(got[i], c.outcome[i] == 1 ? '1' : '0') << "write " << i + 1;
            }
            char buf[8] = {};
            ASSERT_EQ(read_tavel(h, 0x600000 + static_cast<unsigned>(i), buf, sizeof(buf), 0), 4);
            bool replaced = reached && c.outcome[i] == 0;
            EXPECT_STREQ(buf, replaced ? "new" : "old") << "record " << i + 1;
        }
        close_tavel(h);
    }
    // A killed write leaves no temporary file behind either.
    int leftovers = 0;
    if (DIR *d = opendir(dir_.c_str())) {
        while (dirent *e = readdir(d))
            if (strncmp(e->d_name, ".tmp.", 5) == 0)
                leftovers++;
        closedir(d);
    }
    EXPECT_EQ(leftovers, 0);
}

// With the hooks set to 0 the writes are only counted, and the trace names
// each one, so a test can find the writes of the step it wants to cut.
TEST_F(StoreTest, WriteTraceCountsEveryWriteOfTheProcess)
{
    std::string trace = dir_ + "/trace";
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        setenv("TAVEL_KILL_WRITE", "0", 1);
        setenv("TAVEL_WRITE_LOG", trace.c_str(), 1);
        int h = open_tavel(0, 0);
        bool ok = write_tavel(h, 0x300110, "a", 2, 0) == 0 && write_tavel(h, 0x5, "b", 2, 0) == 0;
        _exit(ok ? 0 : 1);
    }
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0);
    FILE *f = fopen(trace.c_str(), "r");
    ASSERT_NE(f, nullptr);
    char buf[128] = {};
    size_t n = fread(buf, 1, sizeof(buf) - 1, f);
    fclose(f);
    EXPECT_EQ(std::string(buf, n), "1 00300110\n2 00000005\n");
}

TEST_F(StoreTest, TwoProcessesWritingDifferentRecordsLoseNothing)
{
    pid_t a = fork();
    if (a == 0) {
        int h = open_tavel(0, 0);
        for (unsigned i = 0; i < 150; i++)
            if (write_tavel(h, 0x100000 + i, &i, 4, 0) != 0)
                _exit(1);
        _exit(0);
    }
    pid_t b = fork();
    if (b == 0) {
        int h = open_tavel(0, 0);
        for (unsigned i = 0; i < 150; i++) {
            unsigned v = i * 7;
            if (write_tavel(h, 0x200000 + i, &v, 4, 0) != 0)
                _exit(1);
        }
        _exit(0);
    }
    int sa, sb;
    waitpid(a, &sa, 0);
    waitpid(b, &sb, 0);
    ASSERT_EQ(WEXITSTATUS(sa), 0);
    ASSERT_EQ(WEXITSTATUS(sb), 0);
    int h = open_tavel(0, 0);
    EXPECT_EQ(list_tavel(h, nullptr, nullptr), 300);
    for (unsigned i = 0; i < 150; i++) {
        unsigned v = 0;
        EXPECT_EQ(read_tavel(h, 0x100000 + i, &v, 4, 0), 4);
        EXPECT_EQ(v, i);
        EXPECT_EQ(read_tavel(h, 0x200000 + i, &v, 4, 0), 4);
        EXPECT_EQ(v, i * 7);
    }
}

// Writers killed between creating their temporary file and the rename leave
// it behind; the next process to open the store removes those of dead
// writers (never of live ones), and none is ever taken for a record.
TEST_F(StoreTest, TemporariesOfKilledWritersAreRemovedAtOpen)
{
    std::mt19937 rng(4242);
    for (int round = 0; round < 15; round++) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0)
            writer_loop(0x400000, 4, static_cast<unsigned>(round), -1);
        usleep(1000 + rng() % 20000);
        kill(pid, SIGKILL);
        int st;
        waitpid(pid, &st, 0);
    }
    // One certainly left behind by a dead writer, one of a live writer.
    pid_t dead = fork();
    ASSERT_GE(dead, 0);
    if (dead == 0)
        _exit(0);
    int st;
    waitpid(dead, &st, 0);
    std::string stale = dir_ + "/.tmp.00400009." + std::to_string(dead) + ".0";
    std::string live = dir_ + "/.tmp.0040000a." + std::to_string(getpid()) + ".77";
    for (const std::string &f : {stale, live}) {
        FILE *fp = fopen(f.c_str(), "w");
        ASSERT_NE(fp, nullptr);
        fputs("half", fp);
        fclose(fp);
    }
    std::string listed = run_tool("list", &st);
    EXPECT_EQ(st, 0);
    EXPECT_EQ(listed.find("00400009"), std::string::npos) << listed;
    EXPECT_EQ(listed.find("0040000a"), std::string::npos) << listed;
    std::vector<std::string> left;
    DIR *d = opendir(dir_.c_str());
    ASSERT_NE(d, nullptr);
    while (dirent *e = readdir(d))
        if (strncmp(e->d_name, ".tmp.", 5) == 0)
            left.emplace_back(e->d_name);
    closedir(d);
    EXPECT_EQ(left, std::vector<std::string>{".tmp.0040000a." + std::to_string(getpid()) + ".77"})
        << "only the live writer's temporary stays";
    int h = open_tavel(0, 0);
    char buf[8];
    EXPECT_EQ(read_tavel(h, 0x400009, buf, sizeof(buf), 0), -1) << "never read as a record";
    close_tavel(h);
    unlink(live.c_str());
}

// The set of a transaction: held back until the commit (the writer's own
// reads and lists see it, nobody else's), dropped by an abort anywhere, a
// begin inside one joins it.
TEST_F(StoreTest, TransactionIsSeenByItsWriterAndStoredWholeAtItsCommit)
{
    int h = open_tavel(0, 0);
    ASSERT_EQ(write_tavel(h, 0x500001, "old1", 5, 0), 0);
    ASSERT_EQ(write_tavel(h, 0x500002, "old2", 5, 0), 0);
    ASSERT_EQ(tavel_begin(h), 0);
    EXPECT_TRUE(tavel_in_transaction());
    ASSERT_EQ(write_tavel(h, 0x500001, "new1", 5, 0), 0);
    ASSERT_EQ(write_tavel(h, 0x500003, "new3", 5, 0), 0);
    ASSERT_EQ(delete_tavel(h, 0x500002), 0);
    EXPECT_EQ(delete_tavel(h, 0x500004), -1) << "absent";
    char buf[8] = {};
    EXPECT_EQ(read_tavel(h, 0x500001, buf, sizeof(buf), 0), 5);
    EXPECT_STREQ(buf, "new1");
    EXPECT_EQ(read_tavel(h, 0x500002, buf, sizeof(buf), 0), -1);
    std::vector<unsigned> ids;
    auto collect = [](unsigned id, void *a) {
        static_cast<std::vector<unsigned> *>(a)->push_back(id);
    };
    list_tavel(h, collect, &ids);
    EXPECT_EQ(ids, (std::vector<unsigned>{0x500001, 0x500003}));
    // Another thread sees the store as it was.
    std::string other;
    std::thread([&] {
        char b[8] = {};
        int oh = open_tavel(0, 0);
        read_tavel(oh, 0x500001, b, sizeof(b), 0);
        other = b;
        other += read_tavel(oh, 0x500003, b, sizeof(b), 0) < 0 ? "|absent" : "|present";
    }).join();
    EXPECT_EQ(other, "old1|absent");
    ASSERT_EQ(tavel_commit(h), 0);
    EXPECT_FALSE(tavel_in_transaction());
    EXPECT_EQ(read_tavel(h, 0x500001, buf, sizeof(buf), 0), 5);
    EXPECT_STREQ(buf, "new1");
    EXPECT_EQ(read_tavel(h, 0x500002, buf, sizeof(buf), 0), -1);
    EXPECT_EQ(read_tavel(h, 0x500003, buf, sizeof(buf), 0), 5);

    // An inner abort drops the outer transaction too.
    ASSERT_EQ(tavel_begin(h), 0);
    ASSERT_EQ(write_tavel(h, 0x500001, "bad1", 5, 0), 0);
    ASSERT_EQ(tavel_begin(h), 0);
    ASSERT_EQ(write_tavel(h, 0x500003, "bad3", 5, 0), 0);
    tavel_abort(h);
    EXPECT_TRUE(tavel_in_transaction());
    EXPECT_EQ(tavel_commit(h), -1);
    EXPECT_FALSE(tavel_in_transaction());
    EXPECT_EQ(read_tavel(h, 0x500001, buf, sizeof(buf), 0), 5);
    EXPECT_STREQ(buf, "new1");
    EXPECT_EQ(read_tavel(h, 0x500003, buf, sizeof(buf), 0), 5);
    EXPECT_STREQ(buf, "new3");
    // Nothing of the store's inner files is left or listed.
    DIR *d = opendir(dir_.c_str());
    ASSERT_NE(d, nullptr);
    while (dirent *e = readdir(d))
        EXPECT_TRUE(strncmp(e->d_name, ".txn.", 5) != 0 && strcmp(e->d_name, ".journal") != 0)
            << e->d_name;
    closedir(d);
    close_tavel(h);
}

// A change of many records (some replaced, some new, some removed), cut at
// each write its commit makes or refused there for want of room: every
// process that opens the store afterwards sees all of the old records or
// all of the new ones, never a mixture; cuts after the commit point come
// back new.
TEST_F(StoreTest, TransactionCutOrRefusedAtEveryWriteIsAllOldOrAllNew)
{
    const unsigned base = 0x610000;
    auto seed = [&] {
        std::string cmd = "rm -rf '" + dir_ + "' && mkdir -p '" + dir_ + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
        int h = open_tavel(0, 0);
        for (unsigned i = 0; i < 6; i++) {
            std::string v = "old" + std::to_string(i);
            ASSERT_EQ(write_tavel(h, base + i, v.c_str(), int(v.size() + 1), 0), 0);
        }
        close_tavel(h);
    };
    // 0-3 replaced, 4-5 removed, 6-8 new.
    auto change = [&](int h) {
        tavel_begin(h);
        for (unsigned i = 0; i < 4; i++) {
            std::string v = "new" + std::to_string(i);
            write_tavel(h, base + i, v.c_str(), int(v.size() + 1), 0);
        }
        delete_tavel(h, base + 4);
        delete_tavel(h, base + 5);
        for (unsigned i = 6; i < 9; i++) {
            std::string v = "new" + std::to_string(i);
            write_tavel(h, base + i, v.c_str(), int(v.size() + 1), 0);
        }
        return tavel_commit(h);
    };
    // "old", "new" or what the mixture was.
    auto state = [&] {
        int h = open_tavel(0, 0);
        std::string old_s, new_s, got;
        for (unsigned i = 0; i < 9; i++) {
            char b[16] = {};
            int n = read_tavel(h, base + i, b, sizeof(b), 0);
            std::string v = n < 0 ? "-" : b;
            got += v + " ";
            old_s += (i < 6 ? "old" + std::to_string(i) : std::string("-")) + " ";
            new_s += (i < 4 || i >= 6 ? "new" + std::to_string(i) : std::string("-")) + " ";
        }
        close_tavel(h);
        return got == old_s ? std::string("old") : got == new_s ? std::string("new") : got;
    };
    // The writes the commit makes: 7 records, the journal, 9 steps after it.
    const int writes = 7 + 1 + 9;
    std::string trace = dir_ + ".trace";
    unlink(trace.c_str());
    seed();
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        setenv("TAVEL_KILL_WRITE", "0", 1);
        setenv("TAVEL_WRITE_LOG", trace.c_str(), 1);
        int h = open_tavel(0, 0);
        _exit(change(h) == 0 ? 0 : 1);
    }
    int st;
    waitpid(pid, &st, 0);
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    std::string lines;
    {
        FILE *f = fopen(trace.c_str(), "r");
        ASSERT_NE(f, nullptr);
        char line[64];
        int n = 0;
        while (fgets(line, sizeof(line), f)) {
            lines += line;
            n++;
        }
        fclose(f);
        ASSERT_EQ(n, writes) << lines;
        EXPECT_NE(lines.find("8 journal"), std::string::npos) << lines;
    }
    EXPECT_EQ(state(), "new");
    unlink(trace.c_str());
    for (const char *hook : {"TAVEL_KILL_WRITE", "TAVEL_FAIL_WRITE"}) {
        for (int k = 1; k <= writes; k++) {
            SCOPED_TRACE(std::string(hook) + "=" + std::to_string(k));
            seed();
            pid = fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                setenv(hook, std::to_string(k).c_str(), 1);
                int h = open_tavel(0, 0);
                _exit(change(h) == 0 ? 0 : 1);
            }
            waitpid(pid, &st, 0);
            bool killed = WIFSIGNALED(st);
            bool refused = WIFEXITED(st) && WEXITSTATUS(st) == 1;
            std::string s = state();
            if (k <= 8)
                EXPECT_EQ(s, "old") << "before or at the commit point";
            else
                EXPECT_EQ(s, "new") << "after the commit point";
            if (std::string(hook) == "TAVEL_KILL_WRITE")
                EXPECT_TRUE(killed);
            else
                EXPECT_EQ(refused, k <= 8) << "a refused commit says so, a stored one does not";
            // Nothing of the cut commit stays behind, and the store takes
            // the next change.
            int h = open_tavel(0, 0);
            EXPECT_EQ(change(h), 0);
            close_tavel(h);
            EXPECT_EQ(state(), "new");
        }
    }
}

// A temporary left by a writer cut on an earlier boot whose process id this
// process has now (a gateway starts its programs in the same order every
// boot) neither stays nor blocks a write of that record.
TEST_F(StoreTest, TemporaryOfAnEarlierWriterWithThisProcessIdNeverBlocksAWrite)
{
    for (const char *form : {"old", "boot"}) {
        SCOPED_TRACE(form);
        int st;
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // What a writer with this id left when it was cut: the first
            // temporary names this process would use.
            char boot[9] = "00000000";
            if (FILE *f = fopen("/proc/sys/kernel/random/boot_id", "r")) {
                char line[64] = {};
                if (fgets(line, sizeof(line), f))
                    memcpy(boot, line, 8);
                fclose(f);
            }
            for (int seq = 0; seq < 4; seq++) {
                char name[128];
                if (std::string(form) == "old")
                    snprintf(name, sizeof(name), "%s/.tmp.%08x.%d.%d", dir_.c_str(), 0x30000bu,
                             int(getpid()), seq);
                else
                    snprintf(name, sizeof(name), "%s/.tmp.%08x.%s.%d.%d", dir_.c_str(), 0x30000bu,
                             boot, int(getpid()), seq);
                FILE *f = fopen(name, "w");
                if (!f)
                    _exit(4);
                fputs("half", f);
                fclose(f);
            }
            // The same process id, a new program: as at the next boot.
            execl(TAVEL_TOOL, TAVEL_TOOL, "set", "30000b", "--text", "code-3", (char *)nullptr);
            _exit(6);
        }
        waitpid(pid, &st, 0);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
        int h = open_tavel(0, 0);
        char b[16] = {};
        EXPECT_EQ(read_tavel(h, 0x30000b, b, sizeof(b), 0), 7);
        EXPECT_STREQ(b, "code-3");
        close_tavel(h);
        DIR *d = opendir(dir_.c_str());
        ASSERT_NE(d, nullptr);
        while (dirent *e = readdir(d))
            EXPECT_NE(strncmp(e->d_name, ".tmp.", 5), 0) << e->d_name;
        closedir(d);
    }
}

TEST_F(StoreTest, ToolWritesReadsListsAndDeletes)
{
    int st;
    run_tool("set 300005 --text http://127.0.0.1:7547/acs", &st);
    EXPECT_EQ(st, 0);
    EXPECT_EQ(run_tool("get 0x300005 --text", &st), "http://127.0.0.1:7547/acs\n");
    run_tool("set 300020 --int 2 1", &st);
    EXPECT_EQ(run_tool("get 300020 --int 2", &st), "1\n");
    run_tool("set 300021 --int 4 -5", &st);
    EXPECT_EQ(run_tool("get 300021 --int 4", &st), "-5\n");
    run_tool("set 500001 --hex 00AbCd0102ff", &st);
    EXPECT_EQ(run_tool("get 500001", &st), "00abcd0102ff\n");
    EXPECT_EQ(run_tool("list", &st), "00300005 26\n00300020 2\n00300021 4\n00500001 6\n");
    run_tool("del 300020", &st);
    EXPECT_EQ(st, 0);
    run_tool("get 300020", &st);
    EXPECT_EQ(st, 1);
    // Bad input is refused without touching the store.
    for (const char *bad :
         {"set 1 --hex abc", "set 1 --int 3 7", "set zz --text a", "get", "frob"}) {
        run_tool(bad, &st);
        EXPECT_EQ(st, 2) << bad;
    }
    EXPECT_EQ(run_tool("list", &st), "00300005 26\n00300021 4\n00500001 6\n");
}

TEST_F(StoreTest, ToolTakesTextFromStandardInput)
{
    // The first line only, without its line feed; an empty input is an empty text.
    int st;
    run_tool("set 300007 --text-stdin <<'EOF'\nse cret x\nsecond line\nEOF", &st);
    EXPECT_EQ(st, 0);
    EXPECT_EQ(run_tool("get 300007 --hex", &st), "736520637265742078"
                                                 "00\n");
    run_tool("set 300006 --text-stdin </dev/null", &st);
    EXPECT_EQ(st, 0);
    EXPECT_EQ(run_tool("get 300006 --hex", &st), "00\n");
    run_tool("set 300006 --text-stdin extra </dev/null", &st);
    EXPECT_EQ(st, 2);
}

} // namespace
