/*
 * portbind: turns the port-binding settings of the configuration store into
 * bridges, VLAN sub-interfaces, switch VLANs, 802.1p maps and ebtables rules.
 *
 * One run is one short process on one thread. The globals below are the
 * run's model: read_config and read_ap_config fill them and the port and
 * wireless arrays (owned by main), the build steps read them and record what
 * they made (allocated VLAN ids, bridge flags, PVC names). Nothing outlives
 * the process except store writes and the system state the commands create.
 *
 * Every command is an argument vector started with fork/exec, never through
 * a shell, so no text read from the store can add a command or an option
 * that the configuration did not ask for. Interface names taken from the
 * store are checked before use.
 */
#ifndef PORTBIND_H
#define PORTBIND_H

#include <cstddef>
#include <string>
#include <vector>

constexpr int PORT_NUM = 5;      /* record 0 = primary WAN side, 1..4 = switch ports */
constexpr int AP_MAX = 30;       /* room in the wireless array */
constexpr int AP_STORE_MAX = 16; /* each wireless field owns 16 store ids */
constexpr int PVC_NUM = 8;       /* DSL PVC interfaces nas0..nas7 */
constexpr int LAN_BR_NUM = 4;    /* LAN bridges br0..br3 */
constexpr int BRX_MAX = 20;      /* binding bridges brx0..brx19 torn down by clear_all */
constexpr int VID_SLOTS = 20;    /* lan_vid_array, occupied_vid_array */
constexpr int VID_MAX = 4094;    /* 0 is "no tag", 4095 is reserved by 802.1Q */
constexpr int IFNAME_LEN = 16;   /* IFNAMSIZ of the target kernel */
constexpr int BIND_PRIMARY = 99; /* bind_wan: the primary (local) WAN */
constexpr int WAN_TYPE_BRIDGED = 2;
constexpr int WAN_TYPE_UNPUBLISHED = 80;

struct port_cfg {
    int is_lan;
    int bind_en;
    int lan_group;
    int tagged;
    int pvid;
    int wan_vid;
    int lan_vid;
    int bind_wan;
    int dsl_type;
    char br_name[IFNAME_LEN];
};

/* VLAN setting of one DSL PVC, kept so a binding bridge can compare tags. */
struct pvc_vlan {
    int tagged;
    int vid;
};

/* ---- run model (pb_config.cpp) ---- */
extern int have_adsl, have_vdsl, mode, Interface, virtual_wan, lan_switch_start;
extern int lan_vid_array[VID_SLOTS], array_idx;
extern int occupied_vid_array[VID_SLOTS], vid_idx;
extern int vlan_idx;
extern int br_status[LAN_BR_NUM];
extern unsigned char mac[6];
extern char adsl[PVC_NUM][IFNAME_LEN];
extern int wlanap_num, wlanap2_num;
extern pvc_vlan pvc_vlans[PVC_NUM];
extern const unsigned char default_mac[6];

/* Puts every global back to its start-of-run value (tests run several). */
void reset_run_state();
int read_config(int h, port_cfg *ports);
int read_ap_config(int h, port_cfg *aps);
/* Base MAC from the store, or the built-in default for a short or group address. */
void load_base_mac(int h);

/* ---- store access (pb_store.cpp); results as read_tavel unless noted ---- */
/* True and *v set only when the record holds exactly four bytes. */
bool st_int(int h, unsigned int id, int *v, int flag = 0);
void st_put_int(int h, unsigned int id, int v, int flag = 0);
/* True and m set only when the record holds exactly six bytes. */
bool st_mac(int h, unsigned int id, unsigned char *m, int flag = 0);
int st_mac_raw(int h, unsigned int id, unsigned char *m, int flag = 0);
void st_put_mac(int h, unsigned int id, const unsigned char *m);
/* Text stored with its terminating zero. */
void st_put_text(int h, unsigned int id, const char *s);
/* Bounded read of a text record into buf (always terminated); read_tavel's result. */
int st_text(int h, unsigned int id, char *buf, size_t size, int flag = 0);

/* ---- commands and log (pb_cmd.cpp) ---- */
using argv_t = std::vector<std::string>;
/* Runs the command and waits; exit status, or -1 when it could not start. */
int run(const argv_t &argv);
/* Runs the command and returns what it wrote to standard output. */
std::string run_capture(const argv_t &argv);
/* The command as one line, arguments joined by a blank. */
std::string cmd_line(const argv_t &argv);
/* Prints the command line with prefix/suffix around it, then runs it. */
int run_echo(const char *prefix, const argv_t &argv, const char *suffix);
void pb_log(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void pb_log_prio(int prio, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
/* A name that Linux takes as an interface name and no tool takes as an option. */
bool valid_ifname(const char *name);
std::string fmt(const char *f, ...) __attribute__((format(printf, 1, 2)));
std::string mac_hex(const unsigned char *m);

/* ---- WAN and LAN-group construction (pb_wan.cpp) ---- */
int get_available_vid(int k);
/* members: port numbers terminated by 0 */
int set_vlan_lanGroup(int id, const int *members);
int set_port_interface_rt6(const char *base, int a, int b, const unsigned char *m);
int set_8021p(const char *name, int p);
int set_br(int n, int h);
int config_multi_wan_lan(int h, port_cfg *ports);
void set_multiwan_if(int h, port_cfg *ports);
int set_adsl_wan_interface(int h, port_cfg *ports);
int set_virtual_wan(int h, port_cfg *ports);
/* Switch port behind port number p, or -1 when p has none. */
int switch_port_of(int p);

/* ---- binding bridges and teardown (pb_bind.cpp) ---- */
int check_bind_states(port_cfg *ports);
int set_vlan_bridge(int h, port_cfg *ports);
int add_bridge_if(int i, port_cfg *ports, int *ids, int n, int g, int create, int b);
void replace_wan_if(int h, port_cfg *ports, port_cfg *wans, int i, int k, const char *name);
int set_vlan_bridge_reg(int h, const int *ids, const int *masks, int count);
void adjust_br_mac(int h);
int clear_all(int h);
/* Interface names listed by "ifconfig", in listing order. */
std::vector<std::string> list_interfaces();

/* ---- wireless (pb_ap.cpp) ---- */
int check_ap_bind_states(port_cfg *ports, port_cfg *aps);
int config_ap(int h, port_cfg *aps);
int set_ap_vlan(int h, port_cfg *aps, port_cfg *ports, int *counter);
int set_ap_bridge(int h, int i, port_cfg *aps, port_cfg *ports, int n);
int add_ap_br(port_cfg *aps);
int clear_ap(int h, int radio);

/* ---- switch port control (portbind.cpp) ---- */
void port_disable();
void port_enable();

#endif
