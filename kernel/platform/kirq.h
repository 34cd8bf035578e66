/*
 * Host kernel layer: interrupts, spinlocks and tasklets.
 *
 * The simulated CPU takes interrupts on one host thread of its own, the
 * interrupt context: it runs an interrupt line's handler while the line is
 * asserted by its device, enabled (disable_irq depth 0) and has a handler,
 * and runs scheduled tasklets afterwards (softirq). Masking is real: the
 * interrupt context holds the CPU's interrupt lock for the whole time it runs
 * a handler, and local_irq_save/local_irq_disable in process context take the
 * same lock, so no handler can run while any process context has interrupts
 * masked, as on the uniprocessor target. Spinlocks are real locks as well,
 * so they still exclude concurrent process contexts on the host.
 *
 * Invariants: line state (asserted level, disable depth, handler, running
 * flag) is guarded by one internal mutex that is never held while a handler
 * runs; lock order is CPU interrupt lock, then device locks, then the line
 * state mutex.
 */
#ifndef KPLAT_KIRQ_H
#define KPLAT_KIRQ_H

#include "ktypes.h"

#include <atomic>

/* ---- interrupt lines ---- */
typedef int irqreturn_t;
#define IRQ_NONE 0
#define IRQ_HANDLED 1
typedef irqreturn_t (*irq_handler_t)(int irq, void *dev_id);

#define KPLAT_NR_IRQS 64

int request_irq(unsigned int irq, irq_handler_t handler, unsigned long flags, const char *name,
                void *dev_id);
void free_irq(unsigned int irq, void *dev_id);
void disable_irq(unsigned int irq); /* waits until a running handler has returned */
void enable_irq(unsigned int irq);
void do_IRQ(unsigned int irq); /* runs the line's handler; interrupt context only */

/* Vectored interrupts: a vector handler replaces the generic dispatch. */
typedef void (*vi_handler_t)(void);
extern int kplat_cpu_has_vint;
#define cpu_has_vint (kplat_cpu_has_vint)
void *set_vi_handler(int n, vi_handler_t addr);

/* ---- CPU interrupt mask ---- */
void local_irq_disable();
void local_irq_enable();
unsigned long kplat_irq_save();
void kplat_irq_restore(unsigned long flags);
#define local_irq_save(flags) ((flags) = kplat_irq_save())
#define local_irq_restore(flags) kplat_irq_restore(flags)
bool irqs_disabled();
bool in_interrupt();

/* ---- spinlocks ---- */
struct spinlock_t {
    std::atomic<int> locked{0};
};
#define DEFINE_SPINLOCK(x) spinlock_t x
void spin_lock_init(spinlock_t *lock);
void spin_lock(spinlock_t *lock);
void spin_unlock(spinlock_t *lock);
#define spin_lock_irqsave(lock, flags)                                                             \
    do {                                                                                           \
        local_irq_save(flags);                                                                     \
        spin_lock(lock);                                                                           \
    } while (0)
#define spin_unlock_irqrestore(lock, flags)                                                        \
    do {                                                                                           \
        spin_unlock(lock);                                                                         \
        local_irq_restore(flags);                                                                  \
    } while (0)

/* ---- tasklets ---- */
struct tasklet_struct {
    tasklet_struct *next;
    std::atomic<unsigned long> state; /* bit 0 scheduled, bit 1 running */
    std::atomic<int> count;           /* > 0: disabled */
    void (*func)(unsigned long);
    unsigned long data;
};
#define TASKLET_STATE_SCHED 0
#define TASKLET_STATE_RUN 1
void tasklet_init(tasklet_struct *t, void (*func)(unsigned long), unsigned long data);
void tasklet_schedule(tasklet_struct *t);
void tasklet_disable(tasklet_struct *t); /* waits until it is not running */
void tasklet_enable(tasklet_struct *t);
void tasklet_kill(tasklet_struct *t); /* waits until neither scheduled nor running */

/* ---- device side and test hooks ---- */
void kplat_irq_set_line(unsigned int irq, bool asserted); /* level-triggered */
/* Waits (bounded) until the line is quiet: not deliverable and no handler
 * running. Returns false on time-out. Must not be called with interrupts
 * masked. */
bool kplat_irq_wait_idle(unsigned int irq, int timeout_ms);
unsigned long kplat_irq_count(unsigned int irq); /* handler runs */

#endif
