/*
 * Helpers shared by the host device library's units: store access (each
 * call opens and closes the store, as the agent may call from any thread),
 * value checks, and the host network facts (interface addresses, default
 * route) that stand in for the gateway's own.
 */
#ifndef ORVANE_DEV_UTIL_H
#define ORVANE_DEV_UTIL_H

#include <cstddef>
#include <string>

/* Width of the text buffer the agent hands to a parameter read. */
#define DEV_VALUE_LEN 256

namespace devutil
{

/* Bytes read (0 for an empty record), or -1 when the record is absent. */
int store_read(unsigned id, void *buf, int size);
int store_write(unsigned id, const void *buf, int size);
int store_delete_matching(unsigned mask, unsigned pattern);
/* Text record into out (width bytes), or def when absent or empty. */
void store_text(unsigned id, char *out, size_t width, const char *def);
int store_set_text(unsigned id, const char *text);
int store_int(unsigned id, int def);
int store_set_int(unsigned id, int value);

/* Copies text into the agent's zeroed value buffer (at most 255 characters). */
int text_out(void *value, const char *text);

bool valid_text(const char *text, size_t max_len);      /* one line, at most max_len */
bool valid_ipv4(const char *text);                      /* dotted quad */
bool valid_mask(const char *text);                      /* contiguous IPv4 netmask */
bool valid_ifname(const char *text);                    /* a Linux interface name */
bool valid_url(const char *text);                       /* http:// or https:// */
bool one_of(const char *text, const char *const *list); /* list ends with nullptr */

/* Host facts; each returns 0 when the interface has the fact. */
int host_if_ipv4(const char *ifname, char *out, size_t width);
int host_if_mask(const char *ifname, char *out, size_t width);
int host_if_mac(const char *ifname, char *out, size_t width);
int host_if_gateway(const char *ifname, char *out, size_t width);
bool host_if_running(const char *ifname);
/* A counter of the interface as the kernel keeps it (rx_bytes, rx_packets,
 * rx_errors, rx_dropped, multicast, tx_bytes, tx_packets, tx_errors,
 * tx_dropped: the names of sysfs, read from /proc/net/dev, which is this
 * process's network namespace); 0, or -1 when it is not there. */
int host_if_counter(const char *ifname, const char *counter, unsigned long long *out);
/* The interface's state from its flags: "down" (not up), "lowerlayerdown"
 * (up without carrier), "up"; 0, or -1 when there is no such interface. */
int host_if_operstate(const char *ifname, char *out, size_t width);
/* The interface of the default route, else the first non-loopback one,
 * else "lo". */
void host_wan_ifname(char *out, size_t width);
/* The local IPv4 address of the route towards the host of url (no packet
 * is sent); 0, or -1 when the host cannot be resolved or reached. */
int host_source_ipv4(const char *url, char *out, size_t width);
/* The n-th (1-based) non-loopback interface, or "" when there is none. */
void host_nth_ifname(int n, char *out, size_t width);

/* The host interface of a diagnostic's Interface parameter (an IP
 * connection or IP interface path of the model in use, or empty for the
 * routing's choice, giving ""); 0, or -1 when the path names none. */
int diag_interface_ifname(const char *path, char *out, size_t width);

/* The agent's tr181 switch (store record 0x30000a). */
bool tr181_model();

/* The address watcher (dev_watch.cpp): started once by init_tavel; every
 * store write of this library is the agent's own change, not the device's. */
void start_address_watch();
void note_store_write();

/* The boot loader's part of a dual-bank device at each start of the agent
 * (init_tavel): a firmware on trial that has had its starts, or one the
 * start-up image check refuses, gives way to the previous slot. */
void boot_firmware();
/* The version line of the image that runs (the slot the boot record
 * names); false for the factory image (never flashed). */
bool running_firmware_version(std::string *version);

} // namespace devutil

#endif
