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

/* The calling convention of every device function, one type per kind. The
 * host device library declares each function it exports through these
 * types, so a definition of another signature fails to compile there. */
/* Parameter functions, obj_dev_func, the DeviceId functions, paramkey. */
typedef int (*dev_param_fn)(int op, void *value, int *locate);
/* obj_instance_func: at most max instance numbers of the table at locate. */
typedef int (*dev_instance_fn)(int *buf, int *locate, int max);
/* install, taskreb, factory_reset, diagnostic, downsys, downkil. */
typedef int (*dev_void_fn)(void);
/* wandev: the WAN address parameter's name, 100 bytes. */
typedef int (*dev_wandev_fn)(char *name);
/* downpar: image kind (0 firmware, 1 web content, 2 configuration). */
typedef int (*dev_image_kind_fn)(const char *image, int length, int kind);
/* taskwst, taskweb, taskfla. */
typedef int (*dev_image_fn)(const char *image, int length);
/* upfig, uplog: the file into buf (size bytes); the byte count (any bytes),
 * or 0 for text up to its first NUL, or -1. */
typedef int (*dev_file_fn)(char *buf, int size);
/* trcmd. */
typedef int (*dev_command_fn)(const char *command);

/* Looks up name in the device library; nullptr (logged) when absent. */
void *dev_lookup(const char *name);
int call_dev_func(const char *name, int op, void *value, int *locate);
int dev_func(const char *name);

#endif
