/*
 * Host kernel layer: the interrupt context thread, the CPU interrupt lock,
 * spinlocks and tasklets. The interrupt thread exists while at least one
 * handler is registered or a tasklet is pending; it is joined when the last
 * handler is freed and at exit.
 */
#include "kirq.h"
#include "kcore.h"

#include <cerrno>
#include <sched.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

int kplat_cpu_has_vint = 1;

namespace
{

struct line {
    irq_handler_t handler = nullptr;
    void *dev = nullptr;
    const char *name = nullptr;
    bool asserted = false;
    int depth = 0;
    bool running = false;
    unsigned long count = 0;
    vi_handler_t vector = nullptr;
};

std::mutex state; /* guards lines, tasklet list, thread control */
std::condition_variable cv;
line lines[KPLAT_NR_IRQS];
tasklet_struct *tasklet_head;
// Address of the link to fill next: tasklet_head when the list is empty, else the last entry's
// next, so appending needs no special case.
tasklet_struct **tasklet_tail = &tasklet_head;
std::thread irq_thread;
bool stopping;
bool thread_up;

std::mutex cpu_irq; /* held by whoever has interrupts masked on the simulated CPU */
// True while this thread owns cpu_irq. The mutex is not recursive, so this flag is what lets
// local_irq_disable be called twice.
thread_local bool irqs_off;
thread_local bool irq_context;

bool deliverable(const line &l)
{
    return l.asserted && l.depth == 0 && l.handler;
}

bool tasklet_runnable()
{
    for (tasklet_struct *t = tasklet_head; t; t = t->next)
        if (t->count.load() == 0)
            return true;
    return false;
}

int next_deliverable()
{
    for (int i = 0; i < KPLAT_NR_IRQS; i++)
        if (deliverable(lines[i]))
            return i;
    return -1;
}

void run_tasklets()
{
    for (;;) {
        tasklet_struct *t;
        {
            std::lock_guard<std::mutex> g(state);
            t = tasklet_head;
            if (!t)
                return;
            tasklet_head = t->next;
            if (!tasklet_head)
                tasklet_tail = &tasklet_head;
            t->next = nullptr;
        }
        // A disabled entry goes to the back and ends this pass; entries behind it get their turn
        // on irq_main's next loop, which tasklet_runnable starts without delay.
        if (t->count.load() > 0) {
            /* disabled: keep it scheduled and look again later */
            std::lock_guard<std::mutex> g(state);
            *tasklet_tail = t;
            tasklet_tail = &t->next;
            cv.notify_all();
            return;
        }
        // RUN goes up before SCHED comes down, so tasklet_kill cannot see both clear before the
        // callback has run. Clearing SCHED before the call lets the callback schedule itself
        // again.
        t->state.fetch_or(1ul << TASKLET_STATE_RUN);
        t->state.fetch_and(~(1ul << TASKLET_STATE_SCHED));
        t->func(t->data);
        t->state.fetch_and(~(1ul << TASKLET_STATE_RUN));
        // Taking state before notifying keeps a waiter from missing the wake-up between testing
        // the RUN bit and going to sleep.
        std::lock_guard<std::mutex> g(state);
        cv.notify_all();
    }
}

void irq_main()
{
    irq_context = true;
    for (;;) {
        int irq;
        {
            std::unique_lock<std::mutex> g(state);
            cv.wait_for(g, std::chrono::milliseconds(20),
                        [] { return stopping || next_deliverable() >= 0 || tasklet_runnable(); });
            if (stopping)
                return;
            irq = next_deliverable();
        }
        if (irq >= 0) {
            // Taken with state released, to keep the lock order. This blocks while a process
            // context masks interrupts, and the line can be lowered, disabled or freed meanwhile,
            // so it is tested again below.
            cpu_irq.lock();
            irqs_off = true;
            vi_handler_t vec = nullptr;
            {
                std::lock_guard<std::mutex> g(state);
                if (!deliverable(lines[irq])) {
                    irq = -1;
                } else {
                    // Set under the same lock as the test, so a disable_irq or free_irq from
                    // process context either prevents this run or waits for its end.
                    lines[irq].running = true;
                    vec = lines[irq].vector;
                }
            }
            if (irq >= 0) {
                if (vec)
                    vec();
                else
                    do_IRQ(irq);
                std::lock_guard<std::mutex> g(state);
                lines[irq].running = false;
                lines[irq].count++;
                cv.notify_all();
            }
            // Unmasked before the tasklets, so process contexts can mask interrupts while those
            // run. A line still asserted is picked again on the next loop.
            irqs_off = false;
            cpu_irq.unlock();
        }
        run_tasklets();
    }
}

/* state held */
void start_thread_locked()
{
    if (thread_up)
        return;
    stopping = false;
    thread_up = true;
    irq_thread = std::thread(irq_main);
}

void stop_thread()
{
    std::thread t;
    {
        std::lock_guard<std::mutex> g(state);
        if (!thread_up)
            return;
        stopping = true;
        thread_up = false;
        cv.notify_all();
        // The thread handle is taken out under the lock but joined after its release, because
        // irq_main needs state to see stopping.
        t = std::move(irq_thread);
    }
    t.join();
}

// Destroying a joinable std::thread terminates the program, so the thread is joined at exit.
// Defined after state, cv and irq_thread, this object is destroyed before them.
struct joiner {
    ~joiner() { stop_thread(); }
} joiner_at_exit;

} // namespace

