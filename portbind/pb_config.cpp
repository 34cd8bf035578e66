/*
 * pb_config: loads the port-binding configuration into the run's model.
 *
 * read_config fills the five port records (cleared by main) and the global
 * settings; read_ap_config fills the wireless records. Values the later
 * steps use as VLAN ids or bridge indexes are brought into range here, once,
 * so no step ever builds a name or an index from an out-of-range number:
 * a VLAN id outside 0..4094 counts as "no id" and a LAN group outside 0..3
 * falls back to group 0, each with a log line.
 */
#include "portbind.h"
#include "tavel.h"

#include <cstdio>
#include <cstring>

// State of one run, shared with the other steps. The loaders count on the start values from
// reset_run_state, since st_int leaves a variable alone when its record is missing or not four
// bytes long.
int have_adsl, have_vdsl, mode, Interface, virtual_wan, lan_switch_start;
int lan_vid_array[VID_SLOTS], array_idx;
int occupied_vid_array[VID_SLOTS], vid_idx;
int vlan_idx;
int br_status[LAN_BR_NUM];
unsigned char mac[6];
char adsl[PVC_NUM][IFNAME_LEN];
int wlanap_num, wlanap2_num;
pvc_vlan pvc_vlans[PVC_NUM];
/* Locally administered unicast: used when the store has no usable base MAC. */
const unsigned char default_mac[6] = {0x02, 0x10, 0x18, 0x00, 0x00, 0x01};

namespace
{

constexpr unsigned int REC_SEEN = 0x933001;
constexpr unsigned int REC_PLATFORM = 5;
constexpr unsigned int REC_HAVE_ADSL = 0x10086;
constexpr unsigned int REC_HAVE_VDSL = 0x410013;
constexpr unsigned int REC_WAN0_TYPE = 0x10003;
constexpr unsigned int REC_MODE = 0x10084;
constexpr unsigned int REC_INTERFACE = 0x10023;
constexpr unsigned int REC_VIRTUAL_WAN = 0x10085;
constexpr unsigned int REC_LOADED = 0x8000f101;
constexpr unsigned int REC_WAN_EN = 0x100ff;
constexpr unsigned int REC_IS_LAN = 0x932041;
constexpr unsigned int REC_TAGGED = 0x9320c1;
constexpr unsigned int REC_WAN_VID = 0x932001;
constexpr unsigned int REC_LAN_VID = 0x932011;
constexpr unsigned int REC_BIND_EN = 0x932031;
constexpr unsigned int REC_BIND_WAN = 0x932051;
constexpr unsigned int REC_LAN_GROUP = 0x932061;
constexpr unsigned int REC_MAC_COPY_FIRST = 0x10110;
constexpr unsigned int REC_MAC_COPY_LAST = 0x1011e;
// Turns a source record into its destination: 0x10110 + 0x7ffff262 is 0x8000f372, which
// set_multiwan_if reads as the MAC of WAN 1.
constexpr unsigned int MAC_COPY_OFFSET = 0x7ffff262;
constexpr unsigned int REC_BASE_MAC = 0x80004230;
constexpr unsigned int REC_AP_NUM = 0x190002;
// The AP index is added to these bases, which lie 16 apart, so an index of 16 would land in the
// next setting's records.
constexpr unsigned int REC_AP_LAN_VID = 0x932100;
constexpr unsigned int REC_AP_WAN_VID = 0x932110;
constexpr unsigned int REC_AP_TAGGED = 0x932120;
constexpr unsigned int REC_AP_LAN_GROUP = 0x932130;
constexpr unsigned int REC_AP_BIND_WAN = 0x932140;
constexpr unsigned int REC_AP_BIND_EN = 0x932150;

/* A VLAN id from the store: 0..4094, anything else is taken as "none". */
int vid_in_range(const char *what, int idx, int v)
{
    if (v >= 0 && v <= VID_MAX)
        return v;
    pb_log("record %d: %s %d out of range, ignored\n", idx, what, v);
    return 0;
}

/* Four LAN bridges exist; any other index would name no bridge. */
int group_in_range(int num, int g)
{
    if (g >= 0 && g < LAN_BR_NUM)
        return g;
    pb_log("RORT %d rebind to DHCP0 \n", num);
    return 0;
}

} // namespace

