/*
 * The /proc tree of the host kernel layer: entries under the SoC's
 * directory, handler dispatch, removal waiting for a running handler, and
 * the `kproc` command's server on a local socket.
 */
#include "kproc.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;

namespace
{

// Drives proc entries by direct calls and through the datagram server, using a write handler that
// records its input and a read handler that returns one fixed line. The write handler shares the
// last written text and two flags with the tests: one flag parks it, the other shows that it has
// been entered. Each test creates its own entry, sets handlers and data before using it, and
// removes it at the end so that the next test starts with an unused tree.
std::string last_write;
std::atomic<bool> hold{false};
std::atomic<bool> in_handler{false};

// The result is the count plus the int behind data, which proves that both arrived: 3 bytes with a
// bias of 1000 give 1003. The int must outlive the entry, hence the static bias in each test.
int record_write(struct file *, const char __user *buf, unsigned long count, void *data)
{
    // Raised before the wait, so that a test can see the handler is inside while it is still held.
    in_handler = true;
    while (hold.load())
        std::this_thread::sleep_for(1ms);
    // The string has no lock, so the tests read it only after the write has returned or its answer
    // has arrived.
    last_write.assign(buf, count);
    in_handler = false;
    return static_cast<int>(count) + *static_cast<int *>(data);
}

// Ignores the offset and count and reports the whole text at once; cutting it to the reader's size
// is left to the layer.
int say_hello(char *page, char **, off_t, int, int *eof, void *)
{
    *eof = 1;
    strcpy(page, "hello\n");
    return 6;
}

} // namespace

TEST(KProc, EntriesLiveUnderTheSocDirectory)
{
    ASSERT_TRUE(kplat_proc_exists("qd4410"));
    static int bias = 1000;
    struct proc_dir_entry *e = create_proc_entry("qd4410/test_entry", 0, nullptr);
    ASSERT_NE(e, nullptr);
    e->write_proc = record_write;
    e->read_proc = say_hello;
    e->data = &bias;
    EXPECT_EQ(create_proc_entry("qd4410/test_entry", 0, nullptr), nullptr); /* taken */
    EXPECT_EQ(create_proc_entry("nodir/test_entry", 0, nullptr), nullptr);

    EXPECT_EQ(kplat_proc_write("qd4410/test_entry", "1 2", 3), 1003);
    EXPECT_EQ(last_write, "1 2");
    char buf[16] = {};
    EXPECT_EQ(kplat_proc_read("qd4410/test_entry", buf, sizeof(buf)), 6);
    EXPECT_STREQ(buf, "hello\n");
    EXPECT_EQ(kplat_proc_read("qd4410/test_entry", buf, 2), 2);

    struct proc_dir_entry *ro = create_proc_entry("read_only", 0, nullptr);
    ASSERT_NE(ro, nullptr);
    EXPECT_EQ(kplat_proc_write("read_only", "x", 1), -EIO);
    remove_proc_entry("read_only", nullptr);

    remove_proc_entry("qd4410/test_entry", nullptr);
    EXPECT_EQ(kplat_proc_write("qd4410/test_entry", "x", 1), -ENOENT);
    EXPECT_TRUE(kplat_proc_exists("qd4410"));
}

TEST(KProc, RemovalWaitsForARunningHandler)
{
    static int bias = 0;
    struct proc_dir_entry *e = create_proc_entry("qd4410/slow", 0, nullptr);
    ASSERT_NE(e, nullptr);
    e->write_proc = record_write;
    e->data = &bias;
    hold = true;
    std::thread writer([] { kplat_proc_write("qd4410/slow", "late", 4); });
    // The wait ends after 3 s, so a handler that is never entered fails the assertion below
    // instead of hanging.
    for (auto end = std::chrono::steady_clock::now() + 3s;
         !in_handler.load() && std::chrono::steady_clock::now() < end;)
        std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(in_handler.load());
    std::atomic<bool> removed{false};
    std::thread remover([&removed] {
        remove_proc_entry("qd4410/slow", nullptr);
        removed = true;
    });
    // Gives the remover time to return too early, which the next check would catch.
    std::this_thread::sleep_for(30ms);
    EXPECT_FALSE(removed.load());
    // Must come before the joins: the writer cannot return while held, and the remover waits for
    // the writer's handler.
    hold = false;
    writer.join();
    remover.join();
    EXPECT_TRUE(removed.load());
    EXPECT_FALSE(kplat_proc_exists("qd4410/slow"));
}

TEST(KProc, ServesTheKprocCommandOnALocalSocket)
{
    static int bias = 0;
    struct proc_dir_entry *e = create_proc_entry("qd4410/served", 0, nullptr);
    ASSERT_NE(e, nullptr);
    e->write_proc = record_write;
    e->read_proc = say_hello;
    e->data = &bias;

    char dir[] = "/tmp/kproc_testXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string server = std::string(dir) + "/proc.sock";
    std::string client = std::string(dir) + "/client.sock";
    ASSERT_EQ(kplat_proc_serve(server.c_str()), 0);
    EXPECT_EQ(kplat_proc_serve(server.c_str()), -EBUSY);

    int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un me{}, to{};
    me.sun_family = to.sun_family = AF_UNIX;
    strcpy(me.sun_path, client.c_str());
    strcpy(to.sun_path, server.c_str());
    // The client needs a bound path of its own, or the server would have no address to answer.
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&me), sizeof(me)), 0);
    timeval tv{3, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));

    // A request is a letter, a space, the path and a newline, then any data. The answer is the
    // decimal result and a newline, followed by the bytes of a read. The last case lacks the
    // newline and gets -EINVAL.
    const struct {
        std::string request;
        std::string answer;
    } cases[] = {
        {"w qd4410/served\n0 3", "3\n"},
        {"r qd4410/served\n", "6\nhello\n"},
        {"w qd4410/absent\nx", std::to_string(-ENOENT) + "\n"},
        {"x qd4410/served\n", std::to_string(-EINVAL) + "\n"},
        {"w qd4410/served", std::to_string(-EINVAL) + "\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.request);
        ASSERT_EQ(sendto(fd, c.request.data(), c.request.size(), 0,
                         reinterpret_cast<sockaddr *>(&to), sizeof(to)),
                  ssize_t(c.request.size()));
        char buf[256];
        ssize_t n = recv(fd, buf, sizeof(buf), 0);
        ASSERT_GT(n, 0);
        EXPECT_EQ(std::string(buf, size_t(n)), c.answer);
    }
    // The refused requests reached no handler, so the first case's text is still there.
    EXPECT_EQ(last_write, "0 3");
    close(fd);
    kplat_proc_serve_stop();
    EXPECT_NE(access(server.c_str(), F_OK), 0);
    unlink(client.c_str());
    rmdir(dir);
    remove_proc_entry("qd4410/served", nullptr);
}
