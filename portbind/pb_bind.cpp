/*
 * pb_bind: binding bridges for LAN ports bound to a WAN connection, the
 * final MAC fix-up of the LAN bridges, and the teardown behind -r and -c.
 *
 * A bound port gets a bridge "brx<n>" that joins the WAN's interface (or a
 * VLAN of it) and an eth0 sub-interface carrying the port's traffic; ports
 * with the same binding share the bridge, ports with the same binding and
 * the same LAN tag share the interface too. Bridge numbers count from 0 in
 * each run and clear_all removes brx0..brx19, so a run handles at most 20.
 */
#include "portbind.h"
#include "tavel.h"

#include <cstdio>
#include <cstring>

namespace
{

constexpr unsigned int REC_WAN_IF = 0x8000f361;
constexpr unsigned int REC_WAN_IF2 = 0x8000f231;
constexpr unsigned int REC_WAN0_IF3 = 0x8001000b;
constexpr unsigned int REC_WAN_IF3 = 0x8001018f;
constexpr unsigned int REC_LAN_MAC = 0x8000f341;
constexpr int GROUP_MAX = 20;
constexpr int PVC_FIRST_SEL = 5; /* bind_wan 5..11: PVC bind_wan - 4 */
constexpr int PVC_LAST_SEL = 11;
constexpr int WAN_PVC_BASE = 5; /* WAN index of PVC a is a + 5 */

bool pvc_selector(int s)
{
    return s >= PVC_FIRST_SEL && s <= PVC_LAST_SEL;
}

/* eth0 sub-interface of a WAN port, or nas8 for a VDSL primary WAN. */
std::string wan_base(const port_cfg &w)
{
    return w.dsl_type >= 3 ? std::string("nas8") : fmt("eth0.%d", w.pvid);
}

/* Name of every interface "ifconfig" lists: first word of each unindented
 * line, without the colon newer ifconfig puts after it. */
std::vector<std::string> listed_names(const std::string &out)
{
    std::vector<std::string> names;
    size_t pos = 0;
    while (pos < out.size()) {
        size_t end = out.find('\n', pos);
        if (end == std::string::npos)
            end = out.size();
        std::string line = out.substr(pos, end - pos);
        pos = end + 1;
        if (line.empty() || line[0] == ' ' || line[0] == '\t')
            continue;
        std::string name = line.substr(0, line.find_first_of(" \t"));
        if (!name.empty() && name.back() == ':')
            name.pop_back();
        if (name.size() < IFNAME_LEN && valid_ifname(name.c_str()))
            names.push_back(name);
    }
    return names;
}

} // namespace

std::vector<std::string> list_interfaces()
{
    return listed_names(run_capture({"ifconfig"}));
}

int check_bind_states(port_cfg *ports)
{
    for (int p = 1; p <= PORT_NUM; p++) {
        port_cfg &r = ports[p - 1];
        if (!r.is_lan)
            continue;
        int tag = r.wan_vid;
        if (r.bind_en == 0) {
            if (r.lan_group >= LAN_BR_NUM || r.lan_group < 0) {
                r.lan_group = 0;
                pb_log("RORT %d rebind to DHCP0 \n", p);
            }
            continue;
        }
        if (Interface == 0 && r.bind_wan == BIND_PRIMARY && have_adsl) {
            if (tag)
                set_port_interface_rt6(adsl[0], tag, 0, nullptr);
            pb_log("RORT %d bind to PVC%d WAN (tag: %d)\n", p, 0, tag);
            continue;
        }
        if (pvc_selector(r.bind_wan)) {
            if (tag)
                set_port_interface_rt6(adsl[r.bind_wan - 4], tag, 0, nullptr);
            pb_log("RORT %d bind to PVC%d WAN (tag: %d)\n", p, r.bind_wan - 4, tag);
            continue;
        }
        int t;
        if (r.bind_wan >= 0 && r.bind_wan <= 3) {
            t = r.bind_wan + 1;
        } else if (r.bind_wan == BIND_PRIMARY) {
            t = 0;
        } else {
            r.bind_wan = 0;
            t = 1;
        }
        port_cfg &target = ports[t];
        if (target.is_lan) {
            int w = 0;
            while (w < PORT_NUM && ports[w].is_lan)
                w++;
            if (w == PORT_NUM)
                continue;
            if (ports[w].dsl_type >= 3) {
                r.bind_wan = BIND_PRIMARY;
                if (tag)
                    set_port_interface_rt6("nas8", tag, 0, nullptr);
                pb_log("RORT %d rebind to local WAN \n", p);
            } else if (w == 0) {
                /* Record 0 is the primary WAN: selector 99, whose interface
                 * is PVC 0 on a DSL line (record 0 has no switch VLAN). */
                r.bind_wan = BIND_PRIMARY;
                std::string base =
                    (Interface == 0 && have_adsl) ? std::string(adsl[0]) : wan_base(ports[0]);
                if (tag)
                    set_port_interface_rt6(base.c_str(), tag, 0, nullptr);
                pb_log("RORT %d rebind to  WAN %d\n", p - 1, w);
            } else {
                r.bind_wan = w - 1;
                if (tag)
                    set_port_interface_rt6("eth0", ports[w].pvid, tag, nullptr);
                pb_log("RORT %d rebind to  WAN %d\n", p - 1, w);
            }
        } else {
            std::string base = wan_base(target);
            if (tag)
                set_port_interface_rt6(base.c_str(), tag, 0, nullptr);
            pb_log("RORT %d bind to  port%d WAN tag: %d %d\n", p, t, tag, target.pvid);
        }
    }
    return 0;
}

