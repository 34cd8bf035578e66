/*
 * Host device library: the scalar parameters of the data model (top-level
 * summary, DeviceInfo, ManagementServer) for both object models, the
 * ParameterKey store and the WAN address path that every Inform carries.
 *
 * Values that mean something on the host (uptime, the kernel release as the
 * software version, the WAN address behind the connection request URL) come
 * from the host; all others from the configuration store. ManagementServer
 * settings live in the very records the agent turns into agent.conf.
 * Passwords read back empty, as TR-069 asks: a secret never leaves here.
 */
#include "dev_util.h"
#include "dhcp_acs.h"
#include "libdev.h"

#include <climits>
#include <cstdio>
#include <dlfcn.h>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sys/utsname.h>

using namespace devutil;

namespace
{

const int OP_READ = 0;
const int OP_WRITE = 1;

/* Read-only text from a store record with a default. */
int ro_text(int op, void *value, unsigned id, const char *def)
{
    if (op != OP_READ)
        return -1;
    char buf[DEV_VALUE_LEN];
    store_text(id, buf, sizeof(buf), def);
    return text_out(value, buf);
}

/* Read-write text record; writes pass check (at most max_len, one line). */
int rw_text(int op, void *value, unsigned id, const char *def, size_t max_len, int applied)
{
    if (op == OP_READ)
        return ro_text(op, value, id, def);
    if (op != OP_WRITE || !value)
        return -1;
    const char *text = static_cast<const char *>(value);
    if (!valid_text(text, max_len))
        return -2;
    return store_set_text(id, text) == 0 ? applied : -1;
}

/* A secret: stored on write, read back as an empty text. The agent's own
 * secrets (ACS and connection request passwords) are taken up by the
 * running agent from the store at once: 0. */
int secret_text(int op, void *value, unsigned id)
{
    if (op == OP_READ)
        return text_out(value, "");
    if (op != OP_WRITE || !value)
        return -1;
    const char *text = static_cast<const char *>(value);
    if (!valid_text(text, 255))
        return -2;
    return store_set_text(id, text) == 0 ? 0 : -1;
}

int int_out(void *value, int v)
{
    if (!value)
        return -1;
    *static_cast<int *>(value) = v;
    return 0;
}

/* Counts the instances a table list record names (absent: one). */
int list_count(unsigned id)
{
    int nums[DEV_MAX_INSTANCE] = {};
    int n = store_read(id, nums, sizeof(nums));
    if (n < 0)
        return 1;
    int count = 0;
    for (int i = 0; i < n / 4; i++)
        count += nums[i] != 0;
    return count;
}

/* The first instance number a table list record names, 0 when none. */
int list_first(unsigned id)
{
    int nums[DEV_MAX_INSTANCE] = {};
    int n = store_read(id, nums, sizeof(nums));
    if (n < 0)
        return 1;
    for (int i = 0; i < n / 4; i++)
        if (nums[i] != 0)
            return nums[i];
    return 0;
}

/* Seconds since boot: the clock /proc/uptime reads (suspended time
 * included), without opening and parsing a file for every value of a
 * whole-tree read; C libraries and kernels without CLOCK_BOOTTIME give the
 * monotonic clock, the same on a gateway that never suspends. */
int host_uptime()
{
    struct timespec ts;
#ifdef CLOCK_BOOTTIME
    if (clock_gettime(CLOCK_BOOTTIME, &ts) != 0 && clock_gettime(CLOCK_MONOTONIC, &ts) != 0)
        return -1;
#else
    if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0)
        return -1;
#endif
    return ts.tv_sec > INT_MAX ? INT_MAX : static_cast<int>(ts.tv_sec);
}

/* The interface that carries the first WAN connection of the active model. */
void wan_ifname(char *out, size_t width)
{
    unsigned id;
    if (tr181_model()) {
        int i = list_first(DEV_TABLE_ID(DEV_GROUP_IPIF_LIST, 0, 0, 0, 0));
        id = DEV_TABLE_ID(DEV_GROUP_IPIF, i, 0, 0, 2);
    } else {
        int i = list_first(DEV_TABLE_ID(DEV_GROUP_WAN_LIST, 0, 0, 0, 0));
        int j = list_first(DEV_TABLE_ID(DEV_GROUP_WCD_LIST, i, 0, 0, 0));
        int k = list_first(DEV_TABLE_ID(DEV_GROUP_WIPC_LIST, i, j, 0, 0));
        id = DEV_TABLE_ID(DEV_GROUP_WIPC, i, j, k, 8);
    }
    char def[32];
    host_wan_ifname(def, sizeof(def));
    store_text(id, out, width, def);
}

