/*
 * pb_ap: the wireless access-point interfaces "kx<i>" in port binding.
 *
 * An unbound interface belongs to LAN bridge br<lan_group> and is kept
 * apart from interfaces on other LAN VLANs by ebtables; a bound one shares a
 * binding bridge "brx<n>" with its WAN, numbered on from the port bridges.
 * Only the first radio is configured (wlanap2_num stays 0). The interfaces
 * join their bridges only on a restart (add_ap_br); the bridge chosen for
 * interface i is published in 0x80930050 + i.
 */
#include "portbind.h"
#include "tavel.h"

#include <cstdio>
#include <cstring>

namespace
{

// Decides which bridge each access-point interface belongs to, then builds and later dismantles
// that membership by running the system's network tools. The functions share the aps array:
// check_ap_bind_states corrects its entries, config_ap (unbound) and set_ap_vlan (bound) fill in
// br_name and publish it, and add_ap_br reads br_name to join the interfaces. Corrections must
// therefore come before bridge selection, and selection before joining. set_ap_vlan also needs the
// ports' br_name values already set, because it prefers an existing bridge to a new one.
constexpr unsigned int REC_AP_BRIDGE = 0x80930050;
constexpr unsigned int REC_AP_NUM = 0x190002;
constexpr int AP_PVC_FIRST_SEL = 4; /* bind_wan 4..11: PVC bind_wan - 4 */
constexpr int AP_PVC_LAST_SEL = 11;

std::string ap_name(int i)
{
    return fmt("kx%d", i);
}

// Gives the WAN interface name without the binding's own tag. set_ap_bridge appends wan_vid when
// it is set, so pvid 3 with wan_vid 100 ends up as eth0.3.100.
std::string wan_base(const port_cfg &w)
{
    return w.dsl_type >= 3 ? std::string("nas8") : fmt("eth0.%d", w.pvid);
}

} // namespace

// Makes every entry usable for the later steps. For a bound entry, bind_wan 0..3 selects
// ports[1..4]; BIND_PRIMARY selects ports[0], or PVC 0 when Interface is 0; other values count
// PVCs from 4, so 6 means PVC 2.
int check_ap_bind_states(port_cfg *ports, port_cfg *aps)
{
    for (int k = 1; k <= wlanap_num; k++) {
        port_cfg &a = aps[k - 1];
        int s = a.bind_wan;
        if (a.bind_en == 0) {
            // config_ap builds the bridge name and number from lan_group, so an out-of-range group
            // falls back to 0 here.
            if (a.lan_group >= LAN_BR_NUM || a.lan_group < 0) {
                a.lan_group = 0;
                pb_log("RORT %d rebind to DHCP0 \n", k);
            }
            continue;
        }
        port_cfg *t = nullptr;
        if (s >= 0 && s < 4) {
            t = &ports[s + 1];
        } else if (s == BIND_PRIMARY && Interface != 0) {
            t = &ports[0];
        } else {
            int p = s == BIND_PRIMARY ? 0 : s - 4;
            if (p < 0 || p >= PVC_NUM) {
                pb_log("AP %d bind_wan %d names no WAN\n", k, s);
                continue;
            }
            // Creates the tagged sub-interface that set_ap_bridge later adds to the bridge under
            // the same name. Without a tag the PVC interface itself is the member.
            if (a.wan_vid) {
                run({"/sbin/vconfig", "add", adsl[p], std::to_string(a.wan_vid)});
                run({"/sbin/ifconfig", fmt("%s.%d", adsl[p], a.wan_vid), "up"});
            }
            pb_log("RORT %d bind to PVC%d WAN (tag: %d)\n", k, p, a.wan_vid);
            continue;
        }
        if (t->is_lan) {
            if (Interface == 1)
                set_port_interface_rt6("eth0", ports[1].pvid, a.wan_vid, nullptr);
            else if (Interface == 3)
                set_port_interface_rt6("nas8", a.wan_vid, 0, nullptr);
            // The selected port serves as LAN and offers no WAN. Changing the entry in place makes
            // set_ap_vlan group it with the other primary-WAN bindings that have the same wan_vid.
            a.bind_wan = BIND_PRIMARY;
            pb_log("RORT %d rebind to local WAN \n", k);
        } else {
            std::string base = wan_base(*t);
            set_port_interface_rt6(base.c_str(), a.wan_vid, 0, nullptr);
        }
    }
    return 0;
}

