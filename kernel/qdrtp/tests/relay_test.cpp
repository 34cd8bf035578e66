/*
 * The RTP relay driven as user space drives it, through its /proc entries,
 * with real UDP on loopback at the network end and the DSP stand-in at the
 * other. Every test loads the module afresh and checks on the way out that
 * unloading left no thread, no socket and no allocation behind.
 */
#include "dspsim.h"
#include "knet.h"
#include "kproc.h"
#include "kthread.h"
#include "udp_peer.h"
#include "uaccess.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace
{

// Commands are plain text, one per write: a start carries seven fields (channel, ptime, local
// address and port, remote address and port, mode), a stop carries the channel, a mode change the
// channel and the new mode. Loops over the entries must use these constants, because one test
// picks its command by comparing the pointers and not the strings.
const char *const rtp_start = "qd4410/rtp_start";
const char *const rtp_stop = "qd4410/rtp_stop";
const char *const rtp_mode = "qd4410/rtp_mode";
// The packet type given to dspsim_queue. Types 1 and 3 are expected to go out to the network; 0, 2
// and 4 are expected to be dropped.
const int voice = 1;

// Guards log_lines: the relay's own threads print while the test thread is counting lines.
std::mutex log_lock;
std::vector<std::string> log_lines;

void capture(const char *line, void *)
{
    std::lock_guard<std::mutex> g(log_lock);
    log_lines.emplace_back(line);
}

// Matches whole lines, trailing newline and inner spaces included, so "call:1 \n" needs its space.
// The count runs from SetUp and is not cleared by an unload, so a test that loads twice sees both
// loads' lines added up.
size_t logged(const std::string &line)
{
    std::lock_guard<std::mutex> g(log_lock);
    return static_cast<size_t>(std::count(log_lines.begin(), log_lines.end(), line));
}

/* Lines from the relay's threads arrive on their own time. */
bool wait_logged(const std::string &line, size_t times = 1)
{
    // The pause sits in the loop's step, so a line already present is found without sleeping.
    // Since counts add up over the test, a second occurrence has to be awaited with times = 2;
    // with 1 the earlier line would satisfy it at once.
    for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(2ms))
        if (logged(line) >= times)
            return true;
    return false;
}

// A datagram sent to a port nobody has bound is lost, so traffic may start only after this returns
// true.
bool wait_bound(uint16_t port)
{
    for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(2ms))
        if (udp_port_in_use(port))
            return true;
    return false;
}

// When no such thread is found, info is still written with whatever the lookup left in the zeroed
// struct, so check the return value before using its fields.
bool thread_exists(const char *comm, kplat_task_info *info = nullptr)
{
    kplat_task_info i{};
    bool found = kplat_find_kthread(comm, &i) == 0;
    if (info)
        *info = i;
    return found;
}

// Passes on the entry's own result: a byte count or a negative errno. The terminating NUL is not
// part of the count.
long proc_write(const char *entry, const std::string &text)
{
    return kplat_proc_write(entry, text.data(), text.size());
}

std::string start_text(int ch, int ptime, uint16_t local_port, uint16_t remote_port, int mode)
{
    return std::to_string(ch) + " " + std::to_string(ptime) + " 127.0.0.1 " +
           std::to_string(local_port) + " 127.0.0.1 " + std::to_string(remote_port) + " " +
           std::to_string(mode);
}

// Fills each byte from channel, sequence and position, so a mixed-up, shifted or truncated packet
// fails a plain vector comparison. For channel 1, sequence 2, byte 4 is 64 + 2 + 28 = 94; larger
// sums wrap at 256. len must be at least 3, as the first three bytes are overwritten.
std::vector<uint8_t> payload(int ch, int seq, size_t len)
{
    std::vector<uint8_t> p(len);
    for (size_t i = 0; i < len; i++)
        p[i] = static_cast<uint8_t>(ch * 64 + seq + i * 7);
    p[0] = 0x80; /* RTP version 2 */
    p[1] = static_cast<uint8_t>(ch);
    p[2] = static_cast<uint8_t>(seq);
    return p;
}

// Each test runs between two snapshots: block and socket counts are taken before the module loads
// and compared after it is unloaded. Tests may therefore end with channels still running, or
// unload the module themselves; loaded records which, so that TearDown unloads only when needed.
class Relay : public ::testing::Test
{
  protected:
    long base_blocks = 0;
    long base_sockets = 0;
    bool loaded = false;

    void SetUp() override
    {
        dspsim_reset();
        {
            std::lock_guard<std::mutex> g(log_lock);
            log_lines.clear();
        }
        // The sink goes in before the load because the module prints its banner while loading. The
        // baselines also come first, so that whatever the load itself allocates has to be given
        // back.
        kplat_set_printk_sink(capture, nullptr);
        base_blocks = kplat_kmalloc_live();
        base_sockets = kplat_sockets_live();
        // On failure the assertion leaves SetUp with loaded still false, and TearDown then skips
        // the unload.
        ASSERT_EQ(kplat_load_module("qdrtp"), 0);
        loaded = true;
    }

