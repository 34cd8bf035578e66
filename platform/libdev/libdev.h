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
 * Flash and commands (dev_flash.cpp): images land in $ORVANE_FLASH_DIR
 * (default $TAVEL_DIR/flash); system commands are recorded in
 * $ORVANE_SYSCMD_LOG and run only with ORVANE_SYSCMD_EXEC=1, so a host's
 * own firewall is never touched by default.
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

/*
 * Data model records: 0x00600000 to 0x006FFFFF. Scalars sit at 0x6000xx;
 * table records are DEV_TABLE_ID(group, i, j, k, field) with the instance
 * numbers of the path (1 to 15 each, 0 where the level does not apply).
 * Field 0 of a list group holds the table's instance numbers (ints; an
 * absent record means the factory default of one instance 1, an empty one
 * means no instance); field 1 the last number handed out.
 */
#define DEV_REC_MODEL_NAME 0x600001u
#define DEV_REC_DESCRIPTION 0x600002u
#define DEV_REC_HW_VERSION 0x600003u
#define DEV_REC_SW_VERSION 0x600004u /* set by a flashed image; else the host's */
#define DEV_REC_PROVISIONING_CODE 0x600005u
#define DEV_REC_PARAMETER_KEY 0x600006u
#define DEV_REC_PERIODIC_TIME_OLD 0x600007u /* read back when the agent's record is absent */
#define DEV_REC_UPGRADES_MANAGED 0x600008u
#define DEV_REC_FLASH_SIZE 0x600009u
#define DEV_REC_DHCP_ACS_URL 0x60000Au /* the DHCP lease's ACS URL last handed to the agent */

#define DEV_TABLE_ID(group, i, j, k, field)                                                        \
    (0x00600000u | ((unsigned)(group) << 16) | ((unsigned)(i) << 12) | ((unsigned)(j) << 8) |      \
     ((unsigned)(k) << 4) | (unsigned)(field))
#define DEV_MAX_INSTANCE 15
#define DEV_GROUP_WAN_LIST 0x1    /* WANDevice */
#define DEV_GROUP_WCD_LIST 0x2    /* WANDevice.i.WANConnectionDevice */
#define DEV_GROUP_WIPC_LIST 0x3   /* ...WANConnectionDevice.j.WANIPConnection */
#define DEV_GROUP_WIPC 0x4        /* fields of WANIPConnection i.j.k */
#define DEV_GROUP_LAN_LIST 0x5    /* LANDevice */
#define DEV_GROUP_LANHOST 0x6     /* LANDevice.i.LANHostConfigManagement */
#define DEV_GROUP_LANETH_LIST 0x7 /* LANDevice.i.LANEthernetInterfaceConfig */
#define DEV_GROUP_LANETH 0x8      /* fields of LANEthernetInterfaceConfig i.j */
#define DEV_GROUP_IPIF_LIST 0x9   /* Device.IP.Interface */
#define DEV_GROUP_IPIF 0xA        /* fields of IP.Interface i */
#define DEV_GROUP_IPV4_LIST 0xB   /* Device.IP.Interface.i.IPv4Address */
#define DEV_GROUP_IPV4 0xC        /* fields of IPv4Address i.j */
#define DEV_GROUP_ETHIF 0xD       /* fields of Device.Ethernet.Interface i (1: Linux name) */

/* Agent settings the ManagementServer parameters share with agent.conf,
 * which the agent rebuilds from them at every start. */
#define DEV_REC_ACS_URL 0x300005u
#define DEV_REC_ACS_USERNAME 0x300006u
#define DEV_REC_ACS_PASSWORD 0x300007u
#define DEV_REC_CR_PORT 0x300011u
#define DEV_REC_CR_USERNAME 0x300012u
#define DEV_REC_CR_PASSWORD 0x300013u
#define DEV_REC_PERIODIC_ENABLE 0x300020u /* 2 bytes */
#define DEV_REC_PERIODIC_INTERVAL 0x300021u
#define DEV_REC_PERIODIC_TIME 0x300022u /* "YYYY-MM-DDTHH:MM:SS[.fff][Z]", UTC */
#define DEV_REC_TR181 0x30000au
/* The agent's transfer state (a download in progress, an outcome not yet
 * reported): not part of a configuration file. */
#define DEV_REC_TRANSFER_FIRST 0x300100u
#define DEV_REC_TRANSFER_LAST 0x3001ffu

