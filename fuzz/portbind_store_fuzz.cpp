// portbind's reading of the store: port, WAN, PVC and wireless records and
// the base MAC, then the binding normalisation that works on what was read.
// The input is a list of records: one byte picking a record id (a base id
// plus an index, as portbind addresses its per-port records), one length
// byte, then the value. Commands go to stand-ins that do nothing.
#include "fuzz_util.h"
#include "portbind.h"
#include "tavel.h"

#include <sys/stat.h>

namespace
{

const unsigned int base_ids[] = {
    0x933001,   5,          0x10086,    0x410013, 0x10003,    0x10084,    0x10023,
    0x10085,    0x8000f101, 0x100ff,    0x932041, 0x9320c1,   0x932001,   0x932011,
    0x932031,   0x932051,   0x932061,   0x10110,  0x80004230, 0x190002,   0x932100,
    0x932110,   0x932120,   0x932130,   0x932140, 0x932150,   0x80930050, 0x8000f331,
    0x8000f341, 0x8000f361, 0x8000f371, 0x1011f,  0x9300bf,   0x8000f231, 0x8001018f,
};
const unsigned int id_count = sizeof(base_ids) / sizeof(base_ids[0]);

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const std::string dir = [] {
        std::string d = fuzz_dir() + "store/";
        mkdir(d.c_str(), 0755);
        setenv("TAVEL_DIR", d.c_str(), 1);
        /* the wireless binding check adds VLAN interfaces: every tool is
         * a stand-in that does nothing */
        std::string tools = fuzz_dir() + "tools/";
        mkdir(tools.c_str(), 0755);
        for (const char *t : {"vconfig", "ifconfig", "brctl", "ebtables", "ethcmd"}) {
            std::string path = tools + t;
            const uint8_t script[] = "#!/bin/sh\nexit 0\n";
            fuzz_write_file(path, script, sizeof(script) - 1);
            chmod(path.c_str(), 0755);
        }
        setenv("PORTBIND_TOOLS", tools.c_str(), 1);
        return d;
    }();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    mkdir(dir.c_str(), 0755);
    int h = open_tavel(0, 0);
    if (h < 0)
        abort();
    size_t i = 0;
    while (i + 2 <= size) {
        unsigned int pick = data[i];
        size_t len = data[i + 1];
        i += 2;
        if (len > size - i)
            len = size - i;
        unsigned int id = base_ids[(pick & 0x3f) % id_count] + (pick >> 6) * 5 + (pick & 1);
        write_tavel(h, id, data + i, static_cast<int>(len), 0);
        i += len;
    }
    reset_run_state();
    port_cfg ports[PORT_NUM] = {};
    port_cfg aps[AP_MAX] = {};
    load_base_mac(h);
    if (read_config(h, ports) == 0) {
        check_bind_states(ports);
        read_ap_config(h, aps);
        check_ap_bind_states(ports, aps);
    }
    for (int n = 0; n < LAN_BR_NUM; n++) {
        char name[IFNAME_LEN];
        if (st_text(h, 0x8000f331 + n, name, sizeof(name), 4) >= 0)
            valid_ifname(name);
    }
    close_tavel(h);
    return 0;
}