    void TearDown() override
    {
        // Unloading has to precede the counts, since it is what ends the threads and closes the
        // sockets of channels a test left running.
        if (loaded)
            unload();
        EXPECT_EQ(kplat_kthreads_live(), 0);
        EXPECT_EQ(kplat_sockets_live(), base_sockets);
        EXPECT_EQ(kplat_kmalloc_live(), base_blocks);
        // An injected failure that a test armed but never reached would otherwise strike in a
        // later test.
        kplat_fail_sock_create_after(-1);
        kplat_fail_kthread_after(-1);
        kplat_fail_user_copy_after(-1);
        kplat_set_printk_sink(nullptr, nullptr);
    }

    void unload()
    {
        EXPECT_EQ(kplat_unload_module("qdrtp"), 0);
        // Cleared even if the unload failed, so that TearDown does not try a second time; the
        // counts there show what stayed behind.
        loaded = false;
    }

    /* Starts a channel and waits until its receive socket is bound. */
    void start(int ch, int ptime, uint16_t local_port, uint16_t remote_port, int mode)
    {
        // The function returns void because ASSERT macros leave by a plain return. That return
        // ends this helper only, not the test that called it.
        std::string text = start_text(ch, ptime, local_port, remote_port, mode);
        ASSERT_EQ(proc_write(rtp_start, text), long(text.size()));
        ASSERT_TRUE(wait_bound(local_port)) << "port " << local_port;
    }
};

} // namespace

TEST_F(Relay, LoadPrintsTheBannerAndMakesThreeEntriesThatReadEmpty)
{
    EXPECT_EQ(logged("QdRtp 1.13-1\n"), 1u);
    for (const char *entry : {rtp_start, rtp_stop, rtp_mode}) {
        SCOPED_TRACE(entry);
        EXPECT_TRUE(kplat_proc_exists(entry));
        char buf[64];
        EXPECT_EQ(kplat_proc_read(entry, buf, sizeof(buf)), 0);
    }
    unload();
    EXPECT_EQ(logged("-->qd4410_rtp_exit\n"), 1u);
    for (const char *entry : {rtp_start, rtp_stop, rtp_mode})
        EXPECT_FALSE(kplat_proc_exists(entry));
    // With the entry gone the write fails before any parsing, so ports 1 and 2 are mere filler.
    EXPECT_EQ(proc_write(rtp_start, start_text(0, 20, 1, 2, 3)), -ENOENT);
}

TEST_F(Relay, SevenFieldStartRunsTheChannelBothWays)
{
    udp_peer remote, sender;
    uint16_t local = udp_free_port();
    std::string text = start_text(1, 20, local, remote.port, 3);
    ASSERT_EQ(proc_write(rtp_start, text), long(text.size()));
    ASSERT_TRUE(wait_bound(local));

    // These lines are counted without waiting, so they must be in the log by the time the write
    // returns. The schedTime line below comes from the send thread and has to be waited for: ptime
    // 20 over 10 ms ticks gives 2.
    EXPECT_EQ(logged("<--rtp_start_write_proc\n"), 1u);
    EXPECT_EQ(logged(text + "\n"), 1u);
    EXPECT_EQ(logged("create Tx thread\n"), 1u);
    EXPECT_EQ(logged("create Rx thread\n"), 1u);
    EXPECT_EQ(logged("call:1 \n"), 1u);
    EXPECT_TRUE(wait_logged("###schedTime=2\n"));
    kplat_task_info tx{}, rx{};
    ASSERT_TRUE(thread_exists("ksendRtp", &tx));
    ASSERT_TRUE(thread_exists("kreceiveRtp1", &rx));
    EXPECT_EQ(tx.nice, -20);
    EXPECT_EQ(rx.nice, -17);
    EXPECT_EQ(tx.policy, SCHED_NORMAL);
    EXPECT_EQ(rx.policy, SCHED_NORMAL);

    std::vector<uint8_t> in = payload(1, 1, 172);
    ASSERT_EQ(sender.send_to(local, in.data(), in.size()), long(in.size()));
    ASSERT_TRUE(dspsim_wait_written(1, 10s));
    dspsim_packet w = dspsim_written()[0];
    EXPECT_EQ(w.ch, 1);
    // len counts the datagram alone; the bytes recorded with it are four longer.
    EXPECT_EQ(w.len, in.size());

    std::vector<uint8_t> out = payload(1, 2, 172);
    dspsim_queue(1, voice, out.data(), out.size());
    uint8_t buf[1500];
    int tos = 0;
    ASSERT_EQ(remote.recv(buf, sizeof(buf), &tos, 10000), long(out.size()));
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + out.size()), out);
    EXPECT_EQ(tos, 0xb8);
}

