/*
 * dev_dhcp: the ACS settings of the DHCP lease, handed to the agent.
 *
 * The DHCP client's hook (orvane-dhcp-acs) keeps the lease's TR-069
 * sub-options in the lease file; the agent asks for them before each
 * session while it has no ACS URL of its own. The lease's ProvisioningCode
 * and retry settings become the device's (the records its parameters read
 * and the agent's retries use); its URL is handed over, marked changed when
 * it differs from the one handed over before, which the agent answers with
 * "0 BOOTSTRAP".
 */
#include "dev_util.h"
#include "dhcp_acs.h"
#include "libdev.h"

#include <cstring>

using namespace devutil;

extern "C" int dev_dhcp_acs(dhcp_acs_info *info)
{
    if (!info)
        return -1;
    dhcp_acs_info lease;
    if (dhcp_acs_read(dhcp_acs_file(), &lease) != 0) {
        *info = {};
        return -1;
    }
    char last[sizeof(lease.url)];
    store_text(DEV_REC_DHCP_ACS_URL, last, sizeof(last), "");
    lease.changed = strcmp(last, lease.url) != 0 ? 1 : 0;
    /* A mark that can't be stored hands the URL over as new again next
     * time: a second bootstrap rather than a missed one. */
    if (lease.changed)
        store_set_text(DEV_REC_DHCP_ACS_URL, lease.url);
    if (lease.provisioning_code[0]) {
        char code[sizeof(lease.provisioning_code)];
        store_text(DEV_REC_PROVISIONING_CODE, code, sizeof(code), "");
        if (strcmp(code, lease.provisioning_code) != 0)
            store_set_text(DEV_REC_PROVISIONING_CODE, lease.provisioning_code);
    }
    if (lease.retry_min_wait && store_int(DEV_REC_RETRY_MIN_WAIT, 0) != lease.retry_min_wait)
        store_set_int(DEV_REC_RETRY_MIN_WAIT, lease.retry_min_wait);
    if (lease.retry_multiplier && store_int(DEV_REC_RETRY_MULTIPLIER, 0) != lease.retry_multiplier)
        store_set_int(DEV_REC_RETRY_MULTIPLIER, lease.retry_multiplier);
    *info = lease;
    return 0;
}