// Each line takes one handler; a second request gets -EBUSY. Level and disable depth are left as
// they are, so an enabled line that is already asserted is delivered once its handler is
// registered.
int request_irq(unsigned int irq, irq_handler_t handler, unsigned long, const char *name, void *dev)
{
    if (irq >= KPLAT_NR_IRQS || !handler)
        return -EINVAL;
    std::lock_guard<std::mutex> g(state);
    if (lines[irq].handler)
        return -EBUSY;
    lines[irq].handler = handler;
    lines[irq].dev = dev;
    lines[irq].name = name;
    start_thread_locked();
    cv.notify_all();
    return 0;
}

void free_irq(unsigned int irq, void *dev)
{
    if (irq >= KPLAT_NR_IRQS)
        return;
    bool last = true;
    {
        std::unique_lock<std::mutex> g(state);
        if (!lines[irq].handler || lines[irq].dev != dev) {
            printk(KERN_ERR "Trying to free already-free IRQ %u\n", irq);
            return;
        }
        // Clearing the handler first makes the line undeliverable, so the wait below covers at
        // most the run already in progress.
        lines[irq].handler = nullptr;
        lines[irq].dev = nullptr;
        cv.wait(g, [irq] { return !lines[irq].running; });
        for (auto &l : lines)
            if (l.handler)
                last = false;
        if (tasklet_head)
            last = false;
    }
    if (last && !irq_context)
        stop_thread();
}

void disable_irq(unsigned int irq)
{
    if (irq >= KPLAT_NR_IRQS)
        return;
    std::unique_lock<std::mutex> g(state);
    lines[irq].depth++;
    // A handler that disables its own line would wait for itself here, so interrupt context skips
    // the wait.
    if (!irq_context)
        cv.wait(g, [irq] { return !lines[irq].running; });
}

void enable_irq(unsigned int irq)
{
    if (irq >= KPLAT_NR_IRQS)
        return;
    std::lock_guard<std::mutex> g(state);
    if (lines[irq].depth == 0) {
        printk(KERN_WARNING "Unbalanced enable for IRQ %u\n", irq);
        return;
    }
    lines[irq].depth--;
    cv.notify_all();
}

// Copies handler and argument under state but calls with it released, so the handler may use
// functions here that lock state. If the line was freed just before the copy, nothing is called.
void do_IRQ(unsigned int irq)
{
    irq_handler_t h;
    void *dev;
    {
        std::lock_guard<std::mutex> g(state);
        h = irq < KPLAT_NR_IRQS ? lines[irq].handler : nullptr;
        dev = irq < KPLAT_NR_IRQS ? lines[irq].dev : nullptr;
    }
    if (h)
        h(static_cast<int>(irq), dev);
}

void *set_vi_handler(int n, vi_handler_t addr)
{
    if (n < 0 || n >= KPLAT_NR_IRQS)
        return nullptr;
    std::lock_guard<std::mutex> g(state);
    lines[n].vector = addr;
    return reinterpret_cast<void *>(addr);
}