// Must run before read_config, which appends to lan_vid_array at array_idx and counts
// lan_switch_start up from its current value.
void reset_run_state()
{
    have_adsl = have_vdsl = mode = Interface = virtual_wan = lan_switch_start = 0;
    memset(lan_vid_array, 0, sizeof(lan_vid_array));
    memset(occupied_vid_array, 0, sizeof(occupied_vid_array));
    array_idx = vid_idx = vlan_idx = 0;
    memset(br_status, 0, sizeof(br_status));
    memcpy(mac, default_mac, sizeof(mac));
    // Provisional names; set_adsl_wan_interface renumbers those of the enabled PVCs without gaps.
    for (int a = 0; a < PVC_NUM; a++)
        snprintf(adsl[a], IFNAME_LEN, "nas%d", a);
    wlanap_num = wlanap2_num = 0;
    memset(pvc_vlans, 0, sizeof(pvc_vlans));
}

void load_base_mac(int h)
{
    unsigned char m[6];
    // Bit 0x01 of the first byte marks a multicast address, which cannot be an interface's own: a
    // first byte of 01 is refused, 02 is accepted.
    if (st_mac(h, REC_BASE_MAC, m, 0x80) && !(m[0] & 0x01))
        memcpy(mac, m, 6);
    else
        memcpy(mac, default_mac, 6);
}

int read_config(int h, port_cfg *ports)
{
    int seen = 0;
    st_int(h, REC_SEEN, &seen);
    if (seen == 0)
        st_put_int(h, REC_SEEN, 0);
    write_tavel(h, REC_PLATFORM, "KESTAN", 7, 0);
    st_int(h, REC_HAVE_ADSL, &have_adsl);
    st_int(h, REC_HAVE_VDSL, &have_vdsl);
    int scratch = 0;
    st_int(h, REC_WAN0_TYPE, &scratch);
    st_int(h, REC_MODE, &mode);
    st_int(h, REC_INTERFACE, &Interface);
    st_int(h, REC_VIRTUAL_WAN, &virtual_wan);
    st_put_int(h, REC_LOADED, 5, 1);

    // With virtual WANs only record 1 can be a further WAN, and records 2 to 4 become LAN whatever
    // their enable record says. The value 5 sets no limit, as the last index is 4.
    int wan_ports = virtual_wan ? 1 : 5;
    for (int i = 0; i < PORT_NUM; i++) {
        port_cfg &r = ports[i];
        r.dsl_type = 0;
        if (i == 0) {
            r.is_lan = 0;
            // The test for both flags has to come first, since each single test would match as
            // well. Later steps compare by threshold: from 2 on set_multiwan_if handles the record
            // as DSL, from 3 on wan_base names it nas8.
            if (have_vdsl && have_adsl)
                r.dsl_type = 4;
            else if (have_vdsl)
                r.dsl_type = 3;
            else if (have_adsl)
                r.dsl_type = 2;
        } else {
            int en = 0;
            st_int(h, REC_WAN_EN + i, &en);
            r.is_lan = (i <= wan_ports && en) ? 0 : 1;
        }
        st_put_int(h, REC_IS_LAN + i, r.is_lan);
        st_int(h, REC_TAGGED + i, &r.tagged);
        st_int(h, REC_WAN_VID + i, &r.wan_vid);
        r.wan_vid = vid_in_range("wan_vid", i, r.wan_vid);
        // A WAN needs a nonzero id, as 0 means none. The default differs per record, 2 for record
        // 0 up to 6 for record 4, and is stored so that the store agrees with this run.
        if (!r.is_lan && r.wan_vid == 0) {
            pb_log("WAN %d do not have vid", i);
            r.wan_vid = i + 2;
            st_put_int(h, REC_WAN_VID + i, r.wan_vid);
        }
        st_int(h, REC_LAN_VID + i, &r.lan_vid);
        r.lan_vid = vid_in_range("lan_vid", i, r.lan_vid);
        if (r.is_lan && r.lan_vid == 0) {
            pb_log("LAN %d do not have vid", i);
            r.lan_vid = 1;
            st_put_int(h, REC_LAN_VID + i, r.lan_vid);
        }
        // WAN records are entered too, so slot i belongs to record i; config_multi_wan_lan keeps
        // WAN VLANs off these ids.
        if (array_idx < VID_SLOTS)
            lan_vid_array[array_idx++] = r.lan_vid;
        st_int(h, REC_BIND_EN + i, &r.bind_en);
        st_int(h, REC_BIND_WAN + i, &r.bind_wan);
        st_int(h, REC_LAN_GROUP + i, &r.lan_group);
        r.lan_group = group_in_range(i + 1, r.lan_group);
    }

    // Record 1 takes over as WAN and record 0 turns into a LAN port. This comes after the loop, so
    // the default ids above were chosen by the earlier roles.
    if (Interface == 1) {
        ports[0].is_lan = 1;
        ports[1].is_lan = 0;
        st_put_int(h, REC_IS_LAN + 1, 0);
        st_put_int(h, REC_IS_LAN, 1);
    } else if (Interface == 2) {
        // Bindings are dropped for this run only; the stored bind records stay as they are.
        for (int i = 0; i < PORT_NUM; i++)
            ports[i].bind_en = 0;
    }

    // Only record 0 can have a dsl_type, so this ends as 0 or 1. With 1, switch_port_of counts
    // from port 2, because the DSL record uses no switch port.
    for (int i = 0; i < PORT_NUM && ports[i].dsl_type; i++)
        lan_switch_start++;

    for (unsigned int id = REC_MAC_COPY_FIRST; id <= REC_MAC_COPY_LAST; id++) {
        unsigned char m[6];
        if (st_mac(h, id, m, 0x80))
            st_put_mac(h, id + MAC_COPY_OFFSET, m);
    }

    // The chains must exist before a rule can jump to them, and before pb_wan adds its own rules
    // to them. clear_all takes the jumps and chains away again.
    run({"ebtables", "-N", "vlan_forward"});
    run({"ebtables", "-N", "vlan_output"});
    run({"ebtables", "-A", "FORWARD", "-j", "vlan_forward"});
    run({"ebtables", "-A", "OUTPUT", "-j", "vlan_output"});
    return 0;
}