void replace_wan_if(int h, port_cfg *ports, port_cfg *wans, int i, int k, const char *name)
{
    const port_cfg &p = ports[i];
    int w_vid, w_tagged;
    if (k >= 0 && k < PORT_NUM) {
        w_vid = wans[k].wan_vid;
        w_tagged = wans[k].tagged;
    } else if (k >= WAN_PVC_BASE && k < WAN_PVC_BASE + PVC_NUM) {
        /* A PVC has no port record: its own VLAN setting is the WAN's tag. */
        w_vid = pvc_vlans[k - WAN_PVC_BASE].vid;
        w_tagged = pvc_vlans[k - WAN_PVC_BASE].tagged;
    } else {
        pb_log("Normal Bridge, no replace\n");
        return;
    }
    if (!((p.wan_vid == w_vid && w_tagged) || (p.wan_vid == 0 && !w_tagged))) {
        pb_log("Normal Bridge, no replace\n");
        return;
    }
    if (mode == 1 && Interface == 1 &&
        (p.bind_wan == BIND_PRIMARY || p.bind_wan == 0 || p.bind_wan == 1)) {
        st_put_text(h, REC_WAN_IF, name);
        st_put_text(h, REC_WAN_IF2, name);
        st_put_text(h, REC_WAN0_IF3, name);
        return;
    }
    st_put_text(h, REC_WAN_IF + k, name);
    st_put_text(h, REC_WAN_IF2 + k, name);
    st_put_text(h, k == 0 ? REC_WAN0_IF3 : REC_WAN_IF3 + k, name);
}

int add_bridge_if(int i, port_cfg *ports, int *ids, int n, int g, int create, int b)
{
    port_cfg &q = ports[i];
    if (create) {
        std::string w;
        if (q.bind_wan == BIND_PRIMARY && Interface == 0 && have_adsl) {
            w = adsl[0];
        } else if (b) {
            w = adsl[b - 1];
        } else if (Interface == 3) {
            w = "nas8";
        } else if (q.bind_wan == BIND_PRIMARY) {
            w = wan_base(ports[0]);
        } else if (q.bind_wan + 1 >= 0 && q.bind_wan + 1 < PORT_NUM) {
            w = fmt("eth0.%d", ports[q.bind_wan + 1].pvid);
        } else {
            pb_log("PORT %d bind_wan %d names no WAN interface\n", i + 1, q.bind_wan);
        }
        std::string br = fmt("brx%d", n);
        run({"/usr/sbin/brctl", "addbr", br});
        snprintf(q.br_name, sizeof(q.br_name), "%s", br.c_str());
        if (!w.empty()) {
            std::string member = q.wan_vid ? fmt("%s.%d", w.c_str(), q.wan_vid) : w;
            run_echo("addbr : ", {"/usr/sbin/brctl", "addif", br, member}, " \n");
        }
        run({"/sbin/ifconfig", br, "up"});
    }
    q.pvid = q.lan_vid;
    if (g)
        ids[g] = q.pvid;
    set_port_interface_rt6("eth0", q.pvid, 0, nullptr);
    std::string br = fmt("brx%d", n);
    if (q.tagged) {
        set_port_interface_rt6("eth0", q.pvid, q.lan_vid, nullptr);
        run({"/usr/sbin/brctl", "addif", br, fmt("eth0.%d.%d", q.pvid, q.lan_vid)});
    } else {
        run({"/usr/sbin/brctl", "addif", br, fmt("eth0.%d", q.pvid)});
    }
    return 0;
}

