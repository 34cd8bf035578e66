/*
 * pb_wan: the layer everything else hangs on. Switch VLANs and eth0
 * sub-interfaces for WAN ports, the LAN bridges br0..br3, the WAN, DSL PVC
 * and virtual-WAN interfaces with MACs, 802.1p maps and bridged-WAN rules,
 * and the interface names published in the store.
 *
 * VLAN ids are handed out once per run by get_available_vid, which keeps
 * occupied_vid_array; the switch VLAN table index vlan_idx grows by one per
 * programmed VLAN. br_status says which LAN bridge this run has made.
 */
#include "portbind.h"
#include "tavel.h"

#include <cstdio>
#include <cstring>

namespace
{

constexpr unsigned int REC_LAN_MEMBER = 0x8000f331;
constexpr unsigned int REC_LAN_MAC = 0x8000f341;
constexpr unsigned int REC_LAN_NAME = 0x9300bf;
constexpr unsigned int REC_LAN_IP = 0x10004;
constexpr unsigned int REC_WAN_IF = 0x8000f361;
constexpr unsigned int REC_WAN_IF2 = 0x8000f231;
constexpr unsigned int REC_WAN0_IF3 = 0x8001000b;
constexpr unsigned int REC_WAN_IF3 = 0x8001018f;
constexpr unsigned int REC_WAN_MAC = 0x8000f371;
constexpr unsigned int REC_PVC_MAC = 0x8000f376;
constexpr unsigned int REC_BASE_MAC = 0x80004230;
constexpr unsigned int REC_WAN0_TYPE = 0x10003;
constexpr unsigned int REC_WAN_TYPE = 0x1011f;
constexpr unsigned int REC_PVC_TYPE = 0x10124;
constexpr unsigned int REC_VWAN_TYPE = 0x10120;
constexpr unsigned int REC_VWAN_EN = 0x10100;
constexpr unsigned int REC_VWAN_TAG = 0x93201e;
constexpr unsigned int REC_PRIO_WAN0 = 0x933010;
constexpr unsigned int REC_PRIO_WAN = 0x933011;
constexpr unsigned int REC_PRIO_PVC = 0x933015;
constexpr unsigned int REC_PVC_EN = 0x410101;
constexpr unsigned int REC_PVC_VALUE = 0x41010a;
// PVC a has its records at base + 16 * a: for PVC 2 the enable flag is 0x410121 and the value
// 0x41012a.
constexpr unsigned int PVC_STRIDE = 16;
constexpr unsigned int REC_PVC_VLAN = 0x932081;
constexpr unsigned int REC_PVC_VID = 0x932091;
// These three bases equal the WAN bases plus 5, so PVC a is WAN index a + 5. replace_wan_if
// depends on this when it overwrites a PVC's name with that of a bridge.
constexpr unsigned int REC_PVC_IF = 0x8000f366;
constexpr unsigned int REC_PVC_IF2 = 0x8000f236;
constexpr unsigned int REC_PVC_IF3 = 0x80010194;
// Virtual WAN v lands on WAN index v + 1: for v = 2 the name goes to 0x8000f364, which is
// REC_WAN_IF + 3.
constexpr unsigned int REC_VWAN_IF = 0x8000f362;
constexpr unsigned int REC_VWAN_IF2 = 0x8000f232;
constexpr unsigned int REC_VWAN_IF3 = 0x80010190;

/* Port number 1..5 (less lan_switch_start) to switch port; 0 names none. */
constexpr int SWITCH_MAP[6] = {-1, 3, 2, 1, 0, 0};
// Enough for the worst case, in which each of the five ports forms a group of its own.
constexpr int LAN_GROUP_MAX = 5;
constexpr int GROUP_MEMBERS = 6;

// Unbound LAN ports that share one switch VLAN and one interface. req_vid is the id they ask for
// and, if tagged, the tag on their frames; the switch VLAN they get may have another id.
struct lan_group_t {
    int req_vid;
    int br_idx;
    int members[GROUP_MEMBERS]; /* 0-terminated port numbers */
    int count;
    int tagged;
};

std::string vif(const char *base, int a)
{
    return fmt("%s.%d", base, a);
}

std::string vif2(const char *base, int a, int b)
{
    return fmt("%s.%d.%d", base, a, b);
}

/* A bridged WAN joins br0 and may not send the LAN's own address out. */
void bridged_wan_rules(int h, const std::string &x, bool log_brctl)
{
    argv_t addif = {"brctl", "addif", "br0", x};
    if (log_brctl)
        pb_log("%s \n", cmd_line(addif).c_str());
    run(addif);
    // Inserted at the head of the chain, so both rules match before the DROP rules that set_br and
    // config_multi_wan_lan append for the LAN members. Behind those, LAN frames bound for this WAN
    // would be dropped.
    run({"ebtables", "-I", "vlan_forward", "-i", x, "-j", "ACCEPT"});
    run({"ebtables", "-I", "vlan_forward", "-o", x, "-j", "ACCEPT"});
    unsigned char ip[4] = {0, 0, 0, 0};
    unsigned char buf[4];
    // Read into a separate buffer so that a short record cannot leave half an address; without a
    // full one the rule is written for 0.0.0.0.
    if (read_tavel(h, REC_LAN_IP, buf, 4, 0) == 4)
        memcpy(ip, buf, 4);
    std::string addr = fmt("%d.%d.%d.%d", ip[0], ip[1], ip[2], ip[3]);
    run({"ebtables", "-I", "vlan_output", "-o", x, "-p", "ipv4", "--ip-src", addr, "-j", "DROP"});
}

/* The three name records of WAN w, in the order the other programs read them. */
void publish3(int h, unsigned int a, unsigned int b, unsigned int c, const std::string &name)
{
    st_put_text(h, a, name.c_str());
    st_put_text(h, b, name.c_str());
    st_put_text(h, c, name.c_str());
}

} // namespace

