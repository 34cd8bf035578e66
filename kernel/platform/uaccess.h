/*
 * Host kernel layer: copies between kernel memory and user space, and the
 * per-task user-access limit (get_fs/set_fs with USER_DS and KERNEL_DS).
 *
 * Under USER_DS only addresses of the host's user half are user memory;
 * under KERNEL_DS every address is accepted. The first page is never mapped,
 * so a pointer into it faults under either limit, as a bad user pointer
 * does on the target. The limit is per thread (per task), like the kernel's.
 * Copies return the number of bytes NOT copied: 0 on success.
 */
#ifndef KPLAT_UACCESS_H
#define KPLAT_UACCESS_H

#include "kfs.h"

#define VERIFY_READ 0
#define VERIFY_WRITE 1

typedef struct {
    unsigned long seg;
} mm_segment_t;

mm_segment_t kplat_kernel_ds();
mm_segment_t kplat_user_ds();
#define KERNEL_DS (kplat_kernel_ds())
#define USER_DS (kplat_user_ds())

mm_segment_t get_fs(void);
void set_fs(mm_segment_t fs);
inline mm_segment_t get_ds(void)
{
    return KERNEL_DS;
}
inline bool segment_eq(mm_segment_t a, mm_segment_t b)
{
    return a.seg == b.seg;
}

int access_ok(int type, const void __user *addr, unsigned long size);
unsigned long copy_from_user(void *to, const void __user *from, unsigned long n);
unsigned long copy_to_user(void __user *to, const void *from, unsigned long n);

/* Test hook: the n-th next user copy faults as if the page were gone; -1
 * never. */
void kplat_fail_user_copy_after(long n);

#endif