TEST_F(Relay, CommandsWithTheWrongFieldCountAreConsumedSilently)
{
    const struct {
        const char *entry;
        std::string text;
    } cases[] = {
        {rtp_start, "1 20 127.0.0.1 5004 127.0.0.1 5006"},
        {rtp_start, "one 20 127.0.0.1 5004 127.0.0.1 5006 3"},
        {rtp_start, "1 20 127.0.0.1 5004 127.000.000.0001 5006 3"}, /* 16 characters */
        {rtp_start, ""},
        {rtp_stop, "x"},
        {rtp_mode, "1"},
        {rtp_mode, "1 three"},
        /* a count beyond the 128 bytes read still comes back whole */
        {rtp_start, "1 20 127.0.0.1 5004" + std::string(150, ' ')},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(proc_write(c.entry, c.text), long(c.text.size()));
    }
    EXPECT_EQ(logged("create Rx thread\n"), 0u);
    EXPECT_EQ(kplat_kthreads_live(), 0);
    EXPECT_EQ(kplat_sockets_live(), base_sockets);

    /* nothing was counted: the next good start is the first call */
    udp_peer remote;
    start(0, 20, udp_free_port(), remote.port, 3);
    EXPECT_EQ(logged("call:1 \n"), 1u);
}

// The counterpart of the overlong malformed command: here the seven fields are complete within the
// first 128 bytes, so the command is carried out and the result is 128, not the 200 written. The
// padded stop behaves alike, with 301 written and 128 returned.
TEST_F(Relay, LongCommandIsReadUpTo128Bytes)
{
    udp_peer remote;
    uint16_t local = udp_free_port();
    std::string text = start_text(2, 20, local, remote.port, 3);
    text += std::string(200 - text.size(), ' ');
    EXPECT_EQ(proc_write(rtp_start, text), 128);
    EXPECT_TRUE(wait_bound(local));
    EXPECT_EQ(proc_write(rtp_stop, "2" + std::string(300, ' ')), 128);
    // Checked without waiting: the receive thread must be gone before the stop's write returns.
    EXPECT_FALSE(thread_exists("kreceiveRtp2"));
}

TEST_F(Relay, UnreadableUserBufferIsAFault)
{
    for (const char *entry : {rtp_start, rtp_stop, rtp_mode}) {
        SCOPED_TRACE(entry);
        // Zero makes the very next user copy fail. The commands name valid channel 0, so it is the
        // copy and not a range check that decides the result.
        kplat_fail_user_copy_after(0);
        std::string text = entry == rtp_start ? start_text(0, 20, 1, 2, 3) : "0 3";
        EXPECT_EQ(proc_write(entry, text), -14);
        /* a pointer into the unmapped first page */
        EXPECT_EQ(kplat_proc_write(entry, reinterpret_cast<const void *>(64), 8), -EFAULT);
    }
    EXPECT_EQ(logged("call:1 \n"), 0u);
    EXPECT_EQ(kplat_kthreads_live(), 0);
}

// The values lie on both sides of the valid range, -1 and 4 among them. As with malformed text the
// full count comes back, so the test looks at the log and the live counts instead. No channel
// starts, so nothing is ever sent to remote port 9.
TEST_F(Relay, ChannelOutsideZeroToThreeIsNotActedOn)
{
    const struct {
        const char *entry;
        std::string text;
    } cases[] = {
        {rtp_start, start_text(4, 20, udp_free_port(), 9, 3)},
        {rtp_start, start_text(-1, 20, udp_free_port(), 9, 3)},
        {rtp_stop, "7"},
        {rtp_mode, "-1 3"},
        {rtp_mode, "4 3"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(proc_write(c.entry, c.text), long(c.text.size()));
    }
    EXPECT_EQ(logged("create Rx thread\n"), 0u);
    EXPECT_EQ(logged("call:1 \n"), 0u);
    EXPECT_EQ(kplat_kthreads_live(), 0);
    EXPECT_EQ(kplat_sockets_live(), base_sockets);
}

// An RTP header takes 12 bytes, so 13 is the shortest datagram that carries any payload. Sending
// one of each length on either side of the limit pins it exactly.
TEST_F(Relay, DatagramsShorterThan13BytesAreDropped)
{
    udp_peer remote, sender;
    uint16_t local = udp_free_port();
    start(0, 20, local, remote.port, 3);
    std::vector<uint8_t> d12 = payload(0, 12, 12), d13 = payload(0, 13, 13);
    ASSERT_EQ(sender.send_to(local, d12.data(), d12.size()), 12);
    ASSERT_EQ(sender.send_to(local, d13.data(), d13.size()), 13);
    ASSERT_TRUE(dspsim_wait_written(1, 10s));
    /* the socket hands datagrams out in order: the 12-byte one came first */
    std::vector<dspsim_packet> w = dspsim_written();
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0].ch, 0);
    EXPECT_EQ(w[0].len, 13u);
    // The DSP receives four zero bytes ahead of the datagram, 17 bytes in all here, while the
    // reported length stays 13.
    std::vector<uint8_t> expect(4, 0);
    expect.insert(expect.end(), d13.begin(), d13.end());
    EXPECT_EQ(w[0].bytes, expect);
}

