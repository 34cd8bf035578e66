/*
 * Configuration store library (host stand-in for libtavel.so).
 *
 * Records are addressed by 32-bit identifiers and hold opaque bytes. Each
 * record is one file in the store directory ($TAVEL_DIR, default
 * /var/lib/tavel), named by the identifier in eight hex digits. A write goes
 * to a private temporary file that is renamed over the record, so a reader
 * (or a writer killed half-way) only ever sees the old or the new record;
 * several processes may use the store at once.
 *
 * The fifth argument of read and write carries no meaning here, except that
 * a write with flag TAVEL_FLAG_END, no buffer and size 0 stores an empty
 * record: the end mark of a chunked copy.
 *
 * Test hooks (read only when set, writes counted per process):
 * TAVEL_FAIL_WRITE=k fails the k-th write_tavel with ENOSPC and leaves the
 * store unchanged, "k+" fails the k-th and all later ones (a full store);
 * TAVEL_KILL_WRITE=k kills the process with SIGKILL at the k-th write,
 * before the record is replaced (k = 0 counts without effect). With either
 * set, TAVEL_WRITE_LOG names a file that gets "<count> <id>" per write
 * ("<count> journal" for the commit point of a transaction).
 * TAVEL_FAIL_READ=<hex id> fails every read of that record with EIO, while
 * the file TAVEL_FAIL_READ_WHILE names exists when that is set.
 *
 * Transactions: between tavel_begin and tavel_commit the record writes and
 * deletions of the calling thread are held back (its own reads and lists
 * see them); the commit makes them the store's all at once, or not at all,
 * across a power cut at any instant. A begin inside an open transaction
 * joins it: only the outermost commit writes, and an abort anywhere drops
 * the whole.
 */
#ifndef TAVEL_H
#define TAVEL_H

#ifdef __cplusplus
extern "C" {
#endif

#define TAVEL_FLAG_END 0x100
#define TAVEL_DEFAULT_DIR "/var/lib/tavel"

/* Returns a handle >= 0, or -1 when the store directory is unusable. */
int open_tavel(int a, int b);
/* Copies up to size bytes of record id; bytes read, or -1 with errno
 * ENOENT when absent, another errno (EIO) when it can't be read. */
int read_tavel(int handle, unsigned int id, void *buf, int size, int flag);
/* Replaces record id with size bytes; 0, or -1 on failure. */
int write_tavel(int handle, unsigned int id, const void *buf, int size, int flag);
int close_tavel(int handle);

/* 0, or -1 when the handle is bad. */
int tavel_begin(int handle);
/* 0 when the set is the store's (or joined an outer transaction); -1 with
 * errno when nothing of it was stored (a full store, an abort inside). */
int tavel_commit(int handle);
/* Drops the set of the open transaction (the outermost one and all). */
void tavel_abort(int handle);
/* Nonzero while the calling thread has a transaction open. */
int tavel_in_transaction(void);

/* Host extras for the tavel tool and tests. */
int delete_tavel(int handle, unsigned int id);
/* Calls fn for every record id present, in ascending order; returns count. */
int list_tavel(int handle, void (*fn)(unsigned int id, void *arg), void *arg);
/* The directory in use (environment or default). */
const char *tavel_dir(void);

#ifdef __cplusplus
}
#endif
#endif