/* The device's text for TR-069's unknown time (0001-01-01T00:00:00Z). */
#define PERIODIC_TIME_UNKNOWN "0000-00-00T00:00:00"

/* 2001-01-01T00:00:00Z, the reference the agent uses when none is set. */
const long long PERIODIC_TIME_DEFAULT = 978307200;

/* A dateTime in UTC (its fields in *tm; a fraction of a second of at
 * most three digits and a "Z" may follow, their text in *suffix) as seconds
 * since 1970: -1 for a time before 1970, -2 for no dateTime or one beyond
 * what the agent's 32-bit settings hold. */
long long datetime_seconds(const char *text, struct tm *tm, const char **suffix)
{
    const char *end = text ? strptime(text, "%Y-%m-%dT%H:%M:%S", tm) : nullptr;
    if (!end)
        return -2;
    *suffix = end;
    if (*end == '.') {
        size_t digits = strspn(end + 1, "0123456789");
        if (digits < 1 || digits > 3)
            return -2;
        end += 1 + digits;
    }
    if (*end != '\0' && strcmp(end, "Z") != 0)
        return -2;
    /* Days counted here, not by timegm: a 32-bit time_t (the target's)
     * cannot tell 2100 from an error. */
    long long y = tm->tm_year + 1900LL - (tm->tm_mon < 2);
    long long era = (y >= 0 ? y : y - 399) / 400, yoe = y - era * 400;
    long long doy = (153 * (tm->tm_mon + (tm->tm_mon > 1 ? -2 : 10)) + 2) / 5 + tm->tm_mday - 1;
    long long days = era * 146097 + yoe * 365 + yoe / 4 - yoe / 100 + doy - 719468;
    long long t = ((days * 24 + tm->tm_hour) * 60 + tm->tm_min) * 60 + tm->tm_sec;
    if (t > 2147483647LL)
        return -2;
    return t < 0 ? -1 : t;
}

/* Hands a new periodic setting to the running agent through its command
 * queue, so that it holds at once: 0. Without a queue the setting waits in
 * the store for the next start: 1. */
int tell_agent(char command, long long value)
{
    char text[32];
    snprintf(text, sizeof(text), "%c %lld", command, value);
    return cli_notify(text) == 0 ? 0 : 1;
}

} // namespace

/* ---- top level ---- */

extern "C" int dev_lan_device_count(int op, void *value, int *)
{
    return op == OP_READ ? int_out(value, list_count(DEV_TABLE_ID(DEV_GROUP_LAN_LIST, 0, 0, 0, 0)))
                         : -1;
}

extern "C" int dev_wan_device_count(int op, void *value, int *)
{
    return op == OP_READ ? int_out(value, list_count(DEV_TABLE_ID(DEV_GROUP_WAN_LIST, 0, 0, 0, 0)))
                         : -1;
}

/* ---- DeviceInfo ---- */

extern "C" int dev_info_manufacturer(int op, void *value, int *)
{
    return op == OP_READ ? dev_manufacturer(0, value, nullptr) : -1;
}

extern "C" int dev_info_oui(int op, void *value, int *)
{
    return op == OP_READ ? dev_oui(0, value, nullptr) : -1;
}

extern "C" int dev_info_product_class(int op, void *value, int *)
{
    return op == OP_READ ? dev_product_class(0, value, nullptr) : -1;
}

extern "C" int dev_info_serial(int op, void *value, int *)
{
    return op == OP_READ ? dev_serial(0, value, nullptr) : -1;
}

extern "C" int dev_info_model_name(int op, void *value, int *)
{
    return ro_text(op, value, DEV_REC_MODEL_NAME, "QD4410");
}

extern "C" int dev_info_description(int op, void *value, int *)
{
    return ro_text(op, value, DEV_REC_DESCRIPTION, "Orvane DSL/VoIP home gateway");
}

extern "C" int dev_info_hardware_version(int op, void *value, int *)
{
    return ro_text(op, value, DEV_REC_HW_VERSION, "QD4410-HW1.0");
}