int set_vlan_bridge(int h, port_cfg *ports)
{
    int covered[PORT_NUM] = {0, 0, 0, 0, 0};
    int same[PORT_NUM] = {0, 0, 0, 0, 0};
    int ids[GROUP_MAX];
    int masks[GROUP_MAX];
    memset(ids, 0, sizeof(ids));
    memset(masks, 0, sizeof(masks));
    int g = 1;
    int n = 0;

    for (int p = 1; p <= PORT_NUM && g < GROUP_MAX && n < BRX_MAX; p++) {
        port_cfg &pr = ports[p - 1];
        if (pr.dsl_type || covered[p - 1] || pr.is_lan == 0 || pr.bind_en != 1)
            continue;
        masks[g] = 1 << (p - 1);
        bool joined = same[p - 1] != 0;
        if (joined) {
            ids[g] = pr.pvid;
        } else {
            int s = pr.bind_wan;
            int k = s == BIND_PRIMARY ? 0 : s + 1;
            int b = (s >= PVC_FIRST_SEL && s != BIND_PRIMARY && Interface == 0 && have_adsl) ? s - 3
                                                                                             : 0;
            std::string br = fmt("brx%d", n);
            replace_wan_if(h, ports, ports, p - 1, k, br.c_str());
            add_bridge_if(p - 1, ports, ids, n, g, 1, b);
        }
        for (int q = p + 1; p < PORT_NUM && q <= PORT_NUM; q++) {
            port_cfg &qr = ports[q - 1];
            if (covered[q - 1] || qr.is_lan == 0 || qr.dsl_type)
                continue;
            if (qr.bind_wan == pr.bind_wan && qr.wan_vid == pr.wan_vid &&
                qr.bind_en == pr.bind_en) {
                if (qr.tagged == pr.tagged && qr.lan_vid == pr.lan_vid) {
                    covered[q - 1] = 1;
                    pb_log("PORT %d and PORT %d will in same interface \n", p, q);
                    masks[g] |= 1 << (q - 1);
                    continue;
                }
                /* A port that joined an earlier bridge has no bridge of its
                 * own to offer: its peers were placed by that bridge's port. */
                if (joined)
                    continue;
                same[q - 1] = p;
            }
            /* Only a mark set by this port: an earlier port's mark was
             * handled by that port, on its own bridge. */
            if (same[q - 1] == p) {
                pb_log("PORT %d and PORT %d will in same Bridge \n", p, q);
                int k = 0;
                while (k < q - 1 && !(same[k] == same[q - 1] && ports[k].tagged == qr.tagged &&
                                      ports[k].lan_vid == qr.lan_vid))
                    k++;
                if (k < q - 1)
                    pb_log("Find Port %d is same interface with Port %d \n", q - 1, k);
                else
                    add_bridge_if(q - 1, ports, ids, n, 0, 0, 0);
            }
        }
        g++;
        n++;
    }
    set_vlan_bridge_reg(h, ids, masks, g);
    return n;
}

int set_vlan_bridge_reg(int, const int *ids, const int *masks, int count)
{
    for (int g = 1; g < count; g++) {
        int list[PORT_NUM + 1] = {0, 0, 0, 0, 0, 0};
        int c = 0;
        for (int p = 1; p <= PORT_NUM; p++)
            if (masks[g] & (1 << (p - 1)))
                list[c++] = p;
        pb_log("ID: %d , GROUP: %d %d %d %d %d\n", ids[g], list[0], list[1], list[2], list[3],
               list[4]);
        if (ids[g] && c)
            set_vlan_lanGroup(ids[g], list);
    }
    return 0;
}

void adjust_br_mac(int h)
{
    unsigned char m[6];
    if (st_mac_raw(h, REC_LAN_MAC, m, 0) != 6) {
        pb_log("read lan0 mac error");
        memcpy(m, mac, 6);
    }
    for (int n = 0; n < LAN_BR_NUM; n++)
        if (br_status[n])
            run({"ifconfig", fmt("br%d", n), "hw", "ether", mac_hex(m)});
}

int clear_all(int h)
{
    for (int n = 0; n < BRX_MAX; n++) {
        std::string br = fmt("brx%d", n);
        run({"ifconfig", br, "down"});
        run({"brctl", "delbr", br});
    }
    for (const std::string &name : list_interfaces())
        if (name.find("eth0.") != std::string::npos)
            run({"vconfig", "rem", name});
    for (const std::string &name : list_interfaces())
        if (name.compare(0, 3, "nas") == 0 && name.find('.') != std::string::npos)
            run({"vconfig", "rem", name});
    clear_ap(h, 1);
    run({"ebtables", "-D", "FORWARD", "-j", "vlan_forward"});
    run({"ebtables", "-D", "OUTPUT", "-j", "vlan_output"});
    /* nftables-based ebtables refuses to delete a chain that still holds rules */
    run({"ebtables", "-F", "vlan_output"});
    run({"ebtables", "-X", "vlan_output"});
    run({"ebtables", "-F", "vlan_forward"});
    run({"ebtables", "-X", "vlan_forward"});
    return 0;
}
