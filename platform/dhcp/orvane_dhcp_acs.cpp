/*
 * orvane-dhcp-acs: what the DHCP client hooks run with the vendor-specific
 * option of a lease.
 *
 *   orvane-dhcp-acs v4 HEX     the payload of option 43
 *   orvane-dhcp-acs v6 HEX     the payload of option 17
 *   orvane-dhcp-acs clear      the lease ended (or named no ACS)
 *
 * Writes the lease file the device library reads (dhcp_acs.h). When the
 * lease's ACS URL differs from the one before and the device has no ACS URL
 * of its own (store record 0x300005), the agent is told at once through its
 * command queue ("1": a new bootstrap), so it need not wait out a retry.
 * Exit status: 0 done (also when the option names no ACS, or no agent
 * runs), 1 the lease file cannot be written, 2 usage.
 */
#include "dhcp_acs.h"

#include <tavel.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

static bool store_has_acs_url()
{
    char url[256] = {};
    int h = open_tavel(0, 0);
    if (h < 0)
        return false;
    int n = read_tavel(h, 0x300005u, url, sizeof(url) - 1, 0);
    close_tavel(h);
    return n > 0 && url[0];
}

int main(int argc, char **argv)
{
    dhcp_acs_info info = {};
    if (argc == 3 && (!strcmp(argv[1], "v4") || !strcmp(argv[1], "v6"))) {
        static uint8_t bytes[1024];
        int n = dhcp_hex_decode(argv[2], bytes, sizeof(bytes));
        if (n < 0) {
            fprintf(stderr, "orvane-dhcp-acs: %s is no option payload in hex\n", argv[2]);
            info = {};
        } else if ((argv[1][1] == '4' ? dhcp_acs_parse_v4 : dhcp_acs_parse_v6)(
                       bytes, static_cast<size_t>(n), &info) != 0) {
            fprintf(stderr, "orvane-dhcp-acs: the option names no ACS\n");
        }
    } else if (!(argc == 2 && !strcmp(argv[1], "clear"))) {
        fprintf(stderr, "usage: orvane-dhcp-acs v4 HEX | v6 HEX | clear\n");
        return 2;
    }
    const char *path = dhcp_acs_file();
    dhcp_acs_info before = {};
    dhcp_acs_read(path, &before);
    if (dhcp_acs_write(path, &info) != 0) {
        perror(path);
        return 1;
    }
    if (info.url[0] && strcmp(info.url, before.url) != 0 && !store_has_acs_url()) {
        if (cli_notify("1") != 0)
            fprintf(stderr, "orvane-dhcp-acs: no agent told (%s)\n", strerror(errno));
    }
    return 0;
}