// With lan_switch_start 0, port 1 maps to switch port 3 and port 5 to 0. With 1, port 1 has none
// and gives -1, while port 2 maps to 3.
int switch_port_of(int p)
{
    int idx = p - lan_switch_start;
    if (idx < 1 || idx > 5)
        return -1;
    return SWITCH_MAP[idx];
}

// Grants k if it is in range and still free, otherwise the lowest free id: with 1 and 2 handed
// out, a request for 1 yields 3. The caller must use the returned id, not k, and check for -1,
// which means that no id or no table slot is left.
int get_available_vid(int k)
{
    // Knows only the ids granted by this function. Ids that LAN ports merely ask for are not seen
    // here, so the WAN loop in config_multi_wan_lan avoids them itself.
    auto taken = [](int id) {
        for (int i = 0; i < vid_idx; i++)
            if (occupied_vid_array[i] == id)
                return true;
        return false;
    };
    int id = -1;
    if (k > 0 && k <= VID_MAX && !taken(k)) {
        id = k;
    } else {
        for (int c = 1; c <= VID_MAX; c++) {
            if (!taken(c)) {
                id = c;
                break;
            }
        }
    }
    if (id < 0 || vid_idx >= VID_SLOTS) {
        pb_log("Get VID Failed \n");
        return -1;
    }
    occupied_vid_array[vid_idx++] = id;
    return id;
}

// Sets the port VLAN id of each member, then writes one table entry with all of them as a bit
// mask. With lan_switch_start 0, members 2 and 3 are switch ports 2 and 1, giving mask 4 + 2 = 6.
// The list must end in 0, and a port without a switch port is left out while the rest go ahead.
int set_vlan_lanGroup(int id, const int *members)
{
    int mask = 0;
    for (int i = 0; members[i]; i++) {
        int s = switch_port_of(members[i]);
        if (s < 0) {
            pb_log("PORT %d has no switch port\n", members[i]);
            continue;
        }
        argv_t c = {"ethcmd", "vlan", "pvid", std::to_string(s), std::to_string(id)};
        puts(cmd_line(c).c_str());
        run(c);
        mask |= 1 << s;
    }
    argv_t c = {"ethcmd",
                "vlan",
                "vid",
                std::to_string(vlan_idx),
                "1",
                std::to_string(id),
                std::to_string(mask),
                "0x00"};
    puts(cmd_line(c).c_str());
    run(c);
    // Moves on even if a command failed, so a later VLAN does not overwrite this entry.
    vlan_idx++;
    return 0;
}

