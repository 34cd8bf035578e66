/*
 * portbind: command line and run modes.
 *
 * main owns the store handle and the port and wireless arrays for the whole
 * run and calls the steps in their fixed order: load, WAN and LAN groups,
 * bindings, wireless, then the binding bridges with the switch ports held
 * down, and the bridge MACs last. -r and -c tear down first.
 */
#include "portbind.h"
#include "tavel.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <syslog.h>
#include <unistd.h>

namespace
{

enum run_mode { RUN_ALL = 0, RUN_RESTART = 1, RUN_CLEAR = 2, RUN_RESET_WAN = 3 };

void show_usage()
{
    puts("Usage:\n-c clear all interface\n-r restart vlantag\n-p print vlan member info\n-w "
         "reset_wan");
}

/* The configure sequence shared by the plain run and the restart. */
void configure(int h, port_cfg *ports, port_cfg *aps, bool restart)
{
    read_config(h, ports);
    config_multi_wan_lan(h, ports);
    check_bind_states(ports);
    read_ap_config(h, aps);
    check_ap_bind_states(ports, aps);
    port_disable();
    int bridges = set_vlan_bridge(h, ports);
    port_enable();
    config_ap(h, aps);
    set_ap_vlan(h, aps, ports, &bridges);
    if (restart)
        add_ap_br(aps);
    adjust_br_mac(h);
}

} // namespace

void port_disable()
{
    run({"ethcmd", "eth0", "lanchip", "disable"});
}

void port_enable()
{
    run({"ethcmd", "eth0", "lanchip", "enable"});
}

int main(int argc, char **argv)
{
    static const struct option longopts[] = {
        {"restart", no_argument, nullptr, 'r'},         {"clear", no_argument, nullptr, 'c'},
        {"reset_wan", no_argument, nullptr, 'w'},       {"print", no_argument, nullptr, 'p'},
        {"p_restart", required_argument, nullptr, 's'}, {nullptr, 0, nullptr, 0}};

    openlog("portbind", LOG_PID, LOG_USER);
    reset_run_state();
    int h = open_tavel(0, 0);
    int run_mode = RUN_ALL;
    int opt;
    while ((opt = getopt_long(argc, argv, "rcwps:", longopts, nullptr)) != -1) {
        switch (opt) {
        case 'r':
            run_mode = RUN_RESTART;
            break;
        case 'c':
            run_mode = RUN_CLEAR;
            break;
        case 'w':
            run_mode = RUN_RESET_WAN;
            break;
        case 'p':
            return 0;
        case 's': {
            int secs = atoi(optarg);
            port_disable();
            sleep(secs > 0 ? static_cast<unsigned int>(secs) : 0);
            port_enable();
            return 0;
        }
        default:
            show_usage();
            return 0;
        }
    }

    port_cfg ports[PORT_NUM];
    port_cfg aps[AP_MAX];
    memset(ports, 0, sizeof(ports));
    memset(aps, 0, sizeof(aps));
    if (h < 0) {
        pb_log_prio(LOG_USER | LOG_ERR, "fail to open tavel\n");
        return -1;
    }
    load_base_mac(h);
    run({"ethcmd", "vlan", "active", "1"});

    switch (run_mode) {
    case RUN_ALL:
        configure(h, ports, aps, false);
        close_tavel(h);
        break;
    case RUN_RESET_WAN:
        read_config(h, ports);
        config_multi_wan_lan(h, ports);
        check_bind_states(ports);
        read_ap_config(h, aps);
        check_ap_bind_states(ports, aps);
        return 0;
    case RUN_CLEAR:
        clear_all(h);
        close_tavel(h);
        break;
    case RUN_RESTART:
        clear_all(h);
        configure(h, ports, aps, true);
        close_tavel(h);
        break;
    }
    return 0;
}
