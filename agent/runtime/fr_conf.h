/*
 * fr_conf: the fr.conf flag that carries a factory reset across the restart
 * it causes (4 bytes: one ASCII digit and three zero bytes, copied to store
 * record 0x300002 at every write). Start-up reads it (the boot events); the
 * factory reset task sets it just before the device resets.
 */
#ifndef ORVANE_FR_CONF_H
#define ORVANE_FR_CONF_H

#define FR_FLAG_RECORD 0x300002u

/* The flag; 0 for a file just created (or that can't be); -2 for an empty
 * file; for a file that can't be read or holds no flag, the store's copy
 * (0 when it has none), logged. Written through a temporary file flushed
 * before its rename. */
int read_fr_conf(const char *path);
int write_fr_conf(const char *path, int flag);

#endif