int config_ap(int h, port_cfg *aps)
{
    for (int i = 0; i < wlanap_num; i++) {
        port_cfg &a = aps[i];
        if (a.bind_en != 0)
            continue;
        std::string n = ap_name(i);
        snprintf(a.br_name, sizeof(a.br_name), "br%d", a.lan_group);
        set_br(a.lan_group, h);
        st_put_text(h, REC_AP_BRIDGE + i, a.br_name);
        // The ACCEPT rules are inserted at the head of the chain and the DROP rules below are
        // appended, so the interface's own VLAN is matched first. For lan_vid 5 they cover eth0.5
        // and the doubly tagged eth0.5.5.
        run({"ebtables", "-I", "vlan_forward", "-i", fmt("eth0.%d", a.lan_vid), "-o", n, "-j",
             "ACCEPT"});
        run({"ebtables", "-I", "vlan_forward", "-i", fmt("eth0.%d.%d", a.lan_vid, a.lan_vid), "-o",
             n, "-j", "ACCEPT"});
        for (int j = i; j < wlanap_num; j++)
            if (aps[j].lan_vid != a.lan_vid)
                run({"ebtables", "-A", "vlan_forward", "-i", ap_name(j), "-o", n, "-j", "DROP"});
    }
    return 0;
}

// Interfaces with equal bind_wan and wan_vid share one bridge. With *counter at 2 and no matching
// port, the first such interface creates brx2 and moves the counter to 3; the second finds the
// first and reuses brx2.
int set_ap_vlan(int h, port_cfg *aps, port_cfg *ports, int *counter)
{
    for (int i = 0; i < wlanap_num; i++) {
        port_cfg &a = aps[i];
        if (a.bind_en != 1)
            continue;
        // An empty name means "no bridge yet" to the steps below, so an old name must not survive
        // into them.
        a.br_name[0] = '\0';
        for (int j = 0; j < i; j++) {
            if (aps[j].bind_en == 1 && aps[j].bind_wan == a.bind_wan &&
                aps[j].wan_vid == a.wan_vid) {
                if (aps[j].br_name[0]) {
                    snprintf(a.br_name, sizeof(a.br_name), "%s", aps[j].br_name);
                    st_put_text(h, REC_AP_BRIDGE + i, a.br_name);
                    pb_log("Find AP %d is same bridge with AP %d \n", i, j);
                }
                break;
            }
        }
        if (!a.br_name[0]) {
            for (int k = 0; k < PORT_NUM; k++) {
                const port_cfg &p = ports[k];
                if (p.is_lan && p.bind_en == 1 && p.bind_wan == a.bind_wan &&
                    p.wan_vid == a.wan_vid) {
                    if (p.br_name[0]) {
                        snprintf(a.br_name, sizeof(a.br_name), "%s", p.br_name);
                        st_put_text(h, REC_AP_BRIDGE + i, a.br_name);
                        pb_log("Find AP %d is same bridge with Port %d bridge %s\n", i, k,
                               p.br_name);
                    }
                    break;
                }
            }
        }
        if (!a.br_name[0]) {
            pb_log("Set new bridge for AP %d \n", i);
            // The number is used up only on success; after a refusal the next new bridge can still
            // take it.
            if (set_ap_bridge(h, i, aps, ports, *counter) == 0) {
                st_put_text(h, REC_AP_BRIDGE + i, a.br_name);
                (*counter)++;
            }
        }
    }
    return 0;
}

