/*
 * Host kernel layer: the legacy /proc interface (create_proc_entry,
 * proc_mkdir, remove_proc_entry, entries with read_proc and write_proc
 * handlers) and the SoC platform's "qd4410" directory, which exists from
 * start-up as the platform code creates it on the target.
 *
 * The layer owns every entry; kernel code may fill an entry's handlers and
 * data right after creating it and must not touch it after removing it.
 * remove_proc_entry waits until no handler of any entry is running, so a
 * module's handlers never run after it has removed its entries.
 *
 * Users reach the entries as a process would through the file system:
 * kplat_proc_write and kplat_proc_read call the handlers with the caller's
 * buffer as the user buffer, and kplat_proc_serve answers the `kproc`
 * command over a local socket (below).
 */
#ifndef KPLAT_KPROC_H
#define KPLAT_KPROC_H

#include "kfs.h"

#define PROC_NAME_LEN 64

typedef int(read_proc_t)(char *page, char **start, off_t off, int count, int *eof, void *data);
typedef int(write_proc_t)(struct file *file, const char __user *buffer, unsigned long count,
                          void *data);

struct proc_dir_entry {
    char name[PROC_NAME_LEN];
    mode_t mode;
    read_proc_t *read_proc;
    write_proc_t *write_proc;
    void *data;
    struct proc_dir_entry *parent;
    struct proc_dir_entry *subdir; /* first child of a directory */
    struct proc_dir_entry *next;   /* next sibling */
    bool is_dir;
    struct module *owner; /* module pinned while the entry is open (target) */
};

/* A name may hold slashes; it is resolved under parent, or under /proc
 * itself when parent is NULL. NULL when the directory is missing, the name
 * is taken or too long. */
struct proc_dir_entry *create_proc_entry(const char *name, mode_t mode,
                                         struct proc_dir_entry *parent);
struct proc_dir_entry *proc_mkdir(const char *name, struct proc_dir_entry *parent);
void remove_proc_entry(const char *name, struct proc_dir_entry *parent);

/* Write count bytes to the entry at path (relative to /proc): the write
 * handler's result, -ENOENT without such an entry, -EIO without a write
 * handler. */
long kplat_proc_write(const char *path, const void *buf, unsigned long count);
/* Read the entry into buf (at most size bytes): bytes read or -errno. */
long kplat_proc_read(const char *path, char *buf, unsigned long size);
int kplat_proc_exists(const char *path);
/* remove_proc_entry calls now waiting for running handlers to return. */
long kplat_proc_removals_waiting(void);

/* Serve the entries to the `kproc` command on a local datagram socket at
 * sockpath until kplat_proc_serve_stop; 0 or -errno. One server at a time. */
int kplat_proc_serve(const char *sockpath);
void kplat_proc_serve_stop(void);

#endif
