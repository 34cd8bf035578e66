/*
 * acs_url: the session's ACS URL, from agent.conf or the DHCP lease.
 */
#include "runtime/acs_url.h"

#include "runtime/event_hook.h"
#include "runtime/global_res.h"
#include "runtime/logger.h"

#include <dev_iface.h>

#include <dlfcn.h>

static const char LOG_UNIT[] = "acs_url";

int acs_url_with_dhcp(agent_conf *conf)
{
    if (conf->url[0])
        return 0;
    if (!handle)
        return -1;
    /* Optional: a library without it has no DHCP discovery. */
    auto lease_fn = reinterpret_cast<dev_dhcp_acs_fn>(dlsym(handle, DEV_DHCP_ACS_FN));
    if (!lease_fn) {
        LOG(MOD_COMM, 2, "No ACS URL, and the device library learns none by DHCP\n");
        return -1;
    }
    dhcp_acs_info lease = {};
    if (lease_fn(&lease) != 0 || !lease.url[0]) {
        LOG(MOD_COMM, 2, "No ACS URL, and no DHCP lease names one\n");
        return -1;
    }
    lease.url[sizeof(lease.url) - 1] = '\0';
    COPY_FIELD(conf->url, lease.url);
    if (lease.changed) {
        LOG(MOD_COMM, 3, "ACS URL %s from DHCP, new: bootstrap\n", conf->url);
        if (post_event("0 BOOTSTRAP", "") != 0)
            LOG(MOD_COMM, 1, "Add 0 BOOTSTRAP for the DHCP ACS failed\n");
    } else {
        LOG(MOD_COMM, 4, "ACS URL %s from DHCP\n", conf->url);
    }
    return 0;
}
