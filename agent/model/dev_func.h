/*
 * dev_func: calls into the device function library by name.
 *
 * The library is opened once at start-up (handle in global_res); every call
 * looks its function up again, as the names come from param.xml. A failed
 * look-up is logged with the loader's text and counts as a failed call.
 */
#ifndef ORVANE_DEV_FUNC_H
#define ORVANE_DEV_FUNC_H

/* Result codes of parameter and object functions. */
enum {
    DEV_OK = 0,
    DEV_REBOOT = 1,
    DEV_DIAGNOSTIC = 2,
    DEV_BOOTSTRAP = 3,
    DEV_INVALID = -2,
};

typedef int (*dev_param_fn)(int op, void *value, int *locate);
typedef int (*dev_void_fn)(void);
/* The "wandev" function: the WAN address parameter's name, 100 bytes. */
typedef int (*dev_wandev_fn)(char *name);

/* Looks up name in the device library; nullptr (logged) when absent. */
void *dev_lookup(const char *name);
int call_dev_func(const char *name, int op, void *value, int *locate);
int dev_func(const char *name);

#endif
