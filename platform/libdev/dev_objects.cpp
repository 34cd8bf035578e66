/*
 * Host device library: the multi-instance tables of the data model (WAN
 * devices, their connection devices and IP connections, LAN devices and
 * their Ethernet interfaces; the TR-181 IP interfaces and their IPv4
 * addresses) and the parameters of their instances.
 *
 * Each table keeps its instance numbers in one store record (see
 * DEV_TABLE_ID in libdev.h). A never-written list stands for the factory
 * default of one instance 1; adding an instance writes an empty list for
 * every table nested in it, so a new instance starts without sub-instances
 * just as the agent's copy of the template does. Deleting an instance
 * removes its records and those of everything nested in it.
 *
 * An instance is bound to a host interface (a store record, by default the
 * interface of the host's default route for the first WAN connection); its
 * MAC address, status and, unless configured as static, its IPv4 address
 * are the host interface's.
 */
#include "dev_util.h"
#include "libdev.h"

#include <cstdio>
#include <cstring>

using namespace devutil;

namespace
{

// For parameter handlers only. The table handlers use the same numbers with another meaning: 0
// adds and 1 deletes, see object_op().
const int OP_READ = 0;
const int OP_WRITE = 1;

/* A table: its list group, how many instance levels lie above it, the
 * tables nested directly in one of its instances (their lists start empty)
 * and every group whose records belong to an instance (deleted with it). */
struct table_desc {
    // depth is also the index at which an instance's own number goes in a level array. A nested or
    // owned entry of 0 means none.
    int list_group;
    int depth;
    int nested;
    // Must name the groups at every level below, not just the next one, because delete_instance()
    // does not descend into nested tables.
    int owned[3];
};

const table_desc T_WAN = {DEV_GROUP_WAN_LIST,
                          0,
                          DEV_GROUP_WCD_LIST,
                          {DEV_GROUP_WCD_LIST, DEV_GROUP_WIPC_LIST, DEV_GROUP_WIPC}};
const table_desc T_WCD = {
    DEV_GROUP_WCD_LIST, 1, DEV_GROUP_WIPC_LIST, {DEV_GROUP_WIPC_LIST, DEV_GROUP_WIPC, 0}};
const table_desc T_WIPC = {DEV_GROUP_WIPC_LIST, 2, 0, {DEV_GROUP_WIPC, 0, 0}};
const table_desc T_LAN = {DEV_GROUP_LAN_LIST,
                          0,
                          DEV_GROUP_LANETH_LIST,
                          {DEV_GROUP_LANHOST, DEV_GROUP_LANETH_LIST, DEV_GROUP_LANETH}};
const table_desc T_LANETH = {DEV_GROUP_LANETH_LIST, 1, 0, {DEV_GROUP_LANETH, 0, 0}};
const table_desc T_IPIF = {DEV_GROUP_IPIF_LIST,
                           0,
                           DEV_GROUP_IPV4_LIST,
                           {DEV_GROUP_IPIF, DEV_GROUP_IPV4_LIST, DEV_GROUP_IPV4}};
const table_desc T_IPV4 = {DEV_GROUP_IPV4_LIST, 1, 0, {DEV_GROUP_IPV4, 0, 0}};

// Level numbers start at 1; 0 stands for a level that is not used. A number has to fit the four
// bits that delete_group() masks for each level.
bool valid_level(int n)
{
    return n >= 1 && n <= DEV_MAX_INSTANCE;
}

/* Instance numbers of the levels above, from locate; false when invalid. */
bool levels(const int *locate, int depth, int out[3])
{
    // Levels that a table does not have stay 0, so a record always gets the same id: with depth 1
    // and locate starting with 2, out is {2, 0, 0}.
    out[0] = out[1] = out[2] = 0;
    for (int d = 0; d < depth; d++) {
        if (!locate || !valid_level(locate[d]))
            return false;
        out[d] = locate[d];
    }
    return true;
}

// In a list group, field 0 holds the instance numbers and field 1 the number given out last.
unsigned table_rec(int group, const int lv[3], int field)
{
    return DEV_TABLE_ID(group, lv[0], lv[1], lv[2], field);
}

/* Reads a list; returns the count of numbers in nums (absent: {1}). */
int read_list(unsigned id, int nums[DEV_MAX_INSTANCE])
{
    // A negative return from the store means that the list was never written and yields the
    // default instance 1; a record of length 0 is a real, empty list. Mixing the two up would
    // bring deleted instances back.
    memset(nums, 0, sizeof(int) * DEV_MAX_INSTANCE);
    int n = store_read(id, nums, sizeof(int) * DEV_MAX_INSTANCE);
    if (n < 0) {
        nums[0] = 1;
        return 1;
    }
    // Moves the valid numbers to the front. Later code uses them as array indexes, as
    // add_instance() does with used[], so numbers out of range must not get through.
    int count = 0;
    for (int i = 0; i < n / 4; i++)
        if (valid_level(nums[i]))
            nums[count++] = nums[i];
    for (int i = count; i < DEV_MAX_INSTANCE; i++)
        nums[i] = 0;
    return count;
}

int write_list(unsigned id, const int *nums, int count)
{
    return store_write(id, nums, count * 4);
}

// Returns 0 for success, not the count. At most max numbers are stored and the rest of buf is left
// as it was.
int list_instances(const table_desc &t, int *buf, int *locate, int max)
{
    int lv[3];
    if (!buf || !levels(locate, t.depth, lv))
        return -1;
    int nums[DEV_MAX_INSTANCE];
    int count = read_list(table_rec(t.list_group, lv, 0), nums);
    for (int i = 0; i < count && i < max; i++)
        buf[i] = nums[i];
    return 0;
}

// Picks a free number, gives the new instance an empty nested list and then enters it in the
// table's list. *number is set only when all writes have succeeded. On a never-written table the
// list reads {1}, so the first add gives 2 and stores {1, 2}.
int add_instance(const table_desc &t, int *number, int *locate)
{
    int lv[3];
    if (!number || !levels(locate, t.depth, lv))
        return -1;
    unsigned list_id = table_rec(t.list_group, lv, 0);
    int nums[DEV_MAX_INSTANCE];
    int count = read_list(list_id, nums);
    if (count >= DEV_MAX_INSTANCE)
        return -1;
    bool used[DEV_MAX_INSTANCE + 1] = {};
    // The stored number remembers deleted instances that the list no longer shows. With the list
    // {1, 3} and 5 stored, last is 5 and the new instance gets 6.
    int last = store_int(table_rec(t.list_group, lv, 1), 0);
    for (int i = 0; i < count; i++) {
        used[nums[i]] = true;
        if (nums[i] > last)
            last = nums[i];
    }
    /* Numbers are not reused while higher ones are free. */
    int n = 0;
    for (int c = last + 1; c <= DEV_MAX_INSTANCE && !n; c++)
        if (!used[c])
            n = c;
    // Starts again from 1 once nothing above last is free; with 1 and 3 in use this gives 2.
    for (int c = 1; c <= DEV_MAX_INSTANCE && !n; c++)
        if (!used[c])
            n = c;
    if (!n)
        return -1;
    int inst[3] = {lv[0], lv[1], lv[2]};
    inst[t.depth] = n;
    // Written before the number enters the list. An absent nested list reads as {1}, so in the
    // other order a failure in between would leave the new instance with a sub-instance nobody
    // added.
    if (t.nested && write_list(table_rec(t.nested, inst, 0), nullptr, 0) != 0)
        return -1;
    nums[count++] = n;
    // Storing n as the last number is what keeps it from being given out again right after its
    // deletion.
    if (write_list(list_id, nums, count) != 0 ||
        store_set_int(table_rec(t.list_group, lv, 1), n) != 0)
        return -1;
    *number = n;
    return 0;
}

/* Removes every record whose levels up to `depth` equal lv (levels below
 * are free), in the given group. */
void delete_group(int group, const int lv[3], int depth)
{
    // The upper 16 bits always have to match; each fixed level adds its four bits, 0xf000, 0x0f00
    // or 0x00f0. For connection device 2 of WAN device 1, depth is 2 and the mask 0xffffff00, so
    // every third level and every field below it goes. A change of the layout of DEV_TABLE_ID must
    // be repeated here.
    unsigned mask = 0x00ff0000u;
    unsigned pattern = DEV_TABLE_ID(group, lv[0], lv[1], lv[2], 0);
    for (int d = 0; d < depth; d++)
        mask |= 0xf000u >> (4 * d);
    store_delete_matching(mask | 0xff000000u, pattern & (mask | 0xff000000u));
}

// locate must hold one level more than t.depth: the instance's own number, which has to agree with
// *number.
int delete_instance(const table_desc &t, int *number, int *locate)
{
    int lv[3];
    if (!number || !valid_level(*number) || !levels(locate, t.depth, lv))
        return -1;
    if (locate[t.depth] != *number)
        return -1;
    unsigned list_id = table_rec(t.list_group, lv, 0);
    int nums[DEV_MAX_INSTANCE];
    int count = read_list(list_id, nums);
    int kept = 0;
    for (int i = 0; i < count; i++)
        if (nums[i] != *number)
            nums[kept++] = nums[i];
    if (kept == count)
        return -1; /* no such instance */
    // The list goes first: if this write fails, the instance keeps its records. Deleting the
    // default instance stores an empty list, so it does not come back. Field 1 is not touched, so
    // the number stays remembered.
    if (write_list(list_id, nums, kept) != 0)
        return -1;
    int inst[3] = {lv[0], lv[1], lv[2]};
    inst[t.depth] = *number;
    // inst now includes the deleted number, hence one level more than the table's own depth.
    for (int g : t.owned)
        if (g)
            delete_group(g, inst, t.depth + 1);
    return 0;
}

int object_op(const table_desc &t, int op, void *value, int *locate)
{
    // value is output for an add (op 0) and input for a delete (op 1).
    int *number = static_cast<int *>(value);
    if (op == 0)
        return add_instance(t, number, locate);
    if (op == 1)
        return delete_instance(t, number, locate);
    return -1;
}

int int_out(void *value, int v)
{
    if (!value)
        return -1;
    *static_cast<int *>(value) = v;
    return 0;
}

/* ---- instance fields ---- */

typedef bool (*text_check)(const char *);

/* A field of an instance at `depth` levels (locate[0..depth-1]). */
struct field_desc {
    // group, depth and field together make the record's id. def is what a text field reads while
    // nothing is stored; number fields leave it null and have their default in the handler. A null
    // check leaves only the general text test of text_field().
    int group;
    int depth;
    int field;
    const char *def;
    text_check check;
};

// Checks that the level numbers are in range, not that the instance is on its table's list.
bool fid(const field_desc &f, const int *locate, unsigned *id)
{
    int lv[3];
    if (!levels(locate, f.depth, lv))
        return false;
    *id = table_rec(f.group, lv, f.field);
    return true;
}

// Returns -2 for a value that is refused and -1 for a bad call or a failed store, so a caller can
// tell the two apart. A default that is read is not written to the store.
int text_field(const field_desc &f, int op, void *value, const int *locate)
{
    unsigned id;
    if (!value || !fid(f, locate, &id))
        return -1;
    if (op == OP_READ) {
        char buf[DEV_VALUE_LEN];
        store_text(id, buf, sizeof(buf), f.def);
        return text_out(value, buf);
    }
    if (op != OP_WRITE)
        return -1;
    const char *text = static_cast<const char *>(value);
    if (!valid_text(text, 255) || (f.check && !f.check(text)))
        return -2;
    return store_set_text(id, text) == 0 ? 0 : -1;
}

// A field that was never written reads 1, so a new instance starts enabled. Writes take 0 and 1
// only; a read turns any other stored number into 1.
int bool_field(const field_desc &f, int op, void *value, const int *locate)
{
    unsigned id;
    if (!value || !fid(f, locate, &id))
        return -1;
    if (op == OP_READ)
        return int_out(value, store_int(id, 1) ? 1 : 0);
    int v = *static_cast<int *>(value);
    if (op != OP_WRITE)
        return -1;
    if (v != 0 && v != 1)
        return -2;
    return store_set_int(id, v) == 0 ? 0 : -1;
}

bool check_conn_type(const char *t)
{
    static const char *const ok[] = {"IP_Routed", "IP_Bridged", "Unconfigured", nullptr};
    return one_of(t, ok);
}

bool check_addressing(const char *t)
{
    static const char *const ok[] = {"DHCP", "Static", nullptr};
    return one_of(t, ok);
}

bool check_bitrate(const char *t)
{
    static const char *const ok[] = {"Auto", "10", "100", "1000", nullptr};
    return one_of(t, ok);
}

bool check_ifname(const char *t)
{
    return valid_ifname(t);
}

bool check_ipv4(const char *t)
{
    return valid_ipv4(t);
}

bool check_mask(const char *t)
{
    return valid_mask(t);
}

// Narrower than the 255 characters that text_field() allows by itself.
bool check_name(const char *t)
{
    return valid_text(t, 64);
}

/* The host interface an instance is bound to: its record, else the
 * default (first WAN connection: the default route's interface; n-th LAN
 * Ethernet interface: the host's n-th non-loopback interface). */
void bound_ifname(const field_desc &f, const int *locate, bool wan_default, int nth, char *out,
                  size_t width)
{
    // out is emptied first, so bad levels give an empty name. The default is worked out at each
    // call and not stored, so an instance without a record follows the host when its interfaces
    // change. With neither kind of default asked for, an unset record gives an empty name.
    unsigned id;
    out[0] = '\0';
    if (!fid(f, locate, &id))
        return;
    char def[32] = "";
    if (wan_default)
        host_wan_ifname(def, sizeof(def));
    else if (nth > 0)
        host_nth_ifname(nth, def, sizeof(def));
    store_text(id, out, width, def);
}

/* WANIPConnection i.j.k fields. */
const field_desc W_ENABLE = {DEV_GROUP_WIPC, 3, 1, nullptr, nullptr};
// The third number of each entry selects the stored record. Renumbering one would make values
// already in the store turn up under another parameter or vanish.
const field_desc W_NAME = {DEV_GROUP_WIPC, 3, 2, "", check_name};
const field_desc W_CONNTYPE = {DEV_GROUP_WIPC, 3, 3, "IP_Routed", check_conn_type};
const field_desc W_ADDRTYPE = {DEV_GROUP_WIPC, 3, 4, "DHCP", check_addressing};
const field_desc W_EXTADDR = {DEV_GROUP_WIPC, 3, 5, "0.0.0.0", check_ipv4};
const field_desc W_MASK = {DEV_GROUP_WIPC, 3, 6, "0.0.0.0", check_mask};
const field_desc W_GATEWAY = {DEV_GROUP_WIPC, 3, 7, "0.0.0.0", check_ipv4};
const field_desc W_IFNAME = {DEV_GROUP_WIPC, 3, 8, "", check_ifname};

/* LANHostConfigManagement of LANDevice i. */
const field_desc L_DHCP = {DEV_GROUP_LANHOST, 1, 1, nullptr, nullptr};
const field_desc L_MIN = {DEV_GROUP_LANHOST, 1, 2, "192.168.1.2", check_ipv4};
const field_desc L_MAX = {DEV_GROUP_LANHOST, 1, 3, "192.168.1.254", check_ipv4};
const field_desc L_MASK = {DEV_GROUP_LANHOST, 1, 4, "255.255.255.0", check_mask};
// No text default, being a number: dev_lanhost_lease_time() supplies it.
const field_desc L_LEASE = {DEV_GROUP_LANHOST, 1, 5, nullptr, nullptr};
const field_desc L_ROUTERS = {DEV_GROUP_LANHOST, 1, 6, "192.168.1.1", check_ipv4};

/* LANEthernetInterfaceConfig i.j. */
const field_desc E_ENABLE = {DEV_GROUP_LANETH, 2, 1, nullptr, nullptr};
const field_desc E_IFNAME = {DEV_GROUP_LANETH, 2, 2, "", check_ifname};
const field_desc E_BITRATE = {DEV_GROUP_LANETH, 2, 3, "Auto", check_bitrate};

/* TR-181 IP.Interface i and IPv4Address i.j. */
const field_desc I_ENABLE = {DEV_GROUP_IPIF, 1, 1, nullptr, nullptr};
const field_desc I_NAME = {DEV_GROUP_IPIF, 1, 2, "", check_ifname};
const field_desc A_ENABLE = {DEV_GROUP_IPV4, 2, 1, nullptr, nullptr};
const field_desc A_ADDR = {DEV_GROUP_IPV4, 2, 2, "0.0.0.0", check_ipv4};
const field_desc A_MASK = {DEV_GROUP_IPV4, 2, 3, "0.0.0.0", check_mask};
const field_desc A_ADDRTYPE = {DEV_GROUP_IPV4, 2, 4, "DHCP", check_addressing};

// Only connection 1.1.1 falls back to the default route's interface; another one has no interface
// until its record is written. locate must hold three levels.
void wan_ifname(const int *locate, char *out, size_t width)
{
    bool first = locate && locate[0] == 1 && locate[1] == 1 && locate[2] == 1;
    bound_ifname(W_IFNAME, locate, first, 0, out, width);
}

// Only LAN device 1 maps onto the host's interfaces: {1, 2} gives the second non-loopback one, {2,
// 1} gives none unless its record is set.
void lan_ifname(const int *locate, char *out, size_t width)
{
    bound_ifname(E_IFNAME, locate, false, locate && locate[0] == 1 ? locate[1] : 0, out, width);
}

// Reads just the first level, so it serves an IPv4Address i.j as well, whose locate starts with
// the number of its interface.
void ipif_ifname(const int *locate, char *out, size_t width)
{
    bound_ifname(I_NAME, locate, locate && locate[0] == 1, 0, out, width);
}

// Bad levels count as not static, and so does a record never written, since the default is DHCP.
bool is_static(const field_desc &addrtype, const int *locate)
{
    unsigned id;
    char buf[16];
    if (!fid(addrtype, locate, &id))
        return false;
    store_text(id, buf, sizeof(buf), addrtype.def);
    return !strcmp(buf, "Static");
}

/* An address field: the stored one when static, else the host's. */
int address_field(const field_desc &f, const field_desc &addrtype,
                  void (*ifname)(const int *, char *, size_t),
                  int (*host)(const char *, char *, size_t), int op, void *value, int *locate)
{
    // A write goes to the store whatever the addressing type is. While the type is DHCP a read
    // still shows the host's value; the stored one appears once the type is Static.
    if (op != OP_READ || is_static(addrtype, locate))
        return text_field(f, op, value, locate);
    unsigned id;
    if (!value || !fid(f, locate, &id))
        return -1;
    char name[32], addr[64];
    ifname(locate, name, sizeof(name));
    // Covers an instance bound to no interface as well as an interface without an address.
    if (host(name, addr, sizeof(addr)) != 0)
        snprintf(addr, sizeof(addr), "0.0.0.0");
    return text_out(value, addr);
}

int mac_of(void (*ifname)(const int *, char *, size_t), int op, void *value, int *locate, int depth)
{
    // Only the range check matters here, lv itself is not used. Without it, bad levels would read
    // as the all-zero address instead of failing.
    int lv[3];
    if (op != OP_READ || !value || !levels(locate, depth, lv))
        return -1;
    char name[32], mac[32];
    ifname(locate, name, sizeof(name));
    if (host_if_mac(name, mac, sizeof(mac)) != 0)
        snprintf(mac, sizeof(mac), "00:00:00:00:00:00");
    return text_out(value, mac);
}

// depth counts the levels above the counted table. A list never written counts as 1, in agreement
// with what list_instances() reports.
int count_of(int list_group, int op, void *value, int *locate, int depth)
{
    int lv[3];
    if (op != OP_READ || !levels(locate, depth, lv))
        return -1;
    int nums[DEV_MAX_INSTANCE];
    return int_out(value, read_list(table_rec(list_group, lv, 0), nums));
}

} // namespace

