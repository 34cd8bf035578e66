/*
 * dev_func: name-based calls into the device function library.
 */
#include "model/dev_func.h"

#include "runtime/global_res.h"
#include "runtime/logger.h"

#include <dlfcn.h>
#include <new>
#include <functional>
#include <atomic>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

static const char LOG_UNIT[] = "dev_func";

/* Functions found in the library, by name: a whole-tree answer calls a
 * device function for each of thousands of values, and dlsym's search
 * costs more than the call. Only what was found is kept (a missing one is
 * looked for, and logged, each time); the cache belongs to one library. */
namespace
{
struct name_hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
std::mutex found_lock;
std::unordered_map<std::string, void *, name_hash, std::equal_to<>> found;
void *found_in = nullptr;
} // namespace

void *dev_lookup(const char *name)
{
    if (!handle || !name || !*name) {
        LOG(MOD_TRF, 1, "No device function for %s\n", name ? name : "(null)");
        return nullptr;
    }
    {
        std::lock_guard<std::mutex> g(found_lock);
        if (found_in != handle) {
            found.clear();
            found_in = handle;
        }
        auto it = found.find(std::string_view(name));
        if (it != found.end())
            return it->second;
    }
    dlerror();
    void *fn = dlsym(handle, name);
    if (!fn) {
        const char *err = dlerror();
        LOG(MOD_TRF, 1, "Can't find device function %s: %s\n", name, err ? err : "unknown");
        return nullptr;
    }
    std::lock_guard<std::mutex> g(found_lock);
    if (found_in == handle) {
        try {
            found.emplace(name, fn);
        } catch (const std::bad_alloc &) {
            /* Not kept: found again next time. */
        }
    }
    return fn;
}

/* Every call that may change the device (any op but a read). */
static std::atomic<unsigned> s_writes{0};

int call_dev_func(const char *name, int op, void *value, int *locate)
{
    auto fn = reinterpret_cast<dev_param_fn>(dev_lookup(name));
    if (op != 0)
        s_writes.fetch_add(1, std::memory_order_relaxed);
    return fn ? fn(op, value, locate) : -1;
}

unsigned dev_write_count()
{
    return s_writes.load(std::memory_order_relaxed);
}

int dev_func(const char *name)
{
    auto fn = reinterpret_cast<dev_void_fn>(dev_lookup(name));
    return fn ? fn() : -1;
}