// Creates base.a, or base.a.b when b is set, then gives it a MAC and brings it up. With a and b
// both 0 no VLAN is added and base itself is set up, as for nas8. A null m selects the run's base
// MAC.
int set_port_interface_rt6(const char *base, int a, int b, const unsigned char *m)
{
    std::string name;
    if (b) {
        name = vif2(base, a, b);
        // Adds only the inner VLAN, so base.a has to exist already; callers that want a tagged
        // interface therefore call twice, first with b = 0.
        run({"/sbin/vconfig", "add", vif(base, a), std::to_string(b)});
    } else if (a) {
        name = vif(base, a);
        run({"/sbin/vconfig", "add", base, std::to_string(a)});
    } else {
        name = base;
    }
    run({"ifconfig", name, "hw", "ether", mac_hex(m ? m : mac)});
    run_echo(" up buf: ", {"/sbin/ifconfig", name, "up"}, "\n");
    return 0;
}

// Ties packet priority 0, the default, to 802.1p value p in both directions; other priorities are
// not mapped. The name must be that of a VLAN interface. Only the status of the egress command is
// returned.
int set_8021p(const char *name, int p)
{
    argv_t in = {"vconfig", "set_ingress_map", name, "0", std::to_string(p)};
    printf("%s \n", cmd_line(in).c_str());
    run(in);
    argv_t out = {"vconfig", "set_egress_map", name, "0", std::to_string(p)};
    printf("%s \n", cmd_line(out).c_str());
    return run(out);
}

// Builds bridge n from its stored member name and MAC, so the caller has to write both records
// first. A repeated call for the same bridge returns 0 and does nothing.
int set_br(int n, int h)
{
    if (n < 0 || n >= LAN_BR_NUM)
        return -1;
    if (br_status[n])
        return 0;
    br_status[n] = 1;
    char member[IFNAME_LEN];
    if (st_text(h, REC_LAN_MEMBER + n, member, sizeof(member), 4) < 0)
        return -1;
    std::string br = fmt("br%d", n);
    st_put_text(h, REC_LAN_NAME + n, br.c_str());
    run({"brctl", "addbr", br});
    // With spanning tree off and a forward delay of 0, a port passes traffic as soon as it joins.
    run({"brctl", "stp", br, "off"});
    run({"brctl", "sethello", br, "0"});
    run({"brctl", "setfd", br, "0"});
    run({"brctl", "setageing", br, "60"});
    pb_log("%s added \n", br.c_str());
    unsigned char m[6];
    /* a short record would leave bytes of m unset in the command */
    if (!st_mac(h, REC_LAN_MAC + n, m, 0))
        return -1;
    // A bridge may start without a port: the placeholder "0" contains no "eth", so the bridge
    // stays empty and this counts as success.
    if (!strstr(member, "eth"))
        return 0;
    // The test above finds "eth" anywhere in the text, so a value such as "eth0 x" gets this far
    // and is refused here for its space.
    if (!valid_ifname(member)) {
        pb_log("br%d member \"%s\" is not an interface name\n", n, member);
        return -1;
    }
    run({"ifconfig", member, "hw", "ether", mac_hex(m)});
    run({"ifconfig", member, "0.0.0.0", "up"});
    run({"brctl", "addif", br, member});
    run({"ebtables", "-A", "vlan_forward", "-i", member, "-o", "!", br, "-j", "DROP"});
    return 0;
}

