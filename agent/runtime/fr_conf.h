/*
 * fr_conf: the fr.conf flag that carries a factory reset across the restart
 * it causes (4 bytes: one ASCII digit and three zero bytes, copied to store
 * record 0x300002 at every write). Start-up reads it (the boot events); the
 * factory reset task sets it just before the device resets.
 */
#ifndef ORVANE_FR_CONF_H
#define ORVANE_FR_CONF_H

#define FR_FLAG_RECORD 0x300002u

/* The flag's values: no reset pending; a reset done, its "0 BOOTSTRAP" to
 * be reported; a reset begun and perhaps cut, to be carried out again. */
enum { FR_NONE = 0, FR_DONE = 1, FR_UNDER_WAY = 2 };

/* The flag: the store's copy when it holds one (it is written with the
 * store's own reset, and on a full configuration directory), else the
 * file's: 0 for a file just created (or that can't be); -2 for an empty
 * file; for a file that can't be read or holds no flag, logged, 0. */
int read_fr_conf(const char *path);
/* The file alone (same results). */
int read_fr_file(const char *path);
/* Writes the flag to the store and to the file (through a temporary file
 * flushed before its rename); 0 when at least one of them holds it. */
int write_fr_conf(const char *path, int flag);

#endif
