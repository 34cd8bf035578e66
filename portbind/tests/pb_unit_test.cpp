// The small rules of portbind that need no system: VLAN id allocation, the
// interface-name check that guards every name read from the store, and the
// port-number to switch-port map.
#include "portbind.h"
#include "tavel.h"
#include "testdir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

namespace
{

TEST(VidAllocation, HandsOutTheRequestOrTheLowestFreeIdOnce)
{
    reset_run_state();
    EXPECT_EQ(get_available_vid(10), 10);
    EXPECT_EQ(get_available_vid(10), 1); // taken: lowest free
    EXPECT_EQ(get_available_vid(0), 2);  // no request
    EXPECT_EQ(get_available_vid(4094), 4094);
    EXPECT_EQ(get_available_vid(4095), 3); // reserved by 802.1Q, never handed out
    EXPECT_EQ(get_available_vid(-7), 4);
    EXPECT_EQ(vid_idx, 6);
}

TEST(VidAllocation, FailsOnceEverySlotIsUsed)
{
    reset_run_state();
    for (int i = 0; i < VID_SLOTS; i++)
        ASSERT_EQ(get_available_vid(100 + i), 100 + i);
    EXPECT_EQ(get_available_vid(5), -1);
    EXPECT_EQ(vid_idx, VID_SLOTS);
}

TEST(InterfaceNames, OnlyPlainNamesOfAtMostFifteenCharactersPass)
{
    struct {
        const char *name;
        bool ok;
    } cases[] = {
        {"eth0", true},
        {"eth0.4094.4094", true},
        {"nas_8-x", true},
        {"", false},
        {"eth0 1", false},
        {"eth0;reboot", false},
        {"$(reboot)eth", false},
        {"-eth0", false},
        {"eth0\n", false},
        {"a/b", false},
        {".", false},
        {"..", false},
        {"abcdefghijklmnop", false},
        {"abcdefghijklmno", true},
        {"eth0'x", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(valid_ifname(c.name), c.ok) << "\"" << c.name << "\"";
}

TEST(SwitchPorts, PortNumbersMapDownFromSwitchPortThree)
{
    reset_run_state();
    lan_switch_start = 0;
    const int plain[] = {-1, 3, 2, 1, 0, 0};
    for (int p = 0; p <= 5; p++)
        EXPECT_EQ(switch_port_of(p), plain[p]) << p;
    // with a DSL item in record 0, port 2 is the first switch port
    lan_switch_start = 1;
    const int dsl[] = {-1, -1, 3, 2, 1, 0};
    for (int p = 0; p <= 5; p++)
        EXPECT_EQ(switch_port_of(p), dsl[p]) << p;
    EXPECT_EQ(switch_port_of(6), 0);
    EXPECT_EQ(switch_port_of(7), -1);
}

} // namespace

namespace
{

/* A LAN MAC record shorter than six bytes counts as absent: the bridge gets
 * no member and no MAC command is built from bytes the store never gave. */
TEST(LanBridge, ShortMacRecordIsTreatedAsAbsent)
{
    TempDir dir;
    std::string tools = dir.sub("tools"), log = dir.path() + "commands";
    for (const char *tool : {"brctl", "ifconfig", "ebtables"}) {
        std::string p = tools + tool;
        std::ofstream(p) << "#!/bin/sh\necho \"$(basename \"$0\") $*\" >> '" << log << "'\n";
        ASSERT_EQ(chmod(p.c_str(), 0755), 0);
    }
    setenv("TAVEL_DIR", dir.path().c_str(), 1);
    setenv("PORTBIND_TOOLS", tools.c_str(), 1);
    int h = open_tavel(0, 0);
    ASSERT_GE(h, 0);
    const unsigned char full[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
    for (int n : {0, 1}) {
        ASSERT_EQ(write_tavel(h, 0x8000f331 + n, "eth1", 5, 0), 0);
        ASSERT_EQ(write_tavel(h, 0x8000f341 + n, full, n == 0 ? 3 : 6, 0), 0);
    }
    reset_run_state();
    EXPECT_EQ(set_br(0, h), -1);
    EXPECT_EQ(set_br(1, h), 0);
    close_tavel(h);
    unsetenv("PORTBIND_TOOLS");
    unsetenv("TAVEL_DIR");

    std::ifstream in(log);
    std::stringstream got;
    got << in.rdbuf();
    EXPECT_EQ(got.str().find("hw ether"), got.str().rfind("hw ether")) << got.str();
    EXPECT_NE(got.str().find("ifconfig eth1 hw ether 001122334455"), std::string::npos)
        << got.str();
    EXPECT_EQ(got.str().find("brctl addif br0"), std::string::npos) << got.str();
    EXPECT_NE(got.str().find("brctl addif br1 eth1"), std::string::npos) << got.str();
}

} // namespace