extern "C" int dev_info_software_version(int op, void *value, int *)
{
    struct utsname u;
    char def[DEV_VALUE_LEN] = "unknown";
    if (uname(&u) == 0)
        snprintf(def, sizeof(def), "%s-%s", u.sysname, u.release);
    /* The image that runs, whatever a configuration file or a slot written
     * for the next start says. */
    std::string running;
    if (op == OP_READ && devutil::running_firmware_version(&running))
        return text_out(value, running.c_str());
    return ro_text(op, value, DEV_REC_SW_VERSION, def);
}

extern "C" int dev_info_spec_version(int op, void *value, int *)
{
    return op == OP_READ ? text_out(value, "1.0") : -1;
}

extern "C" int dev_info_provisioning_code(int op, void *value, int *)
{
    return rw_text(op, value, DEV_REC_PROVISIONING_CODE, "", 64, 0);
}

extern "C" int dev_info_uptime(int op, void *value, int *)
{
    if (op != OP_READ)
        return -1;
    int up = host_uptime();
    return up < 0 ? -1 : int_out(value, up);
}

/* ---- ManagementServer ---- */

extern "C" int dev_ms_url(int op, void *value, int *)
{
    if (op == OP_READ) {
        /* Without a URL of its own the device uses its DHCP lease's. */
        char url[DEV_VALUE_LEN];
        store_text(DEV_REC_ACS_URL, url, sizeof(url), "");
        dhcp_acs_info lease;
        if (!url[0] && dhcp_acs_read(dhcp_acs_file(), &lease) == 0)
            return text_out(value, lease.url);
        return text_out(value, url);
    }
    if (op != OP_WRITE || !value)
        return -1;
    const char *url = static_cast<const char *>(value);
    if (!valid_url(url))
        return -2;
    if (store_set_text(DEV_REC_ACS_URL, url) != 0)
        return -1;
    /* A new ACS is to be told of the device as at its first installation:
     * the running agent sends it "0 BOOTSTRAP" now, and the missing mark
     * makes the next start do so too should the device go down first. */
    store_delete_matching(0xffffffffu, DEV_REC_INSTALLED);
    return DEV_BOOTSTRAP;
}

extern "C" int dev_ms_username(int op, void *value, int *)
{
    return rw_text(op, value, DEV_REC_ACS_USERNAME, "", 255, 0);
}

extern "C" int dev_ms_password(int op, void *value, int *)
{
    return secret_text(op, value, DEV_REC_ACS_PASSWORD);
}

extern "C" int dev_ms_periodic_enable(int op, void *value, int *)
{
    if (!value)
        return -1;
    if (op == OP_READ) {
        unsigned short v = 0;
        store_read(DEV_REC_PERIODIC_ENABLE, &v, 2);
        return int_out(value, v ? 1 : 0);
    }
    if (op != OP_WRITE)
        return -1;
    int v = *static_cast<int *>(value);
    if (v != 0 && v != 1)
        return -2;
    unsigned short s = static_cast<unsigned short>(v);
    if (store_write(DEV_REC_PERIODIC_ENABLE, &s, 2) != 0)
        return -1;
    return tell_agent('8', v);
}

extern "C" int dev_ms_periodic_interval(int op, void *value, int *)
{
    if (!value)
        return -1;
    if (op == OP_READ)
        return int_out(value, store_int(DEV_REC_PERIODIC_INTERVAL, 0));
    if (op != OP_WRITE)
        return -1;
    int v = *static_cast<int *>(value);
    if (v < 1) /* also an unsignedInt beyond the int range */
        return -2;
    if (store_set_int(DEV_REC_PERIODIC_INTERVAL, v) != 0)
        return -1;
    return tell_agent('5', v);
}

/* The session retry settings: read by the agent at every retry, so a new
 * value holds from the next failed session on. */
static int retry_setting(int op, void *value, unsigned record, int fallback, int low, int high)
{
    if (!value)
        return -1;
    if (op == OP_READ)
        return int_out(value, store_int(record, fallback));
    if (op != OP_WRITE)
        return -1;
    int v = *static_cast<int *>(value);
    if (v < low || v > high) /* also an unsignedInt beyond the int range */
        return -2;
    return store_set_int(record, v) == 0 ? 0 : -1;
}