TEST_F(Relay, ModeTwoReceivesButDoesNotSend)
{
    udp_peer remote0, remote1, sender;
    uint16_t local0 = udp_free_port();
    start(0, 20, local0, remote0.port, 2);
    // Channel 1 sends in mode 3 and serves as the marker for channel 0's silence further down.
    start(1, 20, udp_free_port(), remote1.port, 3);

    std::vector<uint8_t> in = payload(0, 1, 40);
    ASSERT_EQ(sender.send_to(local0, in.data(), in.size()), 40);
    ASSERT_TRUE(dspsim_wait_written(1, 10s));
    EXPECT_EQ(dspsim_written()[0].ch, 0);

    /* one send thread takes the DSP's packets in order: once channel 1's
     * packet is out, channel 0's has been dealt with */
    std::vector<uint8_t> p0 = payload(0, 2, 40), p1 = payload(1, 2, 40);
    dspsim_queue(0, voice, p0.data(), p0.size());
    dspsim_queue(1, voice, p1.data(), p1.size());
    uint8_t buf[1500];
    ASSERT_EQ(remote1.recv(buf, sizeof(buf), nullptr, 10000), 40);
    // A timeout of 0 only looks at what has already arrived. That proves something here because
    // channel 1's later packet is already through.
    EXPECT_EQ(remote0.recv(buf, sizeof(buf), nullptr, 0), -1);

    ASSERT_EQ(proc_write(rtp_mode, "0 3"), 3);
    EXPECT_EQ(logged("rtp_mode_write_proc ch = 0, mode = 3\n"), 1u);
    // The packet is queued again because the first copy was dropped, not held back until the mode
    // allowed it. The new mode applies to the running channel without a restart.
    dspsim_queue(0, voice, p0.data(), p0.size());
    ASSERT_EQ(remote0.recv(buf, sizeof(buf), nullptr, 10000), 40);
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + 40), p0);
}

// The six refused packets are queued ahead of the two accepted ones. Once both accepted packets
// have arrived, the refused ones have been passed over, so the final zero-timeout receive needs no
// grace period. Keep that order when adding cases.
TEST_F(Relay, OnlyVoicePacketsOfAKnownChannelAreSent)
{
    udp_peer remote;
    start(1, 20, udp_free_port(), remote.port, 3);
    const struct {
        int ch;
        int type;
        bool sent;
    } cases[] = {
        {1, 0, false}, {1, 2, false},  {1, 4, false},
        {4, 1, false}, {-1, 1, false}, {0, 1, false}, /* channel 0 is idle */
        {1, 3, true},  {1, 1, true},
    };
    std::vector<std::vector<uint8_t>> expected;
    for (size_t i = 0; i < std::size(cases); i++) {
        // The mask keeps payload's channel within 0 to 3: -1 becomes 3 and 4 becomes 0. The case
        // index serves as the sequence, so a wrongly sent packet cannot be mistaken for an
        // expected one.
        std::vector<uint8_t> p = payload(cases[i].ch & 3, static_cast<int>(i), 20);
        dspsim_queue(cases[i].ch, cases[i].type, p.data(), p.size());
        if (cases[i].sent)
            expected.push_back(p);
    }
    uint8_t buf[1500];
    for (const auto &p : expected) {
        ASSERT_EQ(remote.recv(buf, sizeof(buf), nullptr, 10000), long(p.size()));
        EXPECT_EQ(std::vector<uint8_t>(buf, buf + p.size()), p);
    }
    EXPECT_EQ(remote.recv(buf, sizeof(buf), nullptr, 0), -1);
}

TEST_F(Relay, FailedDspReadSendsNothing)
{
    udp_peer remote;
    start(0, 20, udp_free_port(), remote.port, 3);
    dspsim_fail_reads(true);
    std::vector<uint8_t> p = payload(0, 1, 20);
    dspsim_queue(0, voice, p.data(), p.size());
    // Counted after the packet is queued, so the three further reads awaited below are attempts
    // made while it was there to be taken.
    long reads = dspsim_reads();
    for (auto end = std::chrono::steady_clock::now() + 10s;
         dspsim_reads() < reads + 3 && std::chrono::steady_clock::now() < end;)
        std::this_thread::sleep_for(5ms);
    uint8_t buf[64];
    EXPECT_EQ(remote.recv(buf, sizeof(buf), nullptr, 0), -1);
    dspsim_fail_reads(false);
    // The same packet still comes out once reads work again: a failed read delays it and does not
    // lose it.
    EXPECT_EQ(remote.recv(buf, sizeof(buf), nullptr, 10000), 20);
}

