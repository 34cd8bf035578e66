/*
 * acs_url: which ACS a session goes to. The URL of agent.conf (the store's,
 * set by the ACS or the device) wins; while it is empty, the URL of the
 * device's DHCP lease (TR-069 option 43 or 17) as the device library hands
 * it. A lease URL that differs from the one taken before is a new ACS: it
 * gets "0 BOOTSTRAP".
 */
#ifndef ORVANE_ACS_URL_H
#define ORVANE_ACS_URL_H

#include "runtime/agent_conf.h"

/* Fills an empty conf->url from the DHCP lease; 0 when conf->url then
 * names an ACS, -1 when there is none. */
int acs_url_with_dhcp(agent_conf *conf);

#endif