extern "C" int dev_ms_retry_min_wait(int op, void *value, int *)
{
    return retry_setting(op, value, DEV_REC_RETRY_MIN_WAIT, RETRY_MIN_WAIT_DEFAULT, 1,
                         RETRY_MIN_WAIT_MAX);
}

extern "C" int dev_ms_retry_multiplier(int op, void *value, int *)
{
    return retry_setting(op, value, DEV_REC_RETRY_MULTIPLIER, RETRY_MULTIPLIER_DEFAULT,
                         RETRY_MULTIPLIER_MIN, RETRY_MULTIPLIER_MAX);
}

extern "C" int dev_ms_periodic_time(int op, void *value, int *)
{
    if (op == OP_READ) {
        char text[DEV_VALUE_LEN];
        store_text(DEV_REC_PERIODIC_TIME, text, sizeof(text), "");
        if (!text[0])
            store_text(DEV_REC_PERIODIC_TIME_OLD, text, sizeof(text), "0001-01-01T00:00:00");
        return text_out(value, text);
    }
    if (op != OP_WRITE || !value)
        return -1;
    const char *text = static_cast<const char *>(value);
    char canonical[64] = PERIODIC_TIME_UNKNOWN;
    long long secs = -1;
    /* The agent hands TR-069's unknown time over in the device's form. */
    if (strcmp(text, PERIODIC_TIME_UNKNOWN) != 0) {
        struct tm tm = {};
        const char *suffix = "";
        secs = datetime_seconds(text, &tm, &suffix);
        if (secs < -1)
            return -2;
        snprintf(canonical, sizeof(canonical), "%04d-%02d-%02dT%02d:%02d:%02d%s", tm.tm_year + 1900,
                 tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, suffix);
    }
    /* Stored in the one form the agent reads at its next start (the
     * fraction and "Z" kept, so that it reads back as set), so the
     * schedule keeps this phase across a restart. */
    if (store_set_text(DEV_REC_PERIODIC_TIME, canonical) != 0)
        return -1;
    /* An unknown time (before 1970, such as 0001-01-01T00:00:00Z) leaves the
     * phase to the agent: its own default reference. */
    return tell_agent('9', secs < 0 ? PERIODIC_TIME_DEFAULT : secs);
}

extern "C" int dev_paramkey(int op, void *value, int *)
{
    return rw_text(op, value, DEV_REC_PARAMETER_KEY, "", 32, 0);
}

extern "C" int dev_ms_connreq_url(int op, void *value, int *)
{
    if (op != OP_READ)
        return -1;
    /* The address the ACS can reach us at is the one the agent's
     * connection to it comes from (IPv4 or IPv6); before the agent has
     * one, the one our packets to the ACS would leave from; without a
     * reachable ACS, the WAN interface's. */
    char acs[DEV_VALUE_LEN], addr[64];
    auto agent_addr =
        reinterpret_cast<int (*)(char *, size_t)>(dlsym(RTLD_DEFAULT, "cwmp_local_address"));
    if (!agent_addr || agent_addr(addr, sizeof(addr)) != 0) {
        store_text(DEV_REC_ACS_URL, acs, sizeof(acs), "");
        if (host_source_ipv4(acs, addr, sizeof(addr)) != 0) {
            char ifname[32];
            wan_ifname(ifname, sizeof(ifname));
            if (host_if_ipv4(ifname, addr, sizeof(addr)) != 0)
                snprintf(addr, sizeof(addr), "0.0.0.0");
        }
    }
    /* An IPv6 address stands in brackets in a URL (RFC 3986). */
    bool v6 = strchr(addr, ':') != nullptr;
    char url[DEV_VALUE_LEN];
    snprintf(url, sizeof(url), "http://%s%s%s:%d/0", v6 ? "[" : "", addr, v6 ? "]" : "",
             store_int(DEV_REC_CR_PORT, 0));
    return text_out(value, url);
}

extern "C" int dev_ms_connreq_username(int op, void *value, int *)
{
    return rw_text(op, value, DEV_REC_CR_USERNAME, "", 255, 0);
}

extern "C" int dev_ms_connreq_password(int op, void *value, int *)
{
    return secret_text(op, value, DEV_REC_CR_PASSWORD);
}