int set_ap_bridge(int h, int i, port_cfg *aps, port_cfg *ports, int n)
{
    port_cfg &a = aps[i];
    int s = a.bind_wan;
    bool pvc = s >= AP_PVC_FIRST_SEL && s <= AP_PVC_LAST_SEL;
    // Both refusals come before the first command, so a -1 return leaves no half-made bridge and
    // br_name untouched.
    if (!pvc && !(s >= 0 && s < 4) && s != BIND_PRIMARY) {
        pb_log("AP %d bind_wan %d names no WAN, no bridge\n", i, s);
        return -1;
    }
    if (n >= BRX_MAX) {
        pb_log("AP %d: no bridge number left\n", i);
        return -1;
    }
    std::string br = fmt("brx%d", n);
    run({"/usr/sbin/brctl", "addbr", br});
    snprintf(a.br_name, sizeof(a.br_name), "%s", br.c_str());
    std::string member;
    if (pvc) {
        member = adsl[s - 4];
    } else {
        int widx = s == BIND_PRIMARY ? 0 : s + 1;
        const port_cfg &w = ports[widx];
        member = (s == BIND_PRIMARY && Interface == 0) ? std::string(adsl[0]) : wan_base(w);
        replace_wan_if(h, aps, ports, i, widx, a.br_name);
    }
    if (a.wan_vid)
        member = fmt("%s.%d", member.c_str(), a.wan_vid);
    run_echo("ap buf: ", {"/usr/sbin/brctl", "addif", br, member}, " \n");
    return 0;
}

int add_ap_br(port_cfg *aps)
{
    int rc = 0;
    for (int i = 0; i < wlanap_num; i++) {
        port_cfg &a = aps[i];
        std::string n = ap_name(i);
        // A tagged interface joins through its VLAN sub-interface, for example kx0.5, which
        // clear_ap later finds by its "kx0." prefix.
        if (a.tagged && a.lan_vid) {
            run({"vconfig", "add", n, std::to_string(a.lan_vid)});
            n = fmt("%s.%d", n.c_str(), a.lan_vid);
            run({"ifconfig", n, "up"});
        }
        rc = run({"brctl", "addif", a.br_name[0] ? std::string(a.br_name) : "br0", n});
    }
    return rc;
}

int clear_ap(int h, int radio)
{
    if (radio != 1)
        return 0;
    int m = 0;
    st_int(h, REC_AP_NUM, &m);
    if (m < 0)
        m = 0;
    // The stored count drives the loops below, so it is limited to 0..AP_STORE_MAX; with 0 nothing
    // is removed.
    if (m > AP_STORE_MAX)
        m = AP_STORE_MAX;
    for (int i = 0; i < m; i++) {
        // The trailing dot keeps kx1 from matching kx10.5 and leaves the plain interface kx1
        // alone.
        std::string prefix = fmt("kx%d.", i);
        for (const std::string &name : list_interfaces())
            if (name.find(prefix) != std::string::npos)
                run({"vconfig", "rem", name});
    }
    for (int n = 0; n < LAN_BR_NUM; n++) {
        std::string br = fmt("br%d", n);
        for (int pass = 0; pass < m; pass++) {
            // brctl show prints a bridge's first member on the four-column line and further
            // members on lines of their own. Each pass thus removes the first member, and a fresh
            // listing moves the next one up, for up to m members per bridge.
            std::string out = run_capture({"brctl", "show"});
            size_t pos = 0;
            while (pos < out.size()) {
                size_t end = out.find('\n', pos);
                if (end == std::string::npos)
                    end = out.size();
                std::string line = out.substr(pos, end - pos);
                pos = end + 1;
                if (line.find(br) == std::string::npos)
                    continue;
                char f[4][IFNAME_LEN * 2];
                if (sscanf(line.c_str(), "%31s %31s %31s %31s", f[0], f[1], f[2], f[3]) == 4 &&
                    valid_ifname(f[3]))
                    run({"brctl", "delif", br, f[3]});
            }
        }
    }
    return 0;
}
