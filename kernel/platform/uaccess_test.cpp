/*
 * User copies of the host kernel layer: what faults under each access
 * limit, and that the limit belongs to the task that set it.
 */
#include "uaccess.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

TEST(UAccess, CopiesFaultOnBadPointersAndInjectedFaults)
{
    char user[8] = "command";
    char kbuf[8] = {};
    EXPECT_EQ(copy_from_user(kbuf, user, sizeof(user)), 0u);
    EXPECT_STREQ(kbuf, "command");

    /* a fault copies nothing and clears the kernel buffer */
    EXPECT_EQ(copy_from_user(kbuf, reinterpret_cast<const void *>(32), 8), 8u);
    EXPECT_EQ(kbuf[0], 0);
    EXPECT_EQ(copy_to_user(reinterpret_cast<void *>(32), user, 8), 8u);

    kplat_fail_user_copy_after(1);
    EXPECT_EQ(copy_from_user(kbuf, user, 8), 0u);
    EXPECT_EQ(copy_from_user(kbuf, user, 8), 8u);
    EXPECT_EQ(copy_from_user(kbuf, user, 8), 0u);
    EXPECT_EQ(copy_from_user(kbuf, user, 0), 0u);
}

TEST(UAccess, KernelAddressesPassOnlyUnderKernelDs)
{
    const void *kernel_half = reinterpret_cast<const void *>(0xffff800000001000UL);
    set_fs(USER_DS);
    EXPECT_FALSE(access_ok(VERIFY_READ, kernel_half, 16));
    char c = 0;
    EXPECT_TRUE(access_ok(VERIFY_READ, &c, 1));
    mm_segment_t old = get_fs();
    set_fs(KERNEL_DS);
    EXPECT_TRUE(access_ok(VERIFY_READ, kernel_half, 16));
    EXPECT_FALSE(access_ok(VERIFY_READ, reinterpret_cast<const void *>(~0UL), 16)); /* wraps */

    bool other_task_user = false;
    std::thread([&other_task_user] { other_task_user = segment_eq(get_fs(), USER_DS); }).join();
    EXPECT_TRUE(other_task_user);
    set_fs(old);
    EXPECT_TRUE(segment_eq(get_fs(), USER_DS));
}
