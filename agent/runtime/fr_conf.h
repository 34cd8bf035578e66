/*
 * fr_conf: the fr.conf flag that carries a factory reset across the restart
 * it causes (4 bytes: one ASCII digit and three zero bytes, copied to store
 * record 0x300002 at every write). Start-up reads it (the boot events); the
 * factory reset task sets it just before the device resets.
 */
#ifndef ORVANE_FR_CONF_H
#define ORVANE_FR_CONF_H

#define FR_FLAG_RECORD 0x300002u

/* The flag; 0 for a file just created; -2 for an empty file; -1 on error. */
int read_fr_conf(const char *path);
int write_fr_conf(const char *path, int flag);

#endif