/* ---- tables: instance lists and add/delete ---- */

extern "C" int dev_wan_instances(int *buf, int *locate, int max)
{
    return list_instances(T_WAN, buf, locate, max);
}
extern "C" int dev_wan_object(int op, void *value, int *locate)
{
    return object_op(T_WAN, op, value, locate);
}
extern "C" int dev_wcd_instances(int *buf, int *locate, int max)
{
    return list_instances(T_WCD, buf, locate, max);
}
extern "C" int dev_wcd_object(int op, void *value, int *locate)
{
    return object_op(T_WCD, op, value, locate);
}
extern "C" int dev_wipc_instances(int *buf, int *locate, int max)
{
    return list_instances(T_WIPC, buf, locate, max);
}
extern "C" int dev_wipc_object(int op, void *value, int *locate)
{
    return object_op(T_WIPC, op, value, locate);
}
extern "C" int dev_lan_instances(int *buf, int *locate, int max)
{
    return list_instances(T_LAN, buf, locate, max);
}
extern "C" int dev_lan_object(int op, void *value, int *locate)
{
    return object_op(T_LAN, op, value, locate);
}
extern "C" int dev_laneth_instances(int *buf, int *locate, int max)
{
    return list_instances(T_LANETH, buf, locate, max);
}
extern "C" int dev_laneth_object(int op, void *value, int *locate)
{
    return object_op(T_LANETH, op, value, locate);
}
extern "C" int dev_ipif_instances(int *buf, int *locate, int max)
{
    return list_instances(T_IPIF, buf, locate, max);
}
extern "C" int dev_ipif_object(int op, void *value, int *locate)
{
    return object_op(T_IPIF, op, value, locate);
}
extern "C" int dev_ipv4_instances(int *buf, int *locate, int max)
{
    return list_instances(T_IPV4, buf, locate, max);
}
extern "C" int dev_ipv4_object(int op, void *value, int *locate)
{
    return object_op(T_IPV4, op, value, locate);
}