// Works in two passes. The first gives each WAN port its switch VLAN and sorts the unbound LAN
// ports into groups; the second builds VLANs, interfaces and bridges for the groups. LAN ports
// with bind_en set are left to set_vlan_bridge, and DSL records are skipped.
int config_multi_wan_lan(int h, port_cfg *ports)
{
    lan_group_t groups[LAN_GROUP_MAX];
    memset(groups, 0, sizeof(groups));
    int ngroups = 0;
    int made[LAN_BR_NUM] = {0, 0, 0, 0};

    for (int p = 1; p <= PORT_NUM; p++) {
        port_cfg &r = ports[p - 1];
        if (r.dsl_type)
            continue;
        if (r.is_lan == 0) {
            int k = r.wan_vid;
            // Steps past ids that LAN ports ask for or that were granted already, so the LAN
            // groups can still get theirs: a WAN asking for 1 while a LAN port uses 1 moves on to
            // 2. After 4094 the search wraps to 1.
            for (int tries = 0; tries < VID_MAX; tries++) {
                bool clash = false;
                for (int j = 0; j < 5; j++)
                    if (k == lan_vid_array[j] || k == occupied_vid_array[j])
                        clash = true;
                if (!clash)
                    break;
                k = k >= VID_MAX ? 1 : k + 1;
            }
            int b = get_available_vid(k);
            pb_log("WAN %d Get available PVID %d \n", p - 1, b);
            if (b < 0)
                continue;
            int members[2] = {p, 0};
            set_vlan_lanGroup(b, members);
            run({"vconfig", "add", "eth0", std::to_string(b)});
            // The granted id, which may differ from wan_vid. set_multiwan_if, set_virtual_wan and
            // the binding code build the name eth0.<pvid> from it.
            r.pvid = b;
        } else if (r.bind_en == 0) {
            int g = 0;
            // Ports share a group only if VLAN id, bridge and tagging all agree. A tagged and an
            // untagged port that both ask for 1 form two groups; with 1 and 2 taken the second
            // gets switch VLAN 3 and, if tagged, the interface eth0.3.1.
            while (g < ngroups &&
                   !(groups[g].req_vid == r.lan_vid && groups[g].br_idx == r.lan_group &&
                     groups[g].tagged == r.tagged))
                g++;
            if (g == ngroups) {
                ngroups++;
                groups[g].req_vid = r.lan_vid;
                groups[g].br_idx = r.lan_group;
                groups[g].tagged = r.tagged;
            }
            // Leaves the last slot at 0, the terminator set_vlan_lanGroup looks for.
            if (groups[g].count < GROUP_MEMBERS - 1)
                groups[g].members[groups[g].count++] = p;
        }
    }

    // Placeholder for br0 in case no group uses it; the first group on br0 replaces it with its
    // interface name.
    st_put_text(h, REC_LAN_MEMBER, "0");

    for (int i = 0; i < ngroups; i++) {
        lan_group_t &gr = groups[i];
        int r = gr.req_vid;
        if (r == 0)
            continue;
        int b = get_available_vid(r);
        pb_log("Set NAT (request vid: %d)Lan %d id %d tagged: %d, member : %d %d %d %d %d \n", r,
               gr.br_idx, b, gr.tagged, gr.members[0], gr.members[1], gr.members[2], gr.members[3],
               gr.members[4]);
        if (b < 0)
            continue;
        set_vlan_lanGroup(b, gr.members);
        int n = gr.br_idx;
        std::string lanif;
        // The bridge was built by an earlier group, so this one only adds its interface, with the
        // base MAC, and leaves the member record alone.
        if (made[n]) {
            set_port_interface_rt6("eth0", b, 0, nullptr);
            if (gr.tagged) {
                set_port_interface_rt6("eth0", b, r, nullptr);
                lanif = vif2("eth0", b, r);
            } else {
                lanif = vif("eth0", b);
            }
            std::string br = fmt("br%d", n);
            run({"brctl", "addif", br, lanif});
            run({"ebtables", "-A", "vlan_forward", "-i", lanif, "-o", "!", br, "-j", "DROP"});
            continue;
        }
        unsigned char m[6];
        // Falls back from the bridge's own MAC to that of LAN 0 and then to the base MAC. The
        // result is stored because set_br gives up without a MAC record.
        if (!st_mac(h, REC_LAN_MAC + n, m, 0x80) && !st_mac(h, REC_LAN_MAC, m, 0x80))
            memcpy(m, mac, 6);
        st_put_mac(h, REC_LAN_MAC + n, m);
        set_port_interface_rt6("eth0", b, 0, m);
        if (gr.tagged) {
            set_port_interface_rt6("eth0", b, r, m);
            lanif = vif2("eth0", b, r);
        } else {
            lanif = vif("eth0", b);
        }
        st_put_text(h, REC_LAN_MEMBER + n, lanif.c_str());
        pb_log("i: %d,Br%d using MAC: %02X:%02X:%02X:%02X:%02X:%02X \n", i, n, m[0], m[1], m[2],
               m[3], m[4], m[5]);
        set_br(n, h);
        made[n] = 1;
    }

    // Comes last because it needs the pvid of each WAN port, and because a bridged WAN joins br0,
    // which the groups above may have to create first.
    set_multiwan_if(h, ports);
    if (virtual_wan) {
        pb_log("Start set virtual wan \n");
        set_virtual_wan(h, ports);
    }
    return 0;
}