/*
 * A DSP that fails its reads without asking to wait, and a negative ptime,
 * must neither spin the send thread nor hand schedule_timeout a negative
 * period: each failed read is followed by a sleep of a tick at least.
 */
TEST_F(Relay, SendThreadNeverSpinsOnFailedReadsOrANegativePtime)
{
    udp_peer remote;
    for (int ptime : {20, -50}) {
        SCOPED_TRACE(ptime);
        start(0, ptime, udp_free_port(), remote.port, 3);
        // The two rounds expect different lines, so the first round's cannot satisfy the second's
        // wait. A ptime of -50 is expected to give a period of 0 rather than -5.
        ASSERT_TRUE(wait_logged(ptime > 0 ? "###schedTime=2\n" : "###schedTime=0\n"));
        dspsim_fail_reads(true, false);
        long before = dspsim_reads();
        std::this_thread::sleep_for(200ms);
        long reads = dspsim_reads() - before;
        kplat_task_info tx{};
        // The sleep counter is read while the thread still exists; the stop that follows ends it.
        ASSERT_TRUE(thread_exists("ksendRtp", &tx));
        ASSERT_EQ(proc_write(rtp_stop, "0"), 1);
        dspsim_fail_reads(false);
        /* a tick is 10 ms: about 20 reads in 200 ms, never thousands */
        EXPECT_LE(reads, 40);
        // One less than the reads, because the latest read may not have reached its sleep yet. The
        // counter is also sampled after the reads, so it can only run ahead.
        EXPECT_GE(tx.timed_sleeps, reads - 1);
    }
    // schedule_timeout reports a negative period with a "wrong timeout" message, so the log is
    // searched for that fragment rather than for a whole line.
    std::lock_guard<std::mutex> g(log_lock);
    for (const auto &line : log_lines)
        EXPECT_EQ(line.find("wrong timeout"), std::string::npos) << line;
}

/*
 * A start that waited for the control semaphore while another command held
 * it must not run once the unload has begun: it would start threads the
 * unload has already stopped, in a module about to leave memory.
 */
TEST_F(Relay, CommandsWaitingWhenTheUnloadBeginsAreRefused)
{
    udp_peer remote;
    start(0, 20, udp_free_port(), remote.port, 3);
    /* the send thread stalls in the DSP, so stopping it keeps ctl_sem held */
    dspsim_hold_reads(true);
    for (auto end = std::chrono::steady_clock::now() + 10s;
         dspsim_reads_held() < 1 && std::chrono::steady_clock::now() < end;)
        std::this_thread::sleep_for(2ms);
    ASSERT_EQ(dspsim_reads_held(), 1);

    // Written by the helper threads and read only after they are joined, so no lock is needed.
    long stopped = 0, started = 0;
    std::thread stopper([&] { stopped = proc_write(rtp_stop, "0"); });
    // This line shows that the stop has got inside its handler and found no channel left running.
    // Only then is the start issued, so that it finds the semaphore taken.
    ASSERT_TRUE(wait_logged("chIdx = 4\n"));
    std::string text = start_text(1, 20, udp_free_port(), remote.port, 3);
    std::thread starter([&] { started = proc_write(rtp_start, text); });
    // The second such line, since the first belongs to channel 0's start. It is printed before the
    // handler waits for the semaphore, which is how the test knows that the start is inside.
    ASSERT_TRUE(wait_logged("<--rtp_start_write_proc\n", 2));
    std::thread unloader([&] { unload(); });
    for (auto end = std::chrono::steady_clock::now() + 10s;
         kplat_proc_removals_waiting() < 1 && std::chrono::steady_clock::now() < end;)
        std::this_thread::sleep_for(2ms);
    // The unload is now blocked removing an entry whose writer is still inside. The DSP may be
    // released only from this point; earlier, the start could win the semaphore before the unload
    // began.
    EXPECT_EQ(kplat_proc_removals_waiting(), 1);
    dspsim_hold_reads(false);
    stopper.join();
    starter.join();
    unloader.join();
    EXPECT_EQ(stopped, 1);
    // The stop was already under way and completes normally; the start that was still waiting gets
    // an error and is not counted as a call.
    EXPECT_EQ(started, -ENODEV);
    EXPECT_EQ(logged("call:2 \n"), 0u);
    EXPECT_EQ(logged("-->qd4410_rtp_exit\n"), 1u);
    /* the fixture checks that no thread, socket or allocation is left */
}