int read_ap_config(int h, port_cfg *aps)
{
    st_int(h, REC_AP_NUM, &wlanap_num);
    if (wlanap_num < 0 || wlanap_num > AP_STORE_MAX) {
        pb_log("Wireless NUM %d out of range, using %d\n", wlanap_num,
               wlanap_num < 0 ? 0 : AP_STORE_MAX);
        wlanap_num = wlanap_num < 0 ? 0 : AP_STORE_MAX;
    }
    pb_log("Wireless NUM: %d \n", wlanap_num + wlanap2_num);
    // AP_MAX bounds the index even if the two counts together exceed it.
    for (int i = 0; i < wlanap_num + wlanap2_num && i < AP_MAX; i++) {
        port_cfg &a = aps[i];
        st_int(h, REC_AP_LAN_VID + i, &a.lan_vid);
        a.lan_vid = vid_in_range("AP lan_vid", i, a.lan_vid);
        if (a.lan_vid == 0) {
            a.lan_vid = 1;
            st_put_int(h, REC_AP_LAN_VID + i, 1);
        }
        st_int(h, REC_AP_WAN_VID + i, &a.wan_vid);
        // Unlike lan_vid, a wan_vid of 0 gets no default here and stays 0.
        a.wan_vid = vid_in_range("AP wan_vid", i, a.wan_vid);
        st_int(h, REC_AP_TAGGED + i, &a.tagged);
        st_int(h, REC_AP_LAN_GROUP + i, &a.lan_group);
        a.lan_group = group_in_range(i + 1, a.lan_group);
        st_int(h, REC_AP_BIND_WAN + i, &a.bind_wan);
        st_int(h, REC_AP_BIND_EN + i, &a.bind_en);
    }
    return 0;
}
