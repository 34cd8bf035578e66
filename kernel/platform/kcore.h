/*
 * Host kernel layer: the core facilities every module uses.
 *
 * printk with KERN_* level prefixes, kmalloc/kfree with live-allocation
 * counters (so tests can prove an unload returned everything), and the
 * module and symbol registries behind module_init, module_exit and
 * EXPORT_SYMBOL. Modules are linked into the test program; a test "loads"
 * and "unloads" one by name through kplat_load_module/kplat_unload_module.
 *
 * Each module target defines KBUILD_MODNAME, as the kernel build does.
 */
#ifndef KPLAT_KCORE_H
#define KPLAT_KCORE_H

#include <cstddef>

#define KERN_EMERG "<0>"
#define KERN_ALERT "<1>"
#define KERN_CRIT "<2>"
#define KERN_ERR "<3>"
#define KERN_WARNING "<4>"
#define KERN_NOTICE "<5>"
#define KERN_INFO "<6>"
#define KERN_DEBUG "<7>"

#define GFP_KERNEL 0x10u
#define GFP_ATOMIC 0x20u

typedef unsigned int gfp_t;

extern "C" {
int printk(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void *kmalloc(size_t size, gfp_t flags);
void *kzalloc(size_t size, gfp_t flags);
void kfree(const void *p);
}

/* Test hooks. The sink receives every printk line (level prefix included);
 * with no sink set, lines go to standard error when KPLAT_PRINTK is set in
 * the environment and are dropped otherwise. */
typedef void (*kplat_printk_sink)(const char *line, void *arg);
void kplat_set_printk_sink(kplat_printk_sink sink, void *arg);
long kplat_kmalloc_live();             /* blocks handed out by kmalloc and not yet freed */
void kplat_fail_kmalloc_after(long n); /* n-th next kmalloc fails; -1 never */

/* Module and symbol registries. */
typedef int (*kplat_initcall)(void);
typedef void (*kplat_exitcall)(void);
struct kplat_modreg {
    kplat_modreg(const char *mod, kplat_initcall init, kplat_exitcall exit);
};
struct kplat_symreg {
    kplat_symreg(const char *name, const void *addr);
};
int kplat_load_module(const char *name);   /* runs module_init; its result */
int kplat_unload_module(const char *name); /* runs module_exit; -1 if unknown */
const void *kplat_find_symbol(const char *name);

#define KPLAT_CAT2(a, b) a##b
#define KPLAT_CAT(a, b) KPLAT_CAT2(a, b)
#define module_init(fn)                                                                            \
    static kplat_modreg KPLAT_CAT(kplat_modinit_, __LINE__)(KBUILD_MODNAME, fn, nullptr)
#define module_exit(fn)                                                                            \
    static kplat_modreg KPLAT_CAT(kplat_modexit_, __LINE__)(KBUILD_MODNAME, nullptr, fn)
#define EXPORT_SYMBOL(sym)                                                                         \
    static kplat_symreg KPLAT_CAT(kplat_sym_, sym)(#sym, reinterpret_cast<const void *>(&sym))
/* Modules here are linked into the program and never leave memory, so there
 * is no module to pin; remove_proc_entry waits for running handlers instead. */
struct module;
#define THIS_MODULE (static_cast<struct module *>(nullptr))
#define MODULE_LICENSE(x)
#define MODULE_AUTHOR(x)
#define MODULE_DESCRIPTION(x)

#endif
