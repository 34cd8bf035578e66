/*
 * Host kernel layer: the open-file record that the socket and /proc layers
 * hand to kernel code. Only the fields those layers use exist; the record
 * belongs to whoever opened the file (for a /proc write, the layer's caller
 * for the duration of the call).
 */
#ifndef KPLAT_KFS_H
#define KPLAT_KFS_H

#include <fcntl.h>     /* O_NONBLOCK in f_flags */
#include <sys/types.h> /* loff_t, mode_t, off_t: the kernel's own widths on this host */

#ifndef __user
#define __user
#endif

struct file {
    unsigned int f_flags; /* O_* flags of the open; O_NONBLOCK reaches connect */
    loff_t f_pos;
    void *private_data;
};

#endif
