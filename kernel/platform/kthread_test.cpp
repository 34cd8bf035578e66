/*
 * Kernel threads, the tick and semaphores of the host kernel layer: a
 * thread runs only once woken, stops when asked, and a stop reaches it
 * inside an interruptible sleep; scheduling requests are checked as the
 * target kernel checks them.
 */
#include "kthread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace
{

// Exercises the thread layer with one thread function that counts its start, then counts a pass
// and sleeps without limit until it is stopped. The start count shows whether a thread ran at all;
// the pass count, which the test owns, shows how often it went round. Created threads are stopped
// before their test ends, because they use a counter on its stack and the live count is compared
// with exact values. The timed sleeps run on the test's own thread, which has no task record.
std::atomic<int> runs{0};

int count_until_stopped(void *arg)
{
    runs++;
    auto *passes = static_cast<std::atomic<int> *>(arg);
    while (!kthread_should_stop()) {
        (*passes)++;
        // Set again on each pass because schedule_timeout resets it; otherwise the loop would
        // spin. A stop that lands between the check above and the sleep leaves a wake-up pending,
        // so the sleep returns at once.
        set_current_state(TASK_INTERRUPTIBLE);
        schedule_timeout(MAX_SCHEDULE_TIMEOUT);
    }
    return 42;
}

} // namespace

TEST(KThread, RunsOnlyOnceWokenAndStopsWhenAsked)
{
    runs = 0;
    std::atomic<int> passes{0};
    struct task_struct *t = kthread_create(count_until_stopped, &passes, "kworker%d", 7);
    ASSERT_FALSE(IS_ERR(t));
    EXPECT_STREQ(t->comm, "kworker7");
    // Long enough for a thread that wrongly starts unasked to show up in the count.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(runs.load(), 0);
    EXPECT_EQ(kplat_kthreads_live(), 1);

    wake_up_process(t);
    for (auto end = std::chrono::steady_clock::now() + 3s;
         passes.load() == 0 && std::chrono::steady_clock::now() < end;)
        std::this_thread::sleep_for(1ms);
    // Exactly one pass: the first wake-up only starts the thread and leaves nothing pending, so
    // its first sleep blocks.
    EXPECT_EQ(passes.load(), 1);
    /* asleep for ever: only the stop wakes it */
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(kthread_stop(t), 42);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
    EXPECT_EQ(kplat_kthreads_live(), 0);
}

TEST(KThread, StoppedBeforeWakingNeverRuns)
{
    runs = 0;
    std::atomic<int> passes{0};
    struct task_struct *t = kthread_create(count_until_stopped, &passes, "kidle");
    EXPECT_EQ(kthread_stop(t), -EINTR);
    EXPECT_EQ(runs.load(), 0);
}

TEST(KThread, FailedCreationIsAnErrorPointer)
{
    // Fails only the next creation; the hook then switches itself off and later tests are
    // unaffected.
    kplat_fail_kthread_after(0);
    struct task_struct *t = kthread_run(count_until_stopped, nullptr, "knever");
    ASSERT_TRUE(IS_ERR(t));
    EXPECT_EQ(PTR_ERR(t), -ENOMEM);
    EXPECT_EQ(kplat_kthreads_live(), 0);
}

TEST(KThread, SchedulingRequestsAreCheckedAndRecorded)
{
    std::atomic<int> passes{0};
    struct task_struct *t = kthread_run(count_until_stopped, &passes, "ksched");
    const struct {
        int policy;
        int prio;
        int result;
    } cases[] = {
        {SCHED_RR, 100, -EINVAL},   {SCHED_FIFO, 0, -EINVAL}, {SCHED_RR, 99, 0}, {SCHED_FIFO, 1, 0},
        {SCHED_NORMAL, 5, -EINVAL}, {SCHED_NORMAL, 0, 0},     {17, 0, -EINVAL},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.prio);
        struct sched_param p = {c.prio};
        EXPECT_EQ(sched_setscheduler(t, c.policy, &p), c.result);
    }
    kplat_task_info info{};
    ASSERT_EQ(kplat_find_kthread("ksched", &info), 0);
    // The last accepted request was SCHED_NORMAL with 0; the unknown policy 17 that followed
    // changed nothing.
    EXPECT_EQ(info.policy, SCHED_NORMAL);

    // Values outside -20 to 19 are clamped, not refused: -25 becomes -20 and 30 becomes 19.
    const struct {
        long asked;
        int got;
    } nices[] = {{-17, -17}, {-25, -20}, {30, 19}, {0, 0}};
    for (const auto &n : nices) {
        set_user_nice(t, n.asked);
        EXPECT_EQ(task_nice(t), n.got);
    }
    kthread_stop(t);
    EXPECT_NE(kplat_find_kthread("ksched", &info), 0);
}

TEST(KThread, TimedSleepsEndOnATick)
{
    set_current_state(TASK_INTERRUPTIBLE);
    unsigned long start = jiffies;
    EXPECT_EQ(schedule_timeout(2), 0);
    // Holds even if the sleep begins late in a tick, since the deadline is start plus two on the
    // tick count.
    EXPECT_GE(jiffies - start, 2u);
    /* a task that did not ask to sleep does not */
    auto t0 = std::chrono::steady_clock::now();
    // The sleep above put the state back to TASK_RUNNING, so all 50 ticks come back at once.
    EXPECT_EQ(schedule_timeout(50), 50);
    EXPECT_EQ(schedule_timeout_interruptible(0), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 100ms);
    // Rounded up to whole ticks: (20 + 9) / 10 is 2, and (1 + 9) / 10 is 1, so a short delay never
    // becomes zero.
    EXPECT_EQ(msecs_to_jiffies(20), 2u);
    EXPECT_EQ(msecs_to_jiffies(1), 1u);
    EXPECT_EQ(jiffies_to_msecs(3), 30u);
}

TEST(KSemaphore, OneHolderAtATime)
{
    // Static storage lets the lambdas use it without a capture.
    static DECLARE_MUTEX(sem);
    long counter = 0;
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; i++)
        threads.emplace_back([&counter] {
            for (int j = 0; j < 2000; j++) {
                down(&sem);
                // A plain long, so an exact total of 4 times 2000 depends on the semaphore keeping
                // the threads apart.
                counter++;
                up(&sem);
            }
        });
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(counter, 8000);
    EXPECT_EQ(down_trylock(&sem), 0);
    // The count is 0 after the first trylock, so this one is refused without waiting.
    EXPECT_EQ(down_trylock(&sem), 1);
    up(&sem);
}
