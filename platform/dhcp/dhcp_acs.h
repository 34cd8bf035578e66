/*
 * dhcp_acs: the ACS settings a DHCP server hands a TR-069 device, from the
 * option's bytes to the file the device library reads.
 *
 * DHCPv4 option 43 (vendor-specific information, RFC 2132), sent to a
 * client whose option 60 is "dslforum.org", and DHCPv6 option 17 (vendor-
 * specific information, RFC 8415) of enterprise number 3561 carry TR-069's
 * sub-options: 1 the ACS URL, 2 the ProvisioningCode, 3 the
 * CWMPRetryMinimumWaitInterval, 4 the CWMPRetryIntervalMultiplier. Option
 * 43 sub-options are code and length bytes (0 pads, 255 ends); option 17's
 * are two-byte codes and lengths after the enterprise number. The two
 * numbers come as decimal text or as a big-endian integer of 1 to 4 bytes.
 *
 * The lease file (ORVANE_DHCP_ACS_FILE, default
 * /var/lib/orvane/dhcp_acs) holds "url=", "provisioning_code=",
 * "retry_min_wait=" and "retry_multiplier=" lines; it is replaced whole
 * (rename), so a reader sees the old lease or the new one.
 */
#ifndef ORVANE_DHCP_ACS_H
#define ORVANE_DHCP_ACS_H

#include <dev_iface.h>

#include <cstddef>
#include <cstdint>

#define DHCP_ACS_FILE_DEFAULT "/var/lib/orvane/dhcp_acs"
#define DHCP_ENTERPRISE_BBF 3561u

/* The file in use (environment or default). */
const char *dhcp_acs_file();

/* Bytes from the hex a DHCP client hands its script: "011a68..." (busybox
 * udhcpc) or "1:1a:68:..." (ISC dhclient, one or two digits a byte). The
 * byte count, or -1 for text that is no such hex or longer than size. */
int dhcp_hex_decode(const char *hex, uint8_t *out, size_t size);

/* The sub-options of an option 43 (v4) or option 17 (v6) payload into info
 * (changed left 0). 0 when it named an ACS URL, -1 otherwise (malformed,
 * another enterprise, no or an unusable URL), info then cleared. A sub-option whose value is
 * out of range is left out; the rest still count. */
int dhcp_acs_parse_v4(const uint8_t *data, size_t len, dhcp_acs_info *info);
int dhcp_acs_parse_v6(const uint8_t *data, size_t len, dhcp_acs_info *info);

/* The lease file: 0 / -1. Writing an info without a URL removes the file. */
int dhcp_acs_write(const char *path, const dhcp_acs_info *info);
int dhcp_acs_read(const char *path, dhcp_acs_info *info);

#endif