void set_multiwan_if(int h, port_cfg *ports)
{
    for (int i = 0; i < PORT_NUM; i++) {
        port_cfg &r = ports[i];
        if (r.is_lan)
            continue;
        unsigned char m[6];
        if (!st_mac(h, REC_WAN_MAC + i, m, 0x80) && !st_mac(h, REC_WAN_MAC, m, 0x80))
            memcpy(m, mac, 6);
        std::string base;
        if (r.dsl_type >= 2) {
            if (Interface == 0) {
                // Handles all PVCs in one go and publishes their names itself. Only record 0 can
                // have a dsl_type, so this happens once per call.
                set_adsl_wan_interface(h, ports);
                continue;
            }
            set_port_interface_rt6("nas8", 0, 0, m);
            base = "nas8";
        } else {
            set_port_interface_rt6("eth0", r.pvid, 0, m);
            base = vif("eth0", r.pvid);
        }
        // Ethernet port 1 stands in for the DSL primary WAN: it takes priority and type from the
        // WAN 0 records, and its name is published there as well as in its own.
        bool takeover = i == 1 && mode == 1 && Interface == 1 && ports[0].dsl_type >= 2;
        bool as_wan0 = i == 0 || takeover;
        std::string name = base;
        if (r.wan_vid && r.tagged == 1) {
            // Base already names one VLAN, so this stacks the tag on it: eth0.5 with wan_vid 100
            // becomes eth0.5.100, and from here on that name is the WAN.
            set_port_interface_rt6(base.c_str(), r.wan_vid, 0, m);
            name = vif(base.c_str(), r.wan_vid);
            int prio = 0;
            st_int(h, as_wan0 ? REC_PRIO_WAN0 : REC_PRIO_WAN + i, &prio);
            set_8021p(name.c_str(), prio);
        }
        st_put_text(h, REC_WAN_IF + i, name.c_str());
        st_put_text(h, REC_WAN_IF2 + i, name.c_str());
        if (as_wan0)
            publish3(h, REC_WAN_IF, REC_WAN_IF2, REC_WAN0_IF3, name);
        else
            publish3(h, REC_WAN_IF3 + i, REC_WAN_IF + i, REC_WAN_IF2 + i, name);
        int type = 0;
        st_int(h, as_wan0 ? REC_WAN0_TYPE : REC_WAN_TYPE + i, &type);
        pb_log("Set Wan %d, wantype: %x \n", i, type);
        if (type == WAN_TYPE_BRIDGED)
            bridged_wan_rules(h, name, true);
    }
}