/* ---- instance counts ---- */

extern "C" int dev_wan_wcd_count(int op, void *value, int *locate)
{
    return count_of(DEV_GROUP_WCD_LIST, op, value, locate, 1);
}
extern "C" int dev_wcd_wipc_count(int op, void *value, int *locate)
{
    return count_of(DEV_GROUP_WIPC_LIST, op, value, locate, 2);
}
extern "C" int dev_lan_eth_count(int op, void *value, int *locate)
{
    return count_of(DEV_GROUP_LANETH_LIST, op, value, locate, 1);
}
extern "C" int dev_ip_interface_count(int op, void *value, int *)
{
    // Only fills the argument: at depth 0 levels() does not look at locate.
    int top[3] = {0, 0, 0};
    return count_of(DEV_GROUP_IPIF_LIST, op, value, top, 0);
}
extern "C" int dev_ipif_ipv4_count(int op, void *value, int *locate)
{
    return count_of(DEV_GROUP_IPV4_LIST, op, value, locate, 1);
}

/* ---- WANIPConnection ---- */

extern "C" int dev_wipc_enable(int op, void *value, int *locate)
{
    return bool_field(W_ENABLE, op, value, locate);
}
extern "C" int dev_wipc_name(int op, void *value, int *locate)
{
    return text_field(W_NAME, op, value, locate);
}
extern "C" int dev_wipc_connection_type(int op, void *value, int *locate)
{
    return text_field(W_CONNTYPE, op, value, locate);
}
extern "C" int dev_wipc_addressing_type(int op, void *value, int *locate)
{
    return text_field(W_ADDRTYPE, op, value, locate);
}
extern "C" int dev_wipc_external_ip(int op, void *value, int *locate)
{
    // The addressing type passed along decides between the stored and the host's value, and
    // wan_ifname() which host interface is asked. Mask and gateway work the same way, so the three
    // switch together.
    return address_field(W_EXTADDR, W_ADDRTYPE, wan_ifname, host_if_ipv4, op, value, locate);
}
extern "C" int dev_wipc_subnet_mask(int op, void *value, int *locate)
{
    return address_field(W_MASK, W_ADDRTYPE, wan_ifname, host_if_mask, op, value, locate);
}
extern "C" int dev_wipc_gateway(int op, void *value, int *locate)
{
    return address_field(W_GATEWAY, W_ADDRTYPE, wan_ifname, host_if_gateway, op, value, locate);
}
extern "C" int dev_wipc_ifname(int op, void *value, int *locate)
{
    // A read gives the interface in effect, including the default of connection 1.1.1, which
    // text_field() does not know. A write stores an explicit binding that from then on replaces
    // that default.
    if (op == OP_READ) {
        char name[32];
        int lv[3];
        if (!value || !levels(locate, 3, lv))
            return -1;
        wan_ifname(locate, name, sizeof(name));
        return text_out(value, name);
    }
    return text_field(W_IFNAME, op, value, locate);
}
extern "C" int dev_wipc_mac(int op, void *value, int *locate)
{
    return mac_of(wan_ifname, op, value, locate, 3);
}
extern "C" int dev_wipc_status(int op, void *value, int *locate)
{
    int enabled = 0;
    // bool_field() also checks the three levels, so wan_ifname() below gets a usable locate.
    if (op != OP_READ || !value || bool_field(W_ENABLE, OP_READ, &enabled, locate) != 0)
        return -1;
    char name[32], addr[64];
    wan_ifname(locate, name, sizeof(name));
    // The address asked for is the host's own, even with a static setting: a stored address that
    // the interface does not carry does not make the connection "Connected".
    bool up = enabled && host_if_running(name) && host_if_ipv4(name, addr, sizeof(addr)) == 0;
    return text_out(value, up ? "Connected" : "Disconnected");
}

