/*
 * Host device function library (stand-in for /lib/libdev.so).
 *
 * The agent binds these functions by the names that param.xml gives. Values
 * that mean something on a Linux host (uptime, interface addresses, ...)
 * come from the host; everything else lives in the configuration store.
 *
 * Restart contract on a host: the gateway's "reboot" must not restart the
 * machine. dev_reboot re-executes the running program (/proc/self/exe with
 * its original arguments) after marking every descriptor above 2
 * close-on-exec, so the agent boots again in the same process and any peer
 * sees its connections close. With ORVANE_REBOOT_MODE=exit it instead exits
 * with status DEV_REBOOT_EXIT_STATUS for a supervisor to restart it.
 *
 * Factory reset: every record of the store is removed and the records of
 * the factory directory ($ORVANE_FACTORY_DIR, default $TAVEL_DIR/factory)
 * are copied back in, as a gateway restores its default settings.
 */
#ifndef ORVANE_LIBDEV_H
#define ORVANE_LIBDEV_H

#define DEV_REBOOT_EXIT_STATUS 3

/* Store records of the host device (identity and installation mark). */
#define DEV_REC_MANUFACTURER 0x400001u
#define DEV_REC_OUI 0x400002u
#define DEV_REC_PRODUCT_CLASS 0x400003u
#define DEV_REC_SERIAL 0x400004u
#define DEV_REC_INSTALLED 0x400010u

#define DEV_DEFAULT_MANUFACTURER "Orvane Networks"
#define DEV_DEFAULT_OUI "00D0F1"
#define DEV_DEFAULT_PRODUCT_CLASS "QD4410-GW"

extern "C" {
int init_tavel(void);
int dev_first_install(void);
int dev_manufacturer(int op, char *value, void *scratch);
int dev_oui(int op, char *value, void *scratch);
int dev_product_class(int op, char *value, void *scratch);
int dev_serial(int op, char *value, void *scratch);
int dev_reboot(void);
int dev_factory_reset(void);
}

#endif
