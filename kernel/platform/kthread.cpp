/*
 * Host kernel layer: kernel threads on host threads, the tick, timed and
 * interruptible sleeps, semaphores.
 *
 * Each task's record (kplat_task) holds its host thread, its run state and
 * its stop/wake flags under the record's own mutex; the registry of live
 * tasks has one mutex of its own, which may be held while a task's is
 * taken, never the other way round.
 * Only kthread_stop frees a record, after joining its thread.
 */
#include "kthread.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <list>
#include <thread>

// Runs each kernel thread on a host thread and builds sleeping, waking and stopping from one mutex
// and condition variable per task. Creation lists the record and starts a host thread that parks
// until a wake-up or a stop. A running task then sets its state and calls schedule_timeout, which
// waits on the same variable for a wake-up or a tick deadline. kthread_stop wakes the task, joins
// it, takes its result and deletes the record, so the task pointer is dead afterwards. Threads
// without a record can also sleep, but a wake-up cannot reach them.
struct kplat_task {
    struct task_struct task {
    };
    std::thread thr;
    std::mutex m;
    std::condition_variable cv;
    bool started = false;
    bool woken = false; /* a wake-up not yet consumed by a sleep */
    // Atomic because kthread_should_stop reads it without taking m.
    std::atomic<bool> should_stop{false};
    long state = TASK_RUNNING;
    int (*fn)(void *) = nullptr;
    void *data = nullptr;
    int result = 0;
    int nice = 0;
    int policy = SCHED_NORMAL;
    int rt_priority = 0;
    long timed_sleeps = 0;
};

thread_local struct task_struct *current = nullptr;

namespace
{

using clock_type = std::chrono::steady_clock;
const auto tick = std::chrono::milliseconds(1000 / HZ);
// Zero point of jiffies; the steady clock keeps the count from ever going back.
const clock_type::time_point boot = clock_type::now();

std::mutex registry_lock;
std::list<kplat_task *> registry;
std::atomic<int> next_pid{100};
std::atomic<long> fail_after{-1};

/* State of a thread the layer did not create. */
thread_local long plain_state = TASK_RUNNING;

kplat_task *self()
{
    return current ? current->host : nullptr;
}

// The predicate is tested before waiting, so a wake-up or stop that arrives before the thread gets
// here is not lost.
void trampoline(kplat_task *t)
{
    {
        std::unique_lock<std::mutex> g(t->m);
        t->cv.wait(g, [t] { return t->started || t->should_stop.load(); });
    }
    current = &t->task;
    // A stop that comes before this point keeps the thread function from running at all, and
    // kthread_stop then returns -EINTR.
    int r = t->should_stop.load() ? -EINTR : t->fn(t->data);
    std::lock_guard<std::mutex> g(t->m);
    t->result = r;
}

// Absolute time of tick j: with 10 ms ticks, j = 3 is 30 ms after boot. Sleeping until such a time
// makes sleeps end on a tick.
clock_type::time_point tick_time(unsigned long j)
{
    return boot + tick * j;
}

} // namespace

unsigned long kplat_jiffies()
{
    return static_cast<unsigned long>((clock_type::now() - boot) / tick);
}

static struct task_struct *create_task(int (*threadfn)(void *), void *data, const char *namefmt,
                                       va_list ap)
{
    long f = fail_after.load();
    if (f >= 0) {
        // Counts down once per creation. From 1, this call succeeds and leaves 0; the next one
        // fails and leaves -1, which switches the hook off.
        fail_after.store(f - 1);
        if (f == 0)
            return static_cast<struct task_struct *>(ERR_PTR(-ENOMEM));
    }
    kplat_task *t = new kplat_task;
    // Longer names are cut to 15 characters and a terminating zero.
    vsnprintf(t->task.comm, sizeof(t->task.comm), namefmt, ap);
    t->task.pid = next_pid.fetch_add(1);
    t->task.host = t;
    t->fn = threadfn;
    t->data = data;
    {
        std::lock_guard<std::mutex> g(registry_lock);
        registry.push_back(t);
    }
    // Comes last because the new thread reads the record at once; fn, data and the host pointer
    // must already be set.
    t->thr = std::thread(trampoline, t);
    return &t->task;
}

struct task_struct *kthread_create(int (*threadfn)(void *data), void *data, const char *namefmt,
                                   ...)
{
    va_list ap;
    va_start(ap, namefmt);
    struct task_struct *p = create_task(threadfn, data, namefmt, ap);
    va_end(ap);
    return p;
}

struct task_struct *kthread_run(int (*threadfn)(void *data), void *data, const char *namefmt, ...)
{
    va_list ap;
    va_start(ap, namefmt);
    struct task_struct *p = create_task(threadfn, data, namefmt, ap);
    va_end(ap);
    // An error pointer has no record behind it and must not be woken.
    if (!IS_ERR(p))
        wake_up_process(p);
    return p;
}

// The first call starts the task. Later calls leave a flag that the next sleep consumes, so a
// wake-up just before a sleep still ends it; several before one sleep count as one.
int wake_up_process(struct task_struct *p)
{
    kplat_task *t = p->host;
    std::lock_guard<std::mutex> g(t->m);
    if (!t->started)
        t->started = true;
    else
        t->woken = true;
    t->cv.notify_all();
    return 1;
}

int kthread_stop(struct task_struct *k)
{
    kplat_task *t = k->host;
    {
        std::lock_guard<std::mutex> g(t->m);
        t->should_stop.store(true);
        // Needed besides should_stop, because the wait in schedule_timeout tests only this flag.
        t->woken = true;
        t->cv.notify_all();
    }
    // Joined with m released, since the trampoline takes m to store its result. After the join the
    // result can be read without a lock.
    t->thr.join();
    {
        // Unlisted before the delete, so that kplat_find_kthread, which reads records under this
        // lock, never meets a freed one.
        std::lock_guard<std::mutex> g(registry_lock);
        registry.remove(t);
    }
    int r = t->result;
    delete t;
    return r;
}