/* ---- LANDevice ---- */

extern "C" int dev_lanhost_dhcp_enable(int op, void *value, int *locate)
{
    // This and the other LANHostConfigManagement parameters are plain stored settings; no host
    // interface is asked for them.
    return bool_field(L_DHCP, op, value, locate);
}
extern "C" int dev_lanhost_min_address(int op, void *value, int *locate)
{
    return text_field(L_MIN, op, value, locate);
}
extern "C" int dev_lanhost_max_address(int op, void *value, int *locate)
{
    return text_field(L_MAX, op, value, locate);
}
extern "C" int dev_lanhost_subnet_mask(int op, void *value, int *locate)
{
    return text_field(L_MASK, op, value, locate);
}
extern "C" int dev_lanhost_ip_routers(int op, void *value, int *locate)
{
    return text_field(L_ROUTERS, op, value, locate);
}
extern "C" int dev_lanhost_lease_time(int op, void *value, int *locate)
{
    unsigned id;
    if (!value || !fid(L_LEASE, locate, &id))
        return -1;
    // One day, in seconds, while nothing is stored.
    if (op == OP_READ)
        return int_out(value, store_int(id, 86400));
    int v = *static_cast<int *>(value);
    if (op != OP_WRITE)
        return -1;
    if (v < -1) /* -1 is an infinite lease */
        return -2;
    return store_set_int(id, v) == 0 ? 0 : -1;
}

