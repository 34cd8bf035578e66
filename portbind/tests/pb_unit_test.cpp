// The small rules of portbind that need no system: VLAN id allocation, the
// interface-name check that guards every name read from the store, and the
// port-number to switch-port map.
#include "portbind.h"

#include <gtest/gtest.h>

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
