/*
 * Host kernel layer: user-space copies. The access limit lives in a
 * thread-local word, so switching it affects only the calling task; the
 * fault hook is one atomic counter shared by all tasks.
 */
#include "uaccess.h"

#include <atomic>
#include <cstdint>
#include <cstring>

namespace
{

/* The host's user half ends here on x86-64 (and the first page is never
 * mapped); MIPS32's ends at 0x80000000, which host pointers do not fit. */
const unsigned long user_limit = 0x00007fffffffffffUL;
const unsigned long null_page = 4096;

thread_local mm_segment_t task_limit = {user_limit};
std::atomic<long> fault_after{-1};

bool injected_fault()
{
    long f = fault_after.load();
    if (f < 0)
        return false;
    fault_after.store(f - 1);
    return f == 0;
}

} // namespace

mm_segment_t kplat_kernel_ds()
{
    return mm_segment_t{~0UL};
}

mm_segment_t kplat_user_ds()
{
    return mm_segment_t{user_limit};
}

mm_segment_t get_fs(void)
{
    return task_limit;
}

void set_fs(mm_segment_t fs)
{
    task_limit = fs;
}

int access_ok(int, const void __user *addr, unsigned long size)
{
    unsigned long a = reinterpret_cast<uintptr_t>(addr);
    if (size == 0)
        return 1;
    if (a + size < a)
        return 0;
    return a + size - 1 <= task_limit.seg;
}

namespace
{

bool readable(const void *p, unsigned long n)
{
    if (n == 0)
        return true;
    if (!access_ok(VERIFY_READ, p, n))
        return false;
    if (reinterpret_cast<uintptr_t>(p) < null_page)
        return false;
    return !injected_fault();
}

} // namespace

unsigned long copy_from_user(void *to, const void __user *from, unsigned long n)
{
    if (!readable(from, n)) {
        /* the kernel zeroes what it could not copy */
        memset(to, 0, n);
        return n;
    }
    memcpy(to, from, n);
    return 0;
}

unsigned long copy_to_user(void __user *to, const void *from, unsigned long n)
{
    if (!readable(to, n))
        return n;
    memcpy(to, from, n);
    return 0;
}

void kplat_fail_user_copy_after(long n)
{
    fault_after.store(n);
}