extern "C" int dev_laneth_enable(int op, void *value, int *locate)
{
    return bool_field(E_ENABLE, op, value, locate);
}
extern "C" int dev_laneth_bitrate(int op, void *value, int *locate)
{
    return text_field(E_BITRATE, op, value, locate);
}
extern "C" int dev_laneth_ifname(int op, void *value, int *locate)
{
    // As for the WAN connection, a read shows the bound interface with its default and a write
    // stores a binding.
    if (op == OP_READ) {
        char name[32];
        int lv[3];
        if (!value || !levels(locate, 2, lv))
            return -1;
        lan_ifname(locate, name, sizeof(name));
        return text_out(value, name);
    }
    return text_field(E_IFNAME, op, value, locate);
}
extern "C" int dev_laneth_mac(int op, void *value, int *locate)
{
    return mac_of(lan_ifname, op, value, locate, 2);
}
extern "C" int dev_laneth_status(int op, void *value, int *locate)
{
    int enabled = 0;
    if (op != OP_READ || !value || bool_field(E_ENABLE, OP_READ, &enabled, locate) != 0)
        return -1;
    char name[32];
    lan_ifname(locate, name, sizeof(name));
    // The order matters: a disabled interface is "Disabled" whether bound or not, and "Error"
    // means that no host interface is bound, as for LAN device 2 without a record. Only a bound
    // one is asked whether it runs.
    const char *status = !enabled                ? "Disabled"
                         : !name[0]              ? "Error"
                         : host_if_running(name) ? "Up"
                                                 : "NoLink";
    return text_out(value, status);
}

