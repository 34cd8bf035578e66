/*
 * Host kernel layer: kernel threads and their scheduling, the tick, and the
 * sleeping locks kernel code may hold across calls that sleep.
 *
 * A task made by kthread_create is a host thread parked until
 * wake_up_process; kthread_stop asks it to stop, wakes it out of any
 * interruptible sleep, waits for its function to return and frees the task.
 * The layer owns every task record; kernel code holds the pointer from
 * kthread_create until kthread_stop. Scheduling requests (policy, real-time
 * priority, nice) are checked as the target kernel checks them and recorded
 * on the task; the host threads themselves run at the host's default
 * priority. The tick is HZ 100: jiffies advance every 10 ms and timed
 * sleeps end on a tick.
 */
#ifndef KPLAT_KTHREAD_H
#define KPLAT_KTHREAD_H

#include "kcore.h"

#include <climits>
#include <condition_variable>
#include <mutex>
#include <sched.h> /* struct sched_param, SCHED_FIFO, SCHED_RR: the kernel's values */

#define HZ 100
#define MAX_SCHEDULE_TIMEOUT LONG_MAX
#define TASK_COMM_LEN 16
#define TASK_RUNNING 0
#define TASK_INTERRUPTIBLE 1
#define TASK_UNINTERRUPTIBLE 2
#define SCHED_NORMAL 0
#define MAX_USER_RT_PRIO 100

/* Error pointers, as kthread_create returns them. */
#define MAX_ERRNO 4095
inline void *ERR_PTR(long error)
{
    return reinterpret_cast<void *>(error);
}
inline long PTR_ERR(const void *ptr)
{
    return reinterpret_cast<long>(ptr);
}
inline bool IS_ERR(const void *ptr)
{
    return reinterpret_cast<unsigned long>(ptr) >= static_cast<unsigned long>(-MAX_ERRNO);
}

/* One plain load or store of a word shared between tasks without a lock. */
#define READ_ONCE(x) __atomic_load_n(&(x), __ATOMIC_RELAXED)
#define WRITE_ONCE(x, v) __atomic_store_n(&(x), (v), __ATOMIC_RELAXED)

struct kplat_task;

struct task_struct {
    char comm[TASK_COMM_LEN];
    int pid;
    struct kplat_task *host; /* owned by the layer */
};

/* The running kernel thread; NULL in a task the layer did not create. */
extern thread_local struct task_struct *current;

struct task_struct *kthread_create(int (*threadfn)(void *data), void *data, const char *namefmt,
                                   ...) __attribute__((format(printf, 3, 4)));
struct task_struct *kthread_run(int (*threadfn)(void *data), void *data, const char *namefmt, ...)
    __attribute__((format(printf, 3, 4)));
int wake_up_process(struct task_struct *p);
int kthread_stop(struct task_struct *k);
int kthread_should_stop(void);

int sched_setscheduler(struct task_struct *p, int policy, const struct sched_param *param);
void set_user_nice(struct task_struct *p, long nice);
int task_nice(const struct task_struct *p);

void set_current_state(long state);
void __set_current_state(long state);
long schedule_timeout(long timeout);
long schedule_timeout_interruptible(long timeout);
void schedule(void);
void msleep(unsigned int msecs);

unsigned long kplat_jiffies();
#define jiffies (kplat_jiffies())
inline unsigned long msecs_to_jiffies(unsigned int m)
{
    return (m + 1000 / HZ - 1) / (1000 / HZ);
}
inline unsigned int jiffies_to_msecs(unsigned long j)
{
    return static_cast<unsigned int>(j * (1000 / HZ));
}

/* Counting semaphores; DECLARE_MUTEX makes one with a count of 1, the
 * sleeping lock of this kernel generation. */
struct semaphore {
    int count;
    std::mutex m;
    std::condition_variable cv;
};
#define DECLARE_MUTEX(name) struct semaphore name = {1, {}, {}}
void sema_init(struct semaphore *sem, int val);
void down(struct semaphore *sem);
int down_trylock(struct semaphore *sem); /* 0 when taken */
void up(struct semaphore *sem);

/* Test hooks. */
struct kplat_task_info {
    int nice;
    int policy;
    int rt_priority;
    long timed_sleeps; /* sleeps that waited for a tick */
};
long kplat_kthreads_live(); /* created and not yet stopped */
int kplat_find_kthread(const char *comm, struct kplat_task_info *info); /* 0 when found */
void kplat_fail_kthread_after(long n); /* the n-th next kthread_create fails; -1 never */

#endif
