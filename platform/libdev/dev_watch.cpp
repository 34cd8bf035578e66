/*
 * Host device library: the address watcher.
 *
 * On a gateway the DHCP and PPP clients tell the agent when a WAN address
 * changes. On a host nobody does, so a thread of this library polls the
 * addresses the data model shows (every WANIPConnection's ExternalIPAddress,
 * or every TR-181 IPv4Address.IPAddress) and reports each change to the
 * agent as command 2 with the parameter's full name, on the agent's command
 * queue (dev_iface.h). The agent then applies the parameter's
 * notification attribute.
 *
 * A change the agent made itself (any store write of this library, such as
 * a SetParameterValues of AddressingType) is not the device's own: the
 * next poll takes the values as they are without reporting them. A new
 * instance starts with its current value; a report the queue refused is
 * tried again at the next poll.
 *
 * ORVANE_ADDR_WATCH sets the seconds between polls (default 10); 0 turns
 * the watcher off. The thread is started once per process by init_tavel;
 * its state belongs to it alone, apart from the atomic write counter.
 */
#include "dev_util.h"
#include "libdev.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <pthread.h>
#include <string>
#include <unistd.h>

namespace
{

const int DEFAULT_POLL_SECONDS = 10;

std::atomic<unsigned> store_writes{0};

int poll_seconds()
{
    const char *env = getenv("ORVANE_ADDR_WATCH");
    if (!env || !*env)
        return DEFAULT_POLL_SECONDS;
    int s = atoi(env);
    return s < 0 ? 0 : s;
}

typedef std::map<std::string, std::string> address_map;

/* Instance numbers of the table at locate (0 entries are unused). */
int instances(int (*list)(int *, int *, int), int *locate, int nums[DEV_MAX_INSTANCE])
{
    for (int i = 0; i < DEV_MAX_INSTANCE; i++)
        nums[i] = 0;
    return list(nums, locate, DEV_MAX_INSTANCE);
}

void put(address_map &out, int (*read)(int, void *, int *), int *locate, const char *fmt, int a,
         int b, int c)
{
    char value[DEV_VALUE_LEN] = {};
    if (read(0, value, locate) != 0)
        return;
    char name[DEV_VALUE_LEN];
    snprintf(name, sizeof(name), fmt, a, b, c);
    out[name] = value;
}

/* The addresses the data model shows now, by full parameter name. */
address_map current_addresses()
{
    address_map out;
    int top[4] = {0, 0, 0, 0};
    int l1[DEV_MAX_INSTANCE], l2[DEV_MAX_INSTANCE], l3[DEV_MAX_INSTANCE];
    if (devutil::tr181_model()) {
        if (instances(dev_ipif_instances, top, l1) != 0)
            return out;
        for (int i : l1) {
            int at[4] = {i, 0, 0, 0};
            if (!i || instances(dev_ipv4_instances, at, l2) != 0)
                continue;
            for (int j : l2) {
                int loc[4] = {i, j, 0, 0};
                if (j)
                    put(out, dev_ipv4_address, loc,
                        "Device.IP.Interface.%d.IPv4Address.%d.IPAddress", i, j, 0);
            }
        }
        return out;
    }
    if (instances(dev_wan_instances, top, l1) != 0)
        return out;
    for (int i : l1) {
        int at1[4] = {i, 0, 0, 0};
        if (!i || instances(dev_wcd_instances, at1, l2) != 0)
            continue;
        for (int j : l2) {
            int at2[4] = {i, j, 0, 0};
            if (!j || instances(dev_wipc_instances, at2, l3) != 0)
                continue;
            for (int k : l3) {
                int loc[4] = {i, j, k, 0};
                if (k)
                    put(out, dev_wipc_external_ip, loc,
                        "InternetGatewayDevice.WANDevice.%d.WANConnectionDevice.%d."
                        "WANIPConnection.%d.ExternalIPAddress",
                        i, j, k);
            }
        }
    }
    return out;
}

/* Reports every address that differs from known; known follows what was
 * reported (or taken as it is). */
void report_changes(address_map &known, const address_map &now, bool report)
{
    address_map next;
    for (auto &[name, value] : now) {
        auto old = known.find(name);
        if (!report || old == known.end() || old->second == value) {
            next[name] = value;
            continue;
        }
        std::string text = "2 " + name;
        if (cli_notify(text.c_str()) == 0)
            next[name] = value;
        else
            next[name] = old->second; /* no queue yet: again next time */
    }
    known.swap(next);
}

void *watch_addresses(void *arg)
{
    int seconds = *static_cast<int *>(arg);
    delete static_cast<int *>(arg);
    address_map known;
    unsigned seen_writes = store_writes.load();
    report_changes(known, current_addresses(), false);
    for (;;) {
        sleep(static_cast<unsigned>(seconds));
        /* A write during the reading may already show in what was read. */
        unsigned before = store_writes.load();
        address_map now = current_addresses();
        unsigned after = store_writes.load();
        report_changes(known, now, before == seen_writes && after == before);
        seen_writes = after;
    }
    return nullptr;
}

} // namespace

namespace devutil
{

void note_store_write()
{
    store_writes.fetch_add(1);
}

void start_address_watch()
{
    static std::once_flag once;
    std::call_once(once, [] {
        int seconds = poll_seconds();
        if (seconds == 0)
            return;
        pthread_attr_t attr;
        if (pthread_attr_init(&attr) != 0)
            return;
        pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
        pthread_t t;
        int *arg = new int(seconds);
        if (pthread_create(&t, &attr, watch_addresses, arg) != 0)
            delete arg;
        pthread_attr_destroy(&attr);
    });
}

} // namespace devutil