/* ---- TR-181 IP interfaces ---- */

extern "C" int dev_ipif_enable(int op, void *value, int *locate)
{
    return bool_field(I_ENABLE, op, value, locate);
}
extern "C" int dev_ipif_name(int op, void *value, int *locate)
{
    // Interface 1 reads as the default route's interface until a name is written.
    if (op == OP_READ) {
        char name[32];
        int lv[3];
        if (!value || !levels(locate, 1, lv))
            return -1;
        ipif_ifname(locate, name, sizeof(name));
        return text_out(value, name);
    }
    return text_field(I_NAME, op, value, locate);
}
extern "C" int dev_ipif_status(int op, void *value, int *locate)
{
    int enabled = 0;
    if (op != OP_READ || !value || bool_field(I_ENABLE, OP_READ, &enabled, locate) != 0)
        return -1;
    char name[32];
    ipif_ifname(locate, name, sizeof(name));
    // Unlike dev_wipc_status(), this asks for no IPv4 address: a running interface is "Up" without
    // one.
    return text_out(value, !enabled ? "Down" : host_if_running(name) ? "Up" : "LowerLayerDown");
}
extern "C" int dev_ipv4_enable(int op, void *value, int *locate)
{
    return bool_field(A_ENABLE, op, value, locate);
}
extern "C" int dev_ipv4_addressing_type(int op, void *value, int *locate)
{
    return text_field(A_ADDRTYPE, op, value, locate);
}
namespace
{
/* An address the ACS writes is a static one: AddressingType (read-only in
 * TR-181) says so from then on, and the address reads back as written. */
int static_ipv4_field(const field_desc &f, int op, void *value, int *locate,
                      int (*host)(const char *, char *, size_t))
{
    // Reads share the path of the WAN addresses: the stored value when static, else what the
    // interface has.
    if (op != OP_WRITE)
        return address_field(f, A_ADDRTYPE, ipif_ifname, host, op, value, locate);
    // The value is checked and stored first; a refused one returns here with its code and the
    // addressing type stays as it was.
    int rc = text_field(f, op, value, locate);
    unsigned id;
    // Only the first write switches to static. Later ones find the type set and leave the other
    // half alone, so a mask already chosen is not overwritten.
    if (rc == 0 && !is_static(A_ADDRTYPE, locate)) {
        if (!fid(A_ADDRTYPE, locate, &id) || store_set_text(id, "Static") != 0)
            return -1;
        /* The other half of the static setting starts from what the
         * interface has now. */
        const field_desc &other = &f == &A_ADDR ? A_MASK : A_ADDR;
        unsigned other_id;
        char name[32], addr[64];
        ipif_ifname(locate, name, sizeof(name));
        if (fid(other, locate, &other_id) &&
            (&other == &A_ADDR ? host_if_ipv4 : host_if_mask)(name, addr, sizeof(addr)) == 0 &&
            store_set_text(other_id, addr) != 0)
            return -1;
    }
    return rc;
}
} // namespace