extern "C" int dev_ms_upgrades_managed(int op, void *value, int *)
{
    if (!value)
        return -1;
    if (op == OP_READ)
        return int_out(value, store_int(DEV_REC_UPGRADES_MANAGED, 0));
    int v = *static_cast<int *>(value);
    if (op != OP_WRITE)
        return -1;
    if (v != 0 && v != 1)
        return -2;
    return store_set_int(DEV_REC_UPGRADES_MANAGED, v) == 0 ? 0 : -1;
}

/* EnableCWMP: the agent reads the record before every session and every
 * connection request, so false holds from the end of this session on. */
extern "C" int dev_ms_enable_cwmp(int op, void *value, int *)
{
    if (!value)
        return -1;
    if (op == OP_READ) {
        int v = 1;
        if (store_read(DEV_REC_ENABLE_CWMP, &v, 4) != 4)
            v = 1;
        return int_out(value, v ? 1 : 0);
    }
    int v = *static_cast<int *>(value);
    if (op != OP_WRITE)
        return -1;
    if (v != 0 && v != 1)
        return -2;
    return store_set_int(DEV_REC_ENABLE_CWMP, v) == 0 ? 0 : -1;
}

/* DefaultActiveNotificationThrottle: read by the agent before a session
 * that would carry only an active notification. */
extern "C" int dev_ms_notify_throttle(int op, void *value, int *)
{
    if (!value)
        return -1;
    if (op == OP_READ)
        return int_out(value, store_int(DEV_REC_NOTIFY_THROTTLE, 0));
    int v = *static_cast<int *>(value);
    if (op != OP_WRITE)
        return -1;
    if (v < 0) /* an unsignedInt beyond the int range */
        return -2;
    return store_set_int(DEV_REC_NOTIFY_THROTTLE, v) == 0 ? 0 : -1;
}

/* What the agent does not do, said as it is: no alias-based addressing,
 * no instance wildcards. */
extern "C" int dev_const_false(int op, void *value, int *)
{
    return op == OP_READ ? int_out(value, 0) : -1;
}

/* AutoCreateInstances acts only with alias-based addressing, which the
 * agent does not have: false is the one value it can hold. */
extern "C" int dev_ms_auto_create(int op, void *value, int *)
{
    if (!value)
        return -1;
    if (op == OP_READ)
        return int_out(value, 0);
    if (op != OP_WRITE)
        return -1;
    return *static_cast<int *>(value) == 0 ? 0 : -2;
}

/* InstanceMode: the agent addresses instances by number only; the alias
 * mode (or any other) is refused rather than taken and ignored. */
extern "C" int dev_ms_instance_mode(int op, void *value, int *)
{
    static const char MODE[] = "InstanceNumber";
    if (!value)
        return -1;
    if (op == OP_READ)
        return text_out(value, MODE);
    if (op != OP_WRITE)
        return -1;
    return strcmp(static_cast<const char *>(value), MODE) == 0 ? 0 : -2;
}

/* ---- the WAN address parameter of the Inform ---- */

extern "C" int dev_wan_param_path(char *buf)
{
    if (!buf)
        return -1;
    const int width = 100;
    int n;
    if (tr181_model()) {
        int i = list_first(DEV_TABLE_ID(DEV_GROUP_IPIF_LIST, 0, 0, 0, 0));
        int j = list_first(DEV_TABLE_ID(DEV_GROUP_IPV4_LIST, i, 0, 0, 0));
        if (!i || !j)
            return -1;
        n = snprintf(buf, width, "Device.IP.Interface.%d.IPv4Address.%d.IPAddress", i, j);
    } else {
        int i = list_first(DEV_TABLE_ID(DEV_GROUP_WAN_LIST, 0, 0, 0, 0));
        int j = i ? list_first(DEV_TABLE_ID(DEV_GROUP_WCD_LIST, i, 0, 0, 0)) : 0;
        int k = j ? list_first(DEV_TABLE_ID(DEV_GROUP_WIPC_LIST, i, j, 0, 0)) : 0;
        if (!k)
            return -1;
        n = snprintf(buf, width,
                     "InternetGatewayDevice.WANDevice.%d.WANConnectionDevice.%d."
                     "WANIPConnection.%d.ExternalIPAddress",
                     i, j, k);
    }
    return n > 0 && n < width ? 0 : -1;
}
