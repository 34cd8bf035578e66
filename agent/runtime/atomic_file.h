/*
 * atomic_file: whole-file replacement that survives a power cut or a kill
 * at any instant. The bytes go to "<path>.tmp" in the same directory, are
 * flushed to disk, and the temporary file is renamed over path; the
 * directory is then flushed so that the rename itself is durable. A reader
 * (or the next start) sees the old file or the new one, whole.
 *
 * Each file has one writer at a time (its owner serialises), so the fixed
 * temporary name is safe and a temporary left by a killed write is simply
 * replaced by the next one.
 */
#ifndef ORVANE_ATOMIC_FILE_H
#define ORVANE_ATOMIC_FILE_H

#include <cstddef>
#include <sys/types.h>

/* 0, or -1 with errno set and path untouched (the temporary is removed). */
int replace_file(const char *path, const void *data, size_t len, mode_t mode);

/* Flushes the directory entry of path (the directory that holds it). */
void sync_parent_dir(const char *path);

#endif
