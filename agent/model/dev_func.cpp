/*
 * dev_func: name-based calls into the device function library.
 */
#include "model/dev_func.h"

#include "runtime/global_res.h"
#include "runtime/logger.h"

#include <dlfcn.h>

static const char LOG_UNIT[] = "dev_func";

void *dev_lookup(const char *name)
{
    if (!handle || !name || !*name) {
        LOG(MOD_TRF, 1, "No device function for %s\n", name ? name : "(null)");
        return nullptr;
    }
    dlerror();
    void *fn = dlsym(handle, name);
    if (!fn) {
        const char *err = dlerror();
        LOG(MOD_TRF, 1, "Can't find device function %s: %s\n", name, err ? err : "unknown");
    }
    return fn;
}

int call_dev_func(const char *name, int op, void *value, int *locate)
{
    auto fn = reinterpret_cast<dev_param_fn>(dev_lookup(name));
    return fn ? fn(op, value, locate) : -1;
}

int dev_func(const char *name)
{
    auto fn = reinterpret_cast<dev_void_fn>(dev_lookup(name));
    return fn ? fn() : -1;
}