TEST_F(Relay, StoppingOneOfTwoKeepsTheSendThreadStoppingTheLastEndsIt)
{
    udp_peer remote1, remote2;
    uint16_t local1 = udp_free_port();
    start(1, 20, local1, remote1.port, 3);
    start(2, 20, udp_free_port(), remote2.port, 3);
    EXPECT_EQ(logged("create Tx thread\n"), 1u);
    EXPECT_EQ(logged("call:2 \n"), 1u);

    ASSERT_EQ(proc_write(rtp_stop, "1"), 1);
    EXPECT_EQ(logged("-->rtp_stop_write_proc\n"), 1u);
    // chIdx ends on a channel that still runs, here 2. After the last stop it reads 4, one past
    // the highest channel, and that is when the send thread is told to end.
    EXPECT_EQ(logged("chIdx = 2\n"), 1u);
    EXPECT_EQ(logged("stop Tx thread\n"), 0u);
    EXPECT_EQ(logged("rxs\n"), 1u);
    EXPECT_FALSE(thread_exists("kreceiveRtp1"));
    EXPECT_TRUE(thread_exists("ksendRtp"));
    // The port must be free again as soon as the stop returns, so that a restart can bind the same
    // one.
    EXPECT_FALSE(udp_port_in_use(local1));

    /* the stopped channel sends nothing; the other one still does */
    std::vector<uint8_t> p1 = payload(1, 1, 30), p2 = payload(2, 1, 30);
    dspsim_queue(1, voice, p1.data(), p1.size());
    dspsim_queue(2, voice, p2.data(), p2.size());
    uint8_t buf[64];
    ASSERT_EQ(remote2.recv(buf, sizeof(buf), nullptr, 10000), 30);
    EXPECT_EQ(remote1.recv(buf, sizeof(buf), nullptr, 0), -1);

    ASSERT_EQ(proc_write(rtp_stop, "2"), 1);
    EXPECT_EQ(logged("chIdx = 4\n"), 1u);
    EXPECT_EQ(logged("stop Tx thread\n"), 1u);
    EXPECT_EQ(logged("txs\n"), 1u);
    EXPECT_EQ(kplat_kthreads_live(), 0);
    EXPECT_EQ(kplat_sockets_live(), base_sockets);
}

// Each running channel holds two sockets, one for receiving and one for sending, so two channels
// make 4. The refused start must leave that number alone, even though it named a fresh port.
TEST_F(Relay, StartOnARunningChannelIsRefusedAndARestartLeaksNothing)
{
    udp_peer remote1, remote2, remote1b;
    uint16_t local1 = udp_free_port();
    start(1, 20, local1, remote1.port, 3);
    start(2, 20, udp_free_port(), remote2.port, 3);
    EXPECT_EQ(proc_write(rtp_start, start_text(1, 20, udp_free_port(), remote1b.port, 3)), -EBUSY);
    EXPECT_EQ(logged("call:3 \n"), 0u);
    EXPECT_EQ(kplat_sockets_live(), base_sockets + 4);

    /* stopped while channel 2 keeps the send thread: channel 1's send socket
     * stays open until the restart replaces it */
    ASSERT_EQ(proc_write(rtp_stop, "1"), 1);
    EXPECT_EQ(kplat_sockets_live(), base_sockets + 3);
    // The restart keeps the local port but changes the remote one, so the packet below shows that
    // the new send socket is in use and not the one left from the first start.
    start(1, 20, local1, remote1b.port, 3);
    EXPECT_EQ(kplat_sockets_live(), base_sockets + 4);
    EXPECT_EQ(logged("create Tx thread\n"), 1u);

    std::vector<uint8_t> p = payload(1, 9, 25);
    dspsim_queue(1, voice, p.data(), p.size());
    uint8_t buf[64];
    ASSERT_EQ(remote1b.recv(buf, sizeof(buf), nullptr, 10000), 25);
    EXPECT_EQ(remote1.recv(buf, sizeof(buf), nullptr, 0), -1);
}