extern "C" int dev_ipv4_address(int op, void *value, int *locate)
{
    return static_ipv4_field(A_ADDR, op, value, locate, host_if_ipv4);
}
extern "C" int dev_ipv4_subnet_mask(int op, void *value, int *locate)
{
    return static_ipv4_field(A_MASK, op, value, locate, host_if_mask);
}

/* ---- the interface a diagnostic is to use ---- */

namespace
{
// Looks at the table's list, which fid() does not. In a table never written, instance 1 exists.
bool has_instance(const table_desc &t, const int lv[3], int n)
{
    int nums[DEV_MAX_INSTANCE];
    int count = read_list(table_rec(t.list_group, lv, 0), nums);
    for (int i = 0; i < count; i++)
        if (nums[i] == n)
            return true;
    return false;
}
} // namespace

int devutil::diag_interface_ifname(const char *path, char *out, size_t width)
{
    // An empty path is no error: it returns 0 with an empty name, meaning that no interface was
    // chosen. -1 is for a path that names no existing instance. An instance that is bound to
    // nothing also gives 0 and an empty name.
    out[0] = '\0';
    if (!path || !*path)
        return 0;
    // Catches what follows the last number, where only a single dot may stand.
    // "Device.IP.Interface.1." leaves "." and passes; with ".IPv4Address" after the number it
    // holds ".IP" and fails. Since %2d takes two digits, 123 splits into 12 and "3" and is refused
    // too.
    char tail[4] = "";
    int a = 0, b = 0, c = 0;
    int lv0[3] = {0, 0, 0};
    if (!tr181_model()) {
        if (sscanf(path,
                   "InternetGatewayDevice.WANDevice.%2d.WANConnectionDevice.%2d.WANIPConnection.%"
                   "2d%3s",
                   &a, &b, &c, tail) < 3 ||
            (tail[0] && strcmp(tail, ".")))
            return -1;
        // Each level is looked up in the list of its own parent, so a connection number that
        // exists only under another connection device is refused.
        int lv1[3] = {a, 0, 0}, lv2[3] = {a, b, 0};
        if (!valid_level(a) || !valid_level(b) || !valid_level(c) || !has_instance(T_WAN, lv0, a) ||
            !has_instance(T_WCD, lv1, b) || !has_instance(T_WIPC, lv2, c))
            return -1;
        int locate[4] = {a, b, c, 0};
        wan_ifname(locate, out, width);
        return 0;
    }
    // The count may be 1 here, as the closing dot is optional. The range is checked before a is
    // used to look at the list.
    if (sscanf(path, "Device.IP.Interface.%2d%3s", &a, tail) < 1 ||
        (tail[0] && strcmp(tail, ".")) || !valid_level(a) || !has_instance(T_IPIF, lv0, a))
        return -1;
    int locate[4] = {a, 0, 0, 0};
    ipif_ifname(locate, out, width);
    return 0;
}

