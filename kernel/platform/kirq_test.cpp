/*
 * Host kernel layer: interrupt delivery, masking, spinlocks and tasklets.
 * The handlers here run on the simulated interrupt context; the tests are
 * process context.
 */
#include "kirq.h"

#include <cerrno>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace
{

constexpr unsigned kLine = 20;
// The handler raises entered on its way in and handled near its end, so entered at 1 with handled
// still 0 means a handler is in the middle of its run.
std::atomic<int> handled{0};
std::atomic<int> entered{0};
std::atomic<bool> sawInterruptContext{false};
std::atomic<int> holdMs{0};
DEFINE_SPINLOCK(shared_lock);
long shared_counter; /* guarded by shared_lock */

irqreturn_t ackHandler(int irq, void *)
{
    entered++;
    sawInterruptContext = in_interrupt() && irqs_disabled();
    if (int ms = holdMs.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    unsigned long flags;
    spin_lock_irqsave(&shared_lock, flags);
    shared_counter++;
    spin_unlock_irqrestore(&shared_lock, flags);
    // The count goes up before the line is lowered, so a test that finds the line idle reads a
    // total that includes this run.
    handled++;
    kplat_irq_set_line(static_cast<unsigned>(irq), false); /* the device is acknowledged */
    return IRQ_HANDLED;
}

// Clears the counters before request_irq, since the handler may run from then on. An ASSERT that
// leaves a test early still runs the destructor, so the next test can request the line again.
struct LineGuard {
    LineGuard()
    {
        handled = 0;
        entered = 0;
        sawInterruptContext = false;
        holdMs = 0;
        EXPECT_EQ(request_irq(kLine, ackHandler, 0, "test", nullptr), 0);
    }
    ~LineGuard()
    {
        kplat_irq_set_line(kLine, false);
        free_irq(kLine, nullptr);
    }
};

TEST(Kirq, HandlerRunsInInterruptContextWithInterruptsMasked)
{
    LineGuard g;
    EXPECT_FALSE(in_interrupt());
    kplat_irq_set_line(kLine, true);
    ASSERT_TRUE(kplat_irq_wait_idle(kLine, 2000));
    EXPECT_EQ(handled.load(), 1);
    EXPECT_TRUE(sawInterruptContext.load());
    // The guard still holds the line and both requests pass 0 as flags, so the second one has to
    // be refused.
    EXPECT_EQ(request_irq(kLine, ackHandler, 0, "again", nullptr), -EBUSY);
}

TEST(Kirq, LocalIrqSaveKeepsTheHandlerOut)
{
    LineGuard g;
    unsigned long flags;
    local_irq_save(flags);
    EXPECT_TRUE(irqs_disabled());
    kplat_irq_set_line(kLine, true);
    // A missing interrupt can't be waited for, so a wrongly delivered one gets 50 ms to show up in
    // handled.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(handled.load(), 0);
    unsigned long inner;
    local_irq_save(inner); /* nested: restoring the inner one keeps them masked */
    local_irq_restore(inner);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(handled.load(), 0);
    local_irq_restore(flags);
    EXPECT_FALSE(irqs_disabled());
    ASSERT_TRUE(kplat_irq_wait_idle(kLine, 2000));
    EXPECT_EQ(handled.load(), 1);
}

TEST(Kirq, SpinlockIrqsaveExcludesTheHandler)
{
    LineGuard g;
    shared_counter = 0;
    for (int i = 0; i < 2000; i++) {
        if (i % 50 == 0)
            kplat_irq_set_line(kLine, true);
        unsigned long flags;
        spin_lock_irqsave(&shared_lock, flags);
        shared_counter++;
        spin_unlock_irqrestore(&shared_lock, flags);
    }
    ASSERT_TRUE(kplat_irq_wait_idle(kLine, 2000));
    unsigned long flags;
    spin_lock_irqsave(&shared_lock, flags);
    EXPECT_EQ(shared_counter, 2000 + handled.load());
    spin_unlock_irqrestore(&shared_lock, flags);
    EXPECT_GT(handled.load(), 0);
}

TEST(Kirq, DisableIrqWaitsForTheRunningHandler)
{
    LineGuard g;
    // The 60 ms sleep lies between entered and handled, which leaves time to call disable_irq
    // while the handler is still running.
    holdMs = 60;
    kplat_irq_set_line(kLine, true);
    for (int spins = 0; entered.load() == 0 && spins < 200000; spins++)
        std::this_thread::yield();
    ASSERT_EQ(entered.load(), 1);
    auto t0 = std::chrono::steady_clock::now();
    disable_irq(kLine);
    EXPECT_EQ(handled.load(), 1); /* returned only once the handler had */
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
    holdMs = 0;
    kplat_irq_set_line(kLine, true);
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    EXPECT_EQ(handled.load(), 1); /* disabled: pending, not delivered */
    enable_irq(kLine);
    ASSERT_TRUE(kplat_irq_wait_idle(kLine, 2000));
    EXPECT_EQ(handled.load(), 2);
}

std::atomic<int> vectored{0};
// A vector handler gets no argument, so it names its line itself and passes it to do_IRQ, which is
// expected to reach ackHandler once.
void vectorFor20()
{
    vectored++;
    do_IRQ(kLine);
}

TEST(Kirq, VectorHandlerDispatchesTheLine)
{
    LineGuard g;
    set_vi_handler(kLine, vectorFor20);
    kplat_irq_set_line(kLine, true);
    ASSERT_TRUE(kplat_irq_wait_idle(kLine, 2000));
    set_vi_handler(kLine, nullptr);
    EXPECT_EQ(vectored.load(), 1);
    EXPECT_EQ(handled.load(), 1);
}

std::atomic<int> taskletRuns{0};
std::atomic<unsigned long> taskletData{0};
void taskletFn(unsigned long data)
{
    taskletData = data;
    taskletRuns++;
}

TEST(Kirq, TaskletsRunOnceAndWaitWhileDisabled)
{
    tasklet_struct t;
    tasklet_init(&t, taskletFn, 42);
    taskletRuns = 0;
    tasklet_disable(&t);
    tasklet_schedule(&t);
    tasklet_schedule(&t); /* already scheduled: still one run */
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    EXPECT_EQ(taskletRuns.load(), 0);
    tasklet_enable(&t);
    // The run count is read right after this call, so the kill has to wait for the pending run.
    // That run needs the tasklet enabled first. The kill also comes before t, a local variable,
    // goes out of scope.
    tasklet_kill(&t);
    EXPECT_EQ(taskletRuns.load(), 1);
    EXPECT_EQ(taskletData.load(), 42u);
    tasklet_schedule(&t);
    tasklet_kill(&t);
    EXPECT_EQ(taskletRuns.load(), 2);
}

} // namespace