// The period is ptime divided by 10 in whole numbers: 20 gives 2 ticks and 5 gives 0. A period of
// 0 means no sleep at all between reads.
TEST_F(Relay, SendPeriodIsPtimeOverTenJiffies)
{
    const struct {
        int ptime;
        const char *logged;
        bool sleeps;
    } cases[] = {
        {20, "###schedTime=2\n", true},
        {5, "###schedTime=0\n", false}, /* below 10 ms: the DSP is read again at once */
    };
    udp_peer remote;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.ptime);
        start(0, c.ptime, udp_free_port(), remote.port, 3);
        ASSERT_TRUE(wait_logged(c.logged));
        long before = dspsim_reads();
        std::this_thread::sleep_for(200ms);
        long reads = dspsim_reads() - before;
        /* On a loaded machine a thread that never sleeps still gets only
         * its share of the CPU: give it time to show that it keeps reading. */
        for (int i = 0; !c.sleeps && reads <= 14 && i < 100; i++) {
            // At most 100 rounds of 50 ms, so a thread that really stopped reading fails the test
            // after about five seconds.
            std::this_thread::sleep_for(50ms);
            reads = dspsim_reads() - before;
        }
        kplat_task_info tx{};
        ASSERT_TRUE(thread_exists("ksendRtp", &tx));
        ASSERT_EQ(proc_write(rtp_stop, "0"), 1);
        if (c.sleeps) {
            /* an empty DSP is read once a period: about 10 times in 200 ms */
            EXPECT_LE(reads, 14);
            // The lower bound is loose on purpose, as a busy machine may wake the thread late; the
            // upper bound is what shows that it sleeps.
            EXPECT_GE(reads, 2);
            EXPECT_GE(tx.timed_sleeps, reads - 1);
        } else {
            EXPECT_EQ(tx.timed_sleeps, 0);
            EXPECT_GT(reads, 14);
        }
    }
}

TEST_F(Relay, SocketFailureIsCountedAndStartsNothing)
{
    udp_peer remote;
    // One creation succeeds and the next fails. The send socket therefore exists when the failure
    // comes, and the socket count below checks that it is closed again.
    kplat_fail_sock_create_after(1); /* the receive socket */
    std::string text = start_text(3, 20, udp_free_port(), remote.port, 3);
    EXPECT_EQ(proc_write(rtp_start, text), long(text.size()));
    EXPECT_EQ(logged("socket open fail\n"), 1u);
    EXPECT_EQ(logged("create Tx thread\n"), 0u);
    // The failed start still returns the full count and still uses up a call number, so the next
    // start is call 2.
    EXPECT_EQ(logged("call:1 \n"), 1u);
    EXPECT_EQ(kplat_kthreads_live(), 0);
    EXPECT_EQ(kplat_sockets_live(), base_sockets);

    /* a send thread started for another channel never sends on the
     * channel that has a mode but no socket */
    udp_peer remote0;
    start(0, 20, udp_free_port(), remote0.port, 3);
    EXPECT_EQ(logged("call:2 \n"), 1u);
    std::vector<uint8_t> p3 = payload(3, 1, 20), p0 = payload(0, 1, 20);
    // Channel 3's packet goes in first: when channel 0's arrives, the send thread has already
    // dealt with it.
    dspsim_queue(3, voice, p3.data(), p3.size());
    dspsim_queue(0, voice, p0.data(), p0.size());
    uint8_t buf[64];
    ASSERT_EQ(remote0.recv(buf, sizeof(buf), nullptr, 10000), 20);
    EXPECT_EQ(remote.recv(buf, sizeof(buf), nullptr, 0), -1);
}

// The send thread is the first one created, so it takes the injected failure, while the receive
// thread is still made and the port still bound. The log line is printed for each attempt,
// successful or not, hence two of them with a single thread running.
TEST_F(Relay, FailedSendThreadCreationIsRetriedByTheNextStart)
{
    udp_peer remote;
    kplat_fail_kthread_after(0);
    start(0, 20, udp_free_port(), remote.port, 3);
    EXPECT_FALSE(thread_exists("ksendRtp"));
    EXPECT_TRUE(thread_exists("kreceiveRtp0"));

    start(1, 20, udp_free_port(), remote.port, 3);
    EXPECT_EQ(logged("create Tx thread\n"), 2u);
    EXPECT_TRUE(thread_exists("ksendRtp"));
}