/* Image kinds for dev_parse_image and the magic each image begins with. */
#define DEV_IMAGE_MAGIC_FIRMWARE "QDFW"
#define DEV_IMAGE_MAGIC_WEB "QDWB"
#define DEV_IMAGE_MAGIC_CONFIG "QDCF"
/* A configuration file: "QDCF" line, "<id in hex> <bytes in hex>" per
 * record, then "END <records> <CRC-32 in hex of all before this line>";
 * line feeds after the end line are padding. A file without a matching
 * end line (cut short, changed) is refused whole. */
#define DEV_CONFIG_END_MARK "END"
#define DEV_DEFAULT_FLASH_SIZE (16 * 1024 * 1024)

#define DEV_DEFAULT_MANUFACTURER "Orvane Networks"
#define DEV_DEFAULT_OUI "00D0F1"
#define DEV_DEFAULT_PRODUCT_CLASS "QD4410-GW"

/* Every device function follows the agent's calling convention
 * (dev_iface.h, shared with the agent); dev_decls.h, generated from the models, declares each
 * function they name through it, and the fixed ones follow here. */
#include <dev_iface.h>

/*
 * Parameter functions: op 0 reads into an int (types u, i, b) or a zeroed
 * 256-byte text buffer (s, d, B); op 1 writes the int or the text. locate
 * holds the instance numbers of the owning object. Results: 0 done, 1 done
 * and a restart is needed before it takes effect, 2 a diagnostic is to run,
 * -2 invalid value, -1 other failure, 3 done and the next Inform is to
 * carry "0 BOOTSTRAP". ManagementServer settings that the agent reads from
 * agent.conf (URL, Username, Password, ConnectionRequestUsername and
 * ConnectionRequestPassword) are stored in the records agent.conf is built
 * from and answer 0: the agent takes them up from the store after a
 * successful SetParameterValues, without a restart. A new ACS URL answers 3
 * (the new ACS gets its "0 BOOTSTRAP" at once) and also makes the next
 * start a first installation. The periodic inform
 * settings (the time too) are stored for the next start and handed to the
 * running agent through its command queue (dev_iface.h): they answer
 * 0; only without a queue do they wait for the next start (1).
 *
 * Tables: the obj_instance_func fills buf with at most max instance numbers
 * of the table at locate; the obj_dev_func adds (op 0: *number receives
 * the new one; locate is the table's) or deletes (op 1: *number; locate is
 * the instance's own) an instance.
 */

#include <dev_decls.h>

#include <type_traits>

extern "C" {
std::remove_pointer_t<dev_void_fn> init_tavel;
std::remove_pointer_t<dev_dhcp_acs_fn> dev_dhcp_acs; /* DEV_DHCP_ACS_FN */
std::remove_pointer_t<dev_void_fn> dev_first_install;
std::remove_pointer_t<dev_param_fn> dev_manufacturer;
std::remove_pointer_t<dev_param_fn> dev_oui;
std::remove_pointer_t<dev_param_fn> dev_product_class;
std::remove_pointer_t<dev_param_fn> dev_serial;
std::remove_pointer_t<dev_void_fn> dev_reboot;
std::remove_pointer_t<dev_void_fn> dev_factory_reset;
std::remove_pointer_t<dev_wandev_fn> dev_wan_param_path; /* 100-byte buffer */
std::remove_pointer_t<dev_param_fn> dev_paramkey;
std::remove_pointer_t<dev_void_fn> dev_diagnostic;
std::remove_pointer_t<dev_void_fn> dev_flash_size;
std::remove_pointer_t<dev_void_fn> dev_kill_apps;
std::remove_pointer_t<dev_image_kind_fn> dev_parse_image;
std::remove_pointer_t<dev_image_fn> dev_write_config;
std::remove_pointer_t<dev_image_fn> dev_write_web;
std::remove_pointer_t<dev_image_fn> dev_flash_image;
std::remove_pointer_t<dev_file_fn> dev_get_config_file;
std::remove_pointer_t<dev_file_fn> dev_get_log_file;
std::remove_pointer_t<dev_command_fn> dev_sys_cmd;
std::remove_pointer_t<dev_text_fn> dev_image_refusal;
std::remove_pointer_t<dev_text_fn> dev_firmware_policy;
}

#endif