int set_adsl_wan_interface(int h, port_cfg *)
{
    int listed[PVC_NUM];
    int count = 0;
    for (int a = 0; a < PVC_NUM; a++) {
        int en = 0;
        st_int(h, REC_PVC_EN + PVC_STRIDE * a, &en);
        if (en)
            listed[count++] = a;
    }
    if (count == 0)
        return 0;
    int k = 0;
    for (int li = 0; li < count; li++) {
        int a = listed[li];
        unsigned char m[6];
        if (st_mac(h, a == 0 ? REC_WAN_MAC : REC_PVC_MAC + a, m, 0x80)) {
            if (a == 0)
                pb_log("Using PVC%d MAC \n", a);
            else
                pb_log("Using %d MAC \n", a);
        } else if (st_mac(h, REC_BASE_MAC, m, 0x80)) {
            pb_log("PVC%d Use BEID MAC\n", a);
        } else {
            pb_log("PVC%d MAC is not found, using default\n", a);
        }
        // Numbers by position, not by PVC: if only PVCs 0 and 3 are enabled and published, PVC 3
        // becomes nas1. The binding code finds the device through adsl.
        snprintf(adsl[a], IFNAME_LEN, "nas%d", k);
        std::string name = adsl[a];
        int flag = 0;
        st_int(h, REC_PVC_VLAN + a, &flag);
        // Cleared first, so that a PVC with no VLAN or a bad id counts as untagged when
        // replace_wan_if compares tags.
        pvc_vlans[a].tagged = 0;
        pvc_vlans[a].vid = 0;
        if (flag) {
            int id = 0;
            st_int(h, REC_PVC_VID + a, &id);
            if (id < 1 || id > VID_MAX) {
                pb_log("PVC%d vid %d out of range, untagged\n", a, id);
            } else {
                pvc_vlans[a].tagged = 1;
                pvc_vlans[a].vid = id;
                run({"vconfig", "add", name, std::to_string(id)});
                name = vif(name.c_str(), id);
                int prio = 0;
                st_int(h, a == 0 ? REC_PRIO_WAN0 : REC_PRIO_PVC + a, &prio);
                set_8021p(name.c_str(), prio);
                run({"ifconfig", name, "0.0.0.0", "up"});
            }
        }
        int type = 0;
        st_int(h, a == 0 ? REC_WAN0_TYPE : REC_PVC_TYPE + a, &type);
        if (type == WAN_TYPE_BRIDGED)
            bridged_wan_rules(h, name, false);
        if (type == WAN_TYPE_UNPUBLISHED)
            continue;
        st_put_int(h, REC_PVC_VALUE + PVC_STRIDE * a, k);
        if (a == 0)
            publish3(h, REC_WAN_IF2, REC_WAN_IF, REC_WAN0_IF3, name);
        else
            publish3(h, REC_PVC_IF2 + a, REC_PVC_IF + a, REC_PVC_IF3 + a, name);
        k++;
    }
    return 0;
}

int set_virtual_wan(int h, port_cfg *ports)
{
    for (int v = 2; v <= 5; v++) {
        int en = 0;
        st_int(h, REC_VWAN_EN + v, &en);
        pb_log("%d Enabled: %d\n", v, en);
        if (!en || ports[0].is_lan)
            continue;
        std::string base;
        if (ports[0].dsl_type >= 3) {
            if (Interface != 3)
                continue;
            base = "nas8";
        } else {
            // The VLAN loop in config_multi_wan_lan skips a DSL record 0, so an ADSL line has no
            // pvid and ends here.
            if (ports[0].pvid == 0) {
                pb_log("PORT0 has no switch VLAN, no virtual wan %d\n", v);
                continue;
            }
            base = vif("eth0", ports[0].pvid);
        }
        pb_log("PORT0(%s) create virtual wan\n", base.c_str());
        // Stays 1 if the record is missing. With pvid 2 and tag 20 the interface becomes
        // eth0.2.20.
        int tag = 1;
        st_int(h, REC_VWAN_TAG + v, &tag);
        pb_log("PORT: %s set virtual wan tag %d\n", base.c_str(), tag);
        // A bad tag drops the virtual WAN altogether, because untagged it would be the same
        // interface as its base.
        if (tag < 1 || tag > VID_MAX) {
            pb_log("virtual wan %d tag %d out of range, skipped\n", v, tag);
            continue;
        }
        set_port_interface_rt6(base.c_str(), tag, 0, nullptr);
        std::string name = vif(base.c_str(), tag);
        int type = 0;
        st_int(h, REC_VWAN_TYPE + v, &type);
        if (type == WAN_TYPE_BRIDGED)
            bridged_wan_rules(h, name, false);
        int prio = 0;
        st_int(h, REC_PRIO_WAN + v, &prio);
        set_8021p(name.c_str(), prio);
        publish3(h, REC_VWAN_IF + v, REC_VWAN_IF2 + v, REC_VWAN_IF3 + v, name);
    }
    return 0;
}
