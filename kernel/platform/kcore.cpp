/*
 * Host kernel layer core. The registries are filled by static constructors
 * before main, so they need no lock; printk and the allocator may be called
 * from any thread, including the simulated interrupt context.
 */
#include "kcore.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

namespace
{

// Keeps modules and symbols in maps keyed by name, which the registration constructors fill and
// the load, unload and find functions search. printk formats into a local buffer and hands the
// line to a replaceable sink, while the allocator wraps malloc with a live block count and an
// injected failure.
struct modentry {
    kplat_initcall init = nullptr;
    kplat_exitcall exit = nullptr;
};

// The map is built on first use, so registrations from other files' static constructors work in
// any order.
std::map<std::string, modentry> &modules()
{
    static std::map<std::string, modentry> m;
    return m;
}

std::map<std::string, const void *> &symbols()
{
    static std::map<std::string, const void *> s;
    return s;
}

std::mutex printk_lock;
kplat_printk_sink sink_fn;
void *sink_arg;
std::atomic<long> live_blocks{0};
// Successful allocations left before one forced failure; negative means none is pending.
std::atomic<long> fail_after{-1};

} // namespace

extern "C" int printk(const char *fmt, ...)
{
    char line[1024];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(line, sizeof(line), fmt, ap);
    va_end(ap);
    // Held while the sink runs, so a sink must not call printk itself.
    std::lock_guard<std::mutex> g(printk_lock);
    if (sink_fn)
        sink_fn(line, sink_arg);
    else if (getenv("KPLAT_PRINTK"))
        fputs(line, stderr);
    return n;
}

extern "C" void *kmalloc(size_t size, gfp_t)
{
    long f = fail_after.load();
    // Set to 2, two calls go through, the third returns null and resets to -1, and later calls
    // proceed normally.
    if (f >= 0) {
        if (f == 0) {
            fail_after.store(-1);
            return nullptr;
        }
        fail_after.store(f - 1);
    }
    // malloc(0) may return null, which callers would take for a failure.
    void *p = malloc(size ? size : 1);
    if (p)
        live_blocks.fetch_add(1);
    return p;
}

extern "C" void *kzalloc(size_t size, gfp_t flags)
{
    void *p = kmalloc(size, flags);
    if (p)
        memset(p, 0, size);
    return p;
}

extern "C" void kfree(const void *p)
{
    if (!p)
        return;
    live_blocks.fetch_sub(1);
    free(const_cast<void *>(p));
}

void kplat_set_printk_sink(kplat_printk_sink sink, void *arg)
{
    std::lock_guard<std::mutex> g(printk_lock);
    sink_fn = sink;
    sink_arg = arg;
}

long kplat_kmalloc_live()
{
    return live_blocks.load();
}

void kplat_fail_kmalloc_after(long n)
{
    fail_after.store(n);
}

kplat_modreg::kplat_modreg(const char *mod, kplat_initcall init, kplat_exitcall exit)
{
    // Init and exit may be registered separately under one name: a null argument leaves the stored
    // pointer alone.
    modentry &e = modules()[mod];
    if (init)
        e.init = init;
    if (exit)
        e.exit = exit;
}

kplat_symreg::kplat_symreg(const char *name, const void *addr)
{
    symbols()[name] = addr;
}

int kplat_load_module(const char *name)
{
    auto it = modules().find(name);
    if (it == modules().end() || !it->second.init)
        return -1;
    return it->second.init();
}

int kplat_unload_module(const char *name)
{
    auto it = modules().find(name);
    if (it == modules().end())
        return -1;
    if (it->second.exit)
        it->second.exit();
    return 0;
}

const void *kplat_find_symbol(const char *name)
{
    auto it = symbols().find(name);
    return it == symbols().end() ? nullptr : it->second;
}