int kthread_should_stop(void)
{
    kplat_task *t = self();
    return t && t->should_stop.load();
}

// Real-time policies take priorities 1 to 99 and SCHED_NORMAL takes only 0. A refused request
// leaves the recorded values as they were.
int sched_setscheduler(struct task_struct *p, int policy, const struct sched_param *param)
{
    if (!p || !param)
        return -EINVAL;
    int prio = param->sched_priority;
    if (policy == SCHED_FIFO || policy == SCHED_RR) {
        if (prio < 1 || prio > MAX_USER_RT_PRIO - 1)
            return -EINVAL;
    } else if (policy == SCHED_NORMAL) {
        if (prio != 0)
            return -EINVAL;
    } else {
        return -EINVAL;
    }
    std::lock_guard<std::mutex> g(p->host->m);
    p->host->policy = policy;
    p->host->rt_priority = prio;
    return 0;
}

void set_user_nice(struct task_struct *p, long nice)
{
    if (!p)
        return;
    if (nice < -20)
        nice = -20;
    if (nice > 19)
        nice = 19;
    std::lock_guard<std::mutex> g(p->host->m);
    p->host->nice = static_cast<int>(nice);
}

int task_nice(const struct task_struct *p)
{
    std::lock_guard<std::mutex> g(p->host->m);
    return p->host->nice;
}

void set_current_state(long state)
{
    kplat_task *t = self();
    if (!t) {
        plain_state = state;
        return;
    }
    std::lock_guard<std::mutex> g(t->m);
    t->state = state;
}

void __set_current_state(long state)
{
    set_current_state(state);
}

long schedule_timeout(long timeout)
{
    kplat_task *t = self();
    long state;
    if (t) {
        std::lock_guard<std::mutex> g(t->m);
        state = t->state;
        // The state serves one sleep only; a caller that loops must set it again before each call.
        t->state = TASK_RUNNING;
    } else {
        state = plain_state;
        plain_state = TASK_RUNNING;
    }
    if (timeout < 0)
        printk(KERN_ERR "schedule_timeout: wrong timeout value %lx\n", timeout);
    // A caller still in TASK_RUNNING gives up its turn and gets the whole timeout back.
    if (state == TASK_RUNNING || timeout <= 0) {
        std::this_thread::yield();
        return timeout < 0 ? 0 : timeout;
    }
    unsigned long start = kplat_jiffies();
    bool forever = timeout == MAX_SCHEDULE_TIMEOUT;
    // Counted from the current tick, not from now: a timeout of 2 begun at 25 ms has start 2 and
    // expire 4, so it ends at 40 ms, after 15 ms.
    unsigned long expire = start + static_cast<unsigned long>(timeout);
    auto until = tick_time(expire);
    if (!t) {
        std::this_thread::sleep_until(until);
        return 0;
    }
    std::unique_lock<std::mutex> g(t->m);
    t->timed_sleeps++;
    auto woken = [t] { return t->woken; };
    if (forever)
        t->cv.wait(g, woken);
    else
        t->cv.wait_until(g, until, woken);
    // Uses up the wake-up, including one left before the sleep began, so that the next sleep waits
    // again.
    t->woken = false;
    if (forever)
        return MAX_SCHEDULE_TIMEOUT;
    unsigned long now = kplat_jiffies();
    // Ticks left after an early wake-up: expire 4 and now 3 give 1. The comparison comes first
    // because the subtraction is unsigned.
    return now >= expire ? 0 : static_cast<long>(expire - now);
}

long schedule_timeout_interruptible(long timeout)
{
    set_current_state(TASK_INTERRUPTIBLE);
    return schedule_timeout(timeout);
}

void schedule(void)
{
    schedule_timeout(MAX_SCHEDULE_TIMEOUT);
}

// Neither a wake-up nor kthread_stop cuts this short, so a stop waits for the rest of it.
void msleep(unsigned int msecs)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(msecs));
}

void sema_init(struct semaphore *sem, int val)
{
    std::lock_guard<std::mutex> g(sem->m);
    sem->count = val;
}

void down(struct semaphore *sem)
{
    std::unique_lock<std::mutex> g(sem->m);
    sem->cv.wait(g, [sem] { return sem->count > 0; });
    sem->count--;
}

int down_trylock(struct semaphore *sem)
{
    std::lock_guard<std::mutex> g(sem->m);
    if (sem->count <= 0)
        return 1;
    sem->count--;
    return 0;
}

void up(struct semaphore *sem)
{
    std::lock_guard<std::mutex> g(sem->m);
    sem->count++;
    // One unit can satisfy only one waiter, so one is notified.
    sem->cv.notify_one();
}

long kplat_kthreads_live()
{
    std::lock_guard<std::mutex> g(registry_lock);
    return static_cast<long>(registry.size());
}

// Takes the registry lock, then the task's, in the permitted order. With duplicate names the
// oldest task wins; without a match info is left untouched.
int kplat_find_kthread(const char *comm, struct kplat_task_info *info)
{
    std::lock_guard<std::mutex> g(registry_lock);
    for (kplat_task *t : registry) {
        if (strncmp(t->task.comm, comm, TASK_COMM_LEN) != 0)
            continue;
        std::lock_guard<std::mutex> tg(t->m);
        info->nice = t->nice;
        info->policy = t->policy;
        info->rt_priority = t->rt_priority;
        info->timed_sleeps = t->timed_sleeps;
        return 0;
    }
    return -1;
}

void kplat_fail_kthread_after(long n)
{
    fail_after.store(n);
}