/* ---- TR-181 Ethernet interfaces: what Linux has ---- */

namespace
{
/* The Linux interface Ethernet.Interface.i is: its record (group 0xD,
 * field 1), by default the host's i-th non-loopback interface. */
const field_desc X_IFNAME = {DEV_GROUP_ETHIF, 1, 1, "", check_ifname};

void ethif_ifname(const int *locate, char *out, size_t width)
{
    // Interface i falls back to the host's i-th non-loopback interface; without locate there is no
    // default.
    bound_ifname(X_IFNAME, locate, false, locate ? locate[0] : 0, out, width);
}

/* A counter of the bound interface; an interface that is gone reads 0. The
 * agent's value is 32 bits wide: a 64-bit counter is reported modulo 2^32,
 * as a 32-bit counter of the gateway wraps. */
int ethif_counter(const char *counter, int op, void *value, int *locate)
{
    int lv[3];
    if (op != OP_READ || !value || !levels(locate, 1, lv))
        return -1;
    char name[32];
    ethif_ifname(locate, name, sizeof(name));
    unsigned long long v = 0;
    // Sets v again in case the failed call left something in it.
    if (host_if_counter(name, counter, &v) != 0)
        v = 0;
    *static_cast<int *>(value) = static_cast<int>(static_cast<unsigned>(v & 0xffffffffu));
    return 0;
}
} // namespace

extern "C" int dev_ethif_name(int op, void *value, int *locate)
{
    // The levels are tested here because ethif_ifname() would turn bad ones into an empty name,
    // which could not be told from an interface that is absent.
    int lv[3];
    if (op != OP_READ || !value || !levels(locate, 1, lv))
        return -1;
    char name[32];
    ethif_ifname(locate, name, sizeof(name));
    return text_out(value, name);
}
extern "C" int dev_ethif_status(int op, void *value, int *locate)
{
    int lv[3];
    if (op != OP_READ || !value || !levels(locate, 1, lv))
        return -1;
    char name[32], state[32];
    ethif_ifname(locate, name, sizeof(name));
    // Having no interface and having one whose state cannot be read both count as not present.
    if (!name[0] || host_if_operstate(name, state, sizeof(state)) != 0)
        return text_out(value, "NotPresent");
    /* RFC 2863's states, as TR-181 names them. */
    static const char *const states[][2] = {
        {"up", "Up"},           {"down", "Down"},       {"lowerlayerdown", "LowerLayerDown"},
        {"dormant", "Dormant"}, {"testing", "Testing"}, {"notpresent", "NotPresent"},
    };
    // The table is matched exactly; a state not in it falls through to the running test below.
    for (auto &st : states)
        if (!strcmp(state, st[0]))
            return text_out(value, st[1]);
    /* "unknown": a virtual link without carrier reporting, up when it runs. */
    return text_out(value, host_if_running(name) ? "Up" : "Down");
}
extern "C" int dev_ethif_mac(int op, void *value, int *locate)
{
    return mac_of(ethif_ifname, op, value, locate, 1);
}
extern "C" int dev_ethif_bytes_sent(int op, void *value, int *locate)
{
    // The counter names here and below are those of Linux's own interface statistics. A count of
    // 4294967301 reads as 5; 3000000000 fills the same 32 bits as -1294967296, so the reader has
    // to take the int as unsigned.
    return ethif_counter("tx_bytes", op, value, locate);
}
extern "C" int dev_ethif_bytes_received(int op, void *value, int *locate)
{
    return ethif_counter("rx_bytes", op, value, locate);
}
extern "C" int dev_ethif_packets_sent(int op, void *value, int *locate)
{
    return ethif_counter("tx_packets", op, value, locate);
}
extern "C" int dev_ethif_packets_received(int op, void *value, int *locate)
{
    return ethif_counter("rx_packets", op, value, locate);
}
extern "C" int dev_ethif_errors_sent(int op, void *value, int *locate)
{
    return ethif_counter("tx_errors", op, value, locate);
}
extern "C" int dev_ethif_errors_received(int op, void *value, int *locate)
{
    return ethif_counter("rx_errors", op, value, locate);
}
extern "C" int dev_ethif_discards_sent(int op, void *value, int *locate)
{
    return ethif_counter("tx_dropped", op, value, locate);
}
extern "C" int dev_ethif_discards_received(int op, void *value, int *locate)
{
    return ethif_counter("rx_dropped", op, value, locate);
}
extern "C" int dev_ethif_multicast_received(int op, void *value, int *locate)
{
    return ethif_counter("multicast", op, value, locate);
}
