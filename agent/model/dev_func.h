/*
 * dev_func: calls into the device function library by name.
 *
 * The library is opened once at start-up (handle in global_res); every call
 * looks its function up again, as the names come from param.xml. A failed
 * look-up is logged with the loader's text and counts as a failed call.
 */
#ifndef ORVANE_DEV_FUNC_H
#define ORVANE_DEV_FUNC_H

/* The result codes and the calling convention of every device function. */
#include <dev_iface.h>

/* Looks up name in the device library; nullptr (logged) when absent. */
void *dev_lookup(const char *name);
int call_dev_func(const char *name, int op, void *value, int *locate);
int dev_func(const char *name);
/* Calls so far that could change a value (writes, adds, deletes): a reader
 * of settings reads them again only when this count has moved. */
unsigned dev_write_count();

#endif
