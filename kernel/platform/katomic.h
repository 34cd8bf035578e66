/*
 * Host kernel layer: atomic_t, the counter type that is safe to update from
 * process and interrupt context at once.
 */
#ifndef KPLAT_KATOMIC_H
#define KPLAT_KATOMIC_H

#include <atomic>

struct atomic_t {
    std::atomic<int> counter{0};
};

static inline int atomic_read(const atomic_t *v)
{
    return v->counter.load();
}
static inline void atomic_set(atomic_t *v, int i)
{
    v->counter.store(i);
}
static inline void atomic_inc(atomic_t *v)
{
    v->counter.fetch_add(1);
}
static inline void atomic_dec(atomic_t *v)
{
    v->counter.fetch_sub(1);
}

#endif
