/*
 * stun_conf: the STUN settings file stun.conf, 14 lines.
 *
 * The file is replaced whole (temporary file and rename, owner-only: it
 * holds the STUN password), so a reader never sees half of it. Writers on
 * different threads (the STUN thread reporting its address, the device
 * library applying an ACS's SetParameterValues) edit it through
 * update_stun_conf, which reads, edits and writes under one mutex: neither
 * loses the other's change. The functions are exported for the device
 * library, which serves the ManagementServer STUN parameters from here.
 */
#ifndef ORVANE_STUN_CONF_H
#define ORVANE_STUN_CONF_H

/* The record and its exported functions, shared with the device library. */
#include <dev_iface.h>

/* The defaults of a missing file. */
void stun_conf_defaults(stun_info *rec);

#endif