TEST_F(Relay, FourChannelsOfRealTrafficBothWays)
{
    const int channels = 4, packets = 50;
    udp_peer remote[channels], sender;
    uint16_t local[channels];
    for (int ch = 0; ch < channels; ch++) {
        local[ch] = udp_free_port();
        start(ch, 20, local[ch], remote[ch].port, 3);
    }

    /* 50 packets a second on each channel, each way, for one second */
    std::vector<std::vector<uint8_t>> sent[channels], queued[channels];
    auto next = std::chrono::steady_clock::now();
    for (int seq = 0; seq < packets; seq++) {
        for (int ch = 0; ch < channels; ch++) {
            // Inbound lengths run from 13, the shortest accepted, to 172. Sequence 1 on channel 2
            // gives 37 + 22 = 59, so 72 bytes.
            size_t len = 13 + static_cast<size_t>((seq * 37 + ch * 11) % 160);
            std::vector<uint8_t> in = payload(ch, seq, len);
            ASSERT_EQ(sender.send_to(local[ch], in.data(), in.size()), long(len));
            sent[ch].push_back(in);
            // The offset of 100 keeps outbound payloads different from every inbound one, so a
            // packet echoed back the wrong way would be noticed.
            std::vector<uint8_t> out = payload(ch, seq + 100, 172);
            dspsim_queue(ch, voice, out.data(), out.size());
            queued[ch].push_back(out);
        }
        // Deadlines advance from the start time and not from the last wake-up, so late wake-ups do
        // not add up and the rate stays at 50 a second.
        next += 20ms;
        std::this_thread::sleep_until(next);
    }

    for (int ch = 0; ch < channels; ch++) {
        SCOPED_TRACE(ch);
        uint8_t buf[1500];
        for (int seq = 0; seq < packets; seq++) {
            int tos = 0;
            long n = remote[ch].recv(buf, sizeof(buf), &tos, 10000);
            ASSERT_EQ(n, long(queued[ch][seq].size())) << "packet " << seq;
            EXPECT_EQ(std::vector<uint8_t>(buf, buf + n), queued[ch][seq]);
            EXPECT_EQ(tos, 0xb8);
        }
        EXPECT_EQ(remote[ch].recv(buf, sizeof(buf), nullptr, 0), -1);
    }

    ASSERT_TRUE(dspsim_wait_written(size_t(channels * packets), 10s));
    std::this_thread::sleep_for(50ms); /* nothing more may come */
    std::vector<dspsim_packet> written = dspsim_written();
    ASSERT_EQ(written.size(), size_t(channels * packets));
    for (int ch = 0; ch < channels; ch++) {
        SCOPED_TRACE(ch);
        std::vector<std::vector<uint8_t>> got;
        for (const dspsim_packet &w : written) {
            if (w.ch != ch)
                continue;
            ASSERT_EQ(w.bytes.size(), w.len + 4);
            EXPECT_EQ(std::vector<uint8_t>(w.bytes.begin(), w.bytes.begin() + 4),
                      std::vector<uint8_t>(4, 0));
            got.emplace_back(w.bytes.begin() + 4, w.bytes.end());
        }
        /* loopback keeps order, and each datagram arrives exactly once */
        EXPECT_EQ(got, sent[ch]);
    }
}

// No stop command is sent: the unload has to end the channels by itself, with packets possibly
// still on their way in both directions.
TEST_F(Relay, UnloadWithChannelsRunningStopsEverything)
{
    udp_peer remote[4], sender;
    uint16_t local[4];
    for (int ch = 0; ch < 4; ch++) {
        local[ch] = udp_free_port();
        start(ch, 20, local[ch], remote[ch].port, ch == 2 ? 2 : 3);
    }
    for (int ch = 0; ch < 4; ch++) {
        std::vector<uint8_t> p = payload(ch, 1, 60);
        sender.send_to(local[ch], p.data(), p.size());
        dspsim_queue(ch, voice, p.data(), p.size());
    }
    // One send thread shared by all channels and one receive thread for each of the four.
    EXPECT_EQ(kplat_kthreads_live(), 5);
    unload();
    // The threads' closing lines are counted without waiting, so every thread must have finished
    // before the unload returns.
    EXPECT_EQ(logged("txs\n"), 1u);
    EXPECT_EQ(logged("rxs\n"), 4u);
    EXPECT_EQ(logged("-->qd4410_rtp_exit\n"), 1u);
    for (int ch = 0; ch < 4; ch++)
        EXPECT_FALSE(udp_port_in_use(local[ch]));
    /* the fixture checks threads, sockets and allocations */
}

TEST_F(Relay, ReloadStartsCountingAgain)
{
    udp_peer remote;
    start(0, 20, udp_free_port(), remote.port, 3);
    unload();
    ASSERT_EQ(kplat_load_module("qdrtp"), 0);
    // The load here bypasses SetUp, so the flag is set by hand for TearDown to unload the second
    // instance.
    loaded = true;
    start(0, 20, udp_free_port(), remote.port, 3);
    // Two in total, one from each load. A call number that survived the unload would have given
    // "call:2" instead.
    EXPECT_EQ(logged("call:1 \n"), 2u);
}

// Stands outside the fixture, whose SetUp requires the load to succeed.
TEST(RelayLoad, MissingSocDirectoryRefusesTheLoad)
{
    long blocks = kplat_kmalloc_live();
    remove_proc_entry("qd4410", nullptr);
    EXPECT_LT(kplat_load_module("qdrtp"), 0);
    EXPECT_FALSE(kplat_proc_exists("qd4410/rtp_start"));
    // The entries must not end up at the top of /proc when their directory is missing.
    EXPECT_FALSE(kplat_proc_exists("rtp_start"));
    // Puts the directory back for the tests that run later, and before the block count, so that
    // both counts are taken with it in place.
    ASSERT_NE(proc_mkdir("qd4410", nullptr), nullptr);
    EXPECT_EQ(kplat_kmalloc_live(), blocks);
}