void local_irq_disable()
{
    if (irqs_off)
        return;
    cpu_irq.lock();
    irqs_off = true;
}

void local_irq_enable()
{
    if (!irqs_off || irq_context)
        return;
    irqs_off = false;
    cpu_irq.unlock();
}

// Returns the previous mask so that sections nest: in process context an outer save gives 0 and an
// inner one 1; restoring 1 changes nothing, restoring 0 unmasks.
unsigned long kplat_irq_save()
{
    unsigned long was_off = irqs_off ? 1 : 0;
    local_irq_disable();
    return was_off;
}

void kplat_irq_restore(unsigned long flags)
{
    if (!flags)
        local_irq_enable();
}

bool irqs_disabled()
{
    return irqs_off;
}

bool in_interrupt()
{
    return irq_context;
}

void spin_lock_init(spinlock_t *lock)
{
    lock->locked.store(0);
}

void spin_lock(spinlock_t *lock)
{
    // exchange returns the old value, so 0 means the lock was free and is now taken. After 65
    // failed tries, each further one yields so that a holder on the same core can go on.
    for (int spins = 0; lock->locked.exchange(1, std::memory_order_acquire); spins++) {
        if (spins > 64)
            sched_yield();
    }
}

void spin_unlock(spinlock_t *lock)
{
    lock->locked.store(0, std::memory_order_release);
}

void tasklet_init(tasklet_struct *t, void (*func)(unsigned long), unsigned long data)
{
    t->next = nullptr;
    t->state.store(0);
    t->count.store(0);
    t->func = func;
    t->data = data;
}

void tasklet_schedule(tasklet_struct *t)
{
    // fetch_or returns the old bits, so only the call that sets SCHED queues the tasklet; linking
    // it twice would corrupt the list.
    if (t->state.fetch_or(1ul << TASKLET_STATE_SCHED) & (1ul << TASKLET_STATE_SCHED))
        return;
    std::lock_guard<std::mutex> g(state);
    t->next = nullptr;
    *tasklet_tail = t;
    tasklet_tail = &t->next;
    start_thread_locked();
    cv.notify_all();
}

void tasklet_disable(tasklet_struct *t)
{
    t->count.fetch_add(1);
    std::unique_lock<std::mutex> g(state);
    cv.wait(g, [t] { return !(t->state.load() & (1ul << TASKLET_STATE_RUN)); });
}

void tasklet_enable(tasklet_struct *t)
{
    t->count.fetch_sub(1);
    std::lock_guard<std::mutex> g(state);
    cv.notify_all();
}

void tasklet_kill(tasklet_struct *t)
{
    std::unique_lock<std::mutex> g(state);
    // SCHED falls just before the callback runs, so a disabled tasklet that is queued keeps the
    // caller waiting until it is enabled and has run.
    cv.wait(g, [t] {
        return !(t->state.load() & ((1ul << TASKLET_STATE_SCHED) | (1ul << TASKLET_STATE_RUN)));
    });
}

void kplat_irq_set_line(unsigned int irq, bool asserted)
{
    if (irq >= KPLAT_NR_IRQS)
        return;
    std::lock_guard<std::mutex> g(state);
    if (lines[irq].asserted == asserted)
        return;
    lines[irq].asserted = asserted;
    cv.notify_all();
}

bool kplat_irq_wait_idle(unsigned int irq, int timeout_ms)
{
    if (irq >= KPLAT_NR_IRQS)
        return false;
    std::unique_lock<std::mutex> g(state);
    // An asserted line counts as quiet when it is disabled or has no handler, since it cannot be
    // delivered.
    return cv.wait_for(g, std::chrono::milliseconds(timeout_ms),
                       [irq] { return !deliverable(lines[irq]) && !lines[irq].running; });
}

unsigned long kplat_irq_count(unsigned int irq)
{
    std::lock_guard<std::mutex> g(state);
    // free_irq does not reset the count, so a caller interested in one period compares two
    // readings.
    return irq < KPLAT_NR_IRQS ? lines[irq].count : 0;
}
