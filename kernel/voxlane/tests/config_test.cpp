/*
 * voxlane configuration: the checks of a ConfigNode with their error codes,
 * the register values they produce, the time-slot layout, the register dump
 * and the debug gates, all read back from the simulated controller.
 */
#include "fixture.h"

#include "kdelay.h"
#include "kirq.h"

#include <cerrno>
#include <cstdio>
#include <functional>

namespace
{

/* pcmCtrl after the default record, from the reset value 0x0500040a: bits
 * 31, 26 (valid), 24 (out of reset), 18 (ctrlBits18to22 = 1), 17, 16, 12 and
 * 2..1 (ctrlBits1to3 = 3); bits 10 and 3 of the reset value are cleared. */
constexpr u32 kDefaultCtrl = 0x85071006u;

// The expected state is what init_module leaves behind: pcmConfig restarts the controller first,
// which builds both rings and turns transmit on, and only then applies the default record.
TEST_F(Voxlane, LoadConfiguresControllerWithDefaults)
{
    EXPECT_EQ(reg(PCM_CTRL), kDefaultCtrl);
    EXPECT_EQ(reg(TXRX_DMA), 0x03000001u); /* two channels, transmit on, receive off */
    // Bits 3 and 5, the receive-done and ring-exhausted interrupts that pcmIntHandler serves.
    // pcmConfigSetup writes this mask as its last step, so a nonzero value also shows that the
    // record was accepted.
    EXPECT_EQ(reg(PCM_INTMASK), 0x28u);
    EXPECT_EQ(reg(TXRX_RING_SIZE_OFF), 0x9fu);
    // The engine walks physical addresses, while txRing and rxRing hold the kernel segment
    // addresses the CPU uses.
    EXPECT_EQ(reg(TX_RING_BASE), CPHYSADDR(txRing));
    EXPECT_EQ(reg(RX_RING_BASE), CPHYSADDR(rxRing));
    EXPECT_NE(txRing, 0u);
    EXPECT_NE(rxRing, 0u);
    // init_module ORs these two bits into the SoC control register after the configuration.
    EXPECT_EQ(pcmsim_soc_reg(0x1fb00860u) & 3u, 3u);
    EXPECT_EQ(curConfigNode.chNum, 2);
    EXPECT_EQ(curConfigNode.sampleNum, 160u);
    EXPECT_EQ(curConfigNode.rxQueueLimit, 300u);
    // Loading arms no receive descriptors; pcmRecv is what sets this flag and enables the receive
    // DMA.
    EXPECT_EQ(pcmIntStart, 0);
    EXPECT_EQ(pcmsim_get_stats().early_latch, 0u);
    /* line 12 is taken by the driver */
    EXPECT_EQ(request_irq(PCM_IRQ, pcmIntHandler, 0, "other", nullptr), -EBUSY);
    EXPECT_STREQ(pcmIdentifier(), "QD4420");
    EXPECT_STREQ(dsp.identifier(), "QD4420");
}

// spoil damages a copy of a valid record, and err is the code pcmConfigSetup must report for it.
struct RejectCase {
    const char *name;
    std::function<void(ConfigNode &)> spoil;
    int err;
};

// The codes don't follow the order of the checks: 1 to 4 and 6 to 8 are tested first, then 5, then
// 10 and 11. A record wrong in both ctrlBits8to9 and ctrlBit0 therefore reports 8, not 5. The
// limits are tight: 1021 samples and 9 channels are the first values refused, 1020 and 8 the last
// accepted.
const RejectCase kRejects[] = {
    {"ctrlBits18to22 32", [](ConfigNode &c) { c.ctrlBits18to22 = 32; }, 1},
    {"ctrlBit17 2", [](ConfigNode &c) { c.ctrlBit17 = 2; }, 2},
    {"ctrlBit16 2", [](ConfigNode &c) { c.ctrlBit16 = 2; }, 3},
    {"ctrlBit10 2", [](ConfigNode &c) { c.ctrlBit10 = 2; }, 4},
    {"ctrlBits8to9 1", [](ConfigNode &c) { c.ctrlBits8to9 = 1; }, 5},
    {"ctrlBits8to9 4", [](ConfigNode &c) { c.ctrlBits8to9 = 4; }, 5},
    {"ctrlBit4 2", [](ConfigNode &c) { c.ctrlBit4 = 2; }, 6},
    {"ctrlBits1to3 6", [](ConfigNode &c) { c.ctrlBits1to3 = 6; }, 7},
    {"ctrlBit0 2", [](ConfigNode &c) { c.ctrlBit0 = 2; }, 8},
    {"sampleNum 1021", [](ConfigNode &c) { c.sampleNum = 1021; }, 10},
    {"chNum 9", [](ConfigNode &c) { c.chNum = 9; }, 11},
    /* the first failing check in the fixed order wins */
    {"17 and 0", [](ConfigNode &c) { c.ctrlBit17 = 2, c.ctrlBit0 = 2; }, 2},
    {"8to9 and 0", [](ConfigNode &c) { c.ctrlBits8to9 = 1, c.ctrlBit0 = 2; }, 8},
    {"8to9 and sampleNum", [](ConfigNode &c) { c.ctrlBits8to9 = 1, c.sampleNum = 5000; }, 5},
    {"sampleNum and chNum", [](ConfigNode &c) { c.sampleNum = 1021, c.chNum = 200; }, 10},
};

TEST_F(Voxlane, RejectedRecordsReportTheirErrorCode)
{
    ConfigNode good = defaults();
    // Four channels give the channel mask 0x0f, which can be told apart from the 0x03 of the
    // default two channels when the mask is checked after a rejection.
    good.chNum = 4;
    good.chWide[1] = 1;
    apply(good);
    ConfigNode active = curConfigNode;
    for (const auto &c : kRejects) {
        SCOPED_TRACE(c.name);
        ConfigNode bad = good;
        c.spoil(bad);
        int err = 0;
        EXPECT_EQ(pcmConfig(&bad, &err), 0);
        EXPECT_EQ(err, c.err);
        /* masked, not valid, rings fresh with transmit on; the channel mask
         * of the last good record is untouched */
        EXPECT_EQ(reg(PCM_INTMASK), 0u);
        // pcmConfig drops the latch before the record is checked, and only a successful setup
        // raises it again. The restart in between rewrites pcmCtrl from its current value, so the
        // latch stays low.
        EXPECT_EQ(reg(PCM_CTRL) & CTRL_CFG_VALID, 0u);
        // The restart comes before the checks, so transmit is on even though the record fails,
        // while setup returns before it reaches the channel mask write.
        EXPECT_EQ(reg(TXRX_DMA), 0x0f000001u);
        EXPECT_NE(txRing, 0u);
        EXPECT_EQ(reg(TX_RING_BASE), CPHYSADDR(txRing));
        /* a rejected record never becomes the active one */
        EXPECT_EQ(memcmp(&curConfigNode, &active, sizeof(active)), 0);
    }
    // A rejection leaves the controller masked and not valid, but the next good record brings it
    // back without a reload.
    apply(good);
    EXPECT_EQ(reg(PCM_INTMASK), 0x28u);
    EXPECT_NE(reg(PCM_CTRL) & CTRL_CFG_VALID, 0u);
}

// The register is compared under mask. A mask and expectation of 0 make that comparison hold
// trivially, leaving the case to the checks shared by all records.
struct AcceptCase {
    const char *name;
    std::function<void(ConfigNode &)> set;
    int regIdx;
    u32 mask;
    u32 expect;
};

// Expected values are the field shifted into place: five channels give (1 << 5) - 1 = 0x1f at bit
// 24, and ctrlBits1to3 = 5 gives 5 << 1 = 0xa under mask 0xe. Zero channels is valid and gives an
// empty mask.
const AcceptCase kAccepts[] = {
    {"chNum 8", [](ConfigNode &c) { c.chNum = 8; }, TXRX_DMA, 0xff000000u, 0xff000000u},
    {"chNum 0", [](ConfigNode &c) { c.chNum = 0; }, TXRX_DMA, 0xff000000u, 0x00000000u},
    {"chNum 5", [](ConfigNode &c) { c.chNum = 5; }, TXRX_DMA, 0xff000000u, 0x1f000000u},
    {"sampleNum 1020", [](ConfigNode &c) { c.sampleNum = 1020; }, PCM_CTRL, 0, 0},
    {"ctrlBits8to9 2", [](ConfigNode &c) { c.ctrlBits8to9 = 2; }, PCM_CTRL, 0x300u, 0x200u},
    {"ctrlBits8to9 3", [](ConfigNode &c) { c.ctrlBits8to9 = 3; }, PCM_CTRL, 0x300u, 0x300u},
    {"ctrlBits18to22 31", [](ConfigNode &c) { c.ctrlBits18to22 = 31; }, PCM_CTRL, 0x7c0000u,
     0x7c0000u},
    {"ctrlBits1to3 5", [](ConfigNode &c) { c.ctrlBits1to3 = 5; }, PCM_CTRL, 0xeu, 0xau},
    {"ctrlBit10 ctrlBit4 ctrlBit0",
     [](ConfigNode &c) { c.ctrlBit10 = 1, c.ctrlBit4 = 1, c.ctrlBit0 = 1; }, PCM_CTRL, 0x411u,
     0x411u},
    {"ctrlBit17 ctrlBit16 off", [](ConfigNode &c) { c.ctrlBit17 = 0, c.ctrlBit16 = 0; }, PCM_CTRL,
     0x30000u, 0u},
};

TEST_F(Voxlane, BoundaryRecordsAreAccepted)
{
    for (const auto &c : kAccepts) {
        SCOPED_TRACE(c.name);
        ConfigNode cfg = defaults();
        c.set(cfg);
        apply(cfg);
        EXPECT_EQ(reg(c.regIdx) & c.mask, c.expect);
        /* always: bit 31 and 12 set, 11 clear, valid, out of reset */
        EXPECT_EQ(reg(PCM_CTRL) & 0x85001800u, 0x85001000u);
        EXPECT_EQ(curConfigNode.chNum, cfg.chNum);
        EXPECT_EQ(curConfigNode.sampleNum, cfg.sampleNum);
    }
}

// An out-of-range ctrlMode is not an error; setup just leaves bit 25 as it reads it. Each step
// thus depends on the one before, and mode 2 is tried once after a 1 and once after a 0 to show
// that both values survive.
TEST_F(Voxlane, CtrlModeOutsideZeroOrOneKeepsBit25)
{
    const struct {
        u32 mode;
        u32 bit25;
    } steps[] = {{1, 1}, {2, 1}, {0xffffffffu, 1}, {0, 0}, {2, 0}, {1, 1}};
    for (const auto &s : steps) {
        ConfigNode cfg = defaults();
        cfg.ctrlMode = s.mode;
        apply(cfg);
        EXPECT_EQ((reg(PCM_CTRL) >> 25) & 1u, s.bit25) << "ctrlMode " << s.mode;
    }
}

// pair[n] is the register for channels 2n, in the low half, and 2n + 1, in the high half.
struct SlotCase {
    const char *name;
    u8 wide[8];
    u8 chNum;
    u32 pair[4];
};

// Each half is the start bit, plus 0x1000 for a 16-bit channel; any nonzero chWide counts as
// 16-bit. In the mixed case channel 2 starts at 24 (0x1018) and channel 3, with chWide 7, at 40
// (0x1028), giving 0x10281018.
const SlotCase kSlots[] = {
    {"all 8-bit", {0, 0, 0, 0, 0, 0, 0, 0}, 8, {0x00080000, 0x00180010, 0x00280020, 0x00380030}},
    {"all 16-bit", {1, 1, 1, 1, 1, 1, 1, 1}, 8, {0x10101000, 0x10301020, 0x10501040, 0x10701060}},
    /* starts 0,16,24,40,56,64,72,88; every register written whatever chNum */
    {"mixed, two active",
     {1, 0, 1, 7, 0, 0, 0xff, 0},
     2,
     {0x00101000, 0x10281018, 0x00400038, 0x00581048}},
};

TEST_F(Voxlane, TimeSlotLayoutPacksChannelsBackToBack)
{
    for (const auto &c : kSlots) {
        SCOPED_TRACE(c.name);
        ConfigNode cfg = defaults();
        cfg.chNum = c.chNum;
        memcpy(cfg.chWide, c.wide, 8);
        apply(cfg);
        for (int n = 0; n < 4; n++) {
            EXPECT_EQ(reg(TX_TIMESLOT_CFG0 + n), c.pair[n]) << "pair " << n;
            EXPECT_EQ(reg(RX_TIMESLOT_CFG0 + n), c.pair[n]) << "pair " << n;
        }
    }
}

// Levels 1, 2 and 3 become 1, 3 and 7 and others become 0; a category of 8 or more becomes 0. The
// result shows only in curConfigNode, because pcmConfig normalises its own copy of the record.
TEST_F(Voxlane, DebugFieldsAreNormalised)
{
    const struct {
        u32 level, category, wantLevel, wantCategory;
    } cases[] = {{1, 1, 1, 1}, {2, 7, 3, 7}, {3, 8, 7, 0}, {4, 9, 0, 0}, {0, 2, 0, 2}};
    for (const auto &c : cases) {
        ConfigNode cfg = defaults();
        cfg.dbgLevel = c.level;
        cfg.dbgCategory = c.category;
        apply(cfg);
        EXPECT_EQ(curConfigNode.dbgLevel, c.wantLevel) << "level " << c.level;
        EXPECT_EQ(curConfigNode.dbgCategory, c.wantCategory) << "category " << c.category;
    }
}

TEST_F(Voxlane, RegisterDumpListsEveryRegisterButIsr)
{
    /* a pending status bit outside INTMask: the dump must not acknowledge it */
    pcmsim_inject_isr(1u << 1);
    const char *dump = regGetAll(dbg);
    std::string s(dump);
    EXPECT_EQ(s.rfind("--Reg Map--\n", 0), 0u);
    EXPECT_EQ(s.find("name:ISR "), std::string::npos);
    size_t entries = 0;
    for (size_t at = 0; (at = s.find("name:", at)) != std::string::npos; at++)
        entries++;
    // The table has 17 registers, and ISR is skipped.
    EXPECT_EQ(entries, 16u);
    char line[128];
    snprintf(line, sizeof(line), "name:pcmCtrl Addr:0x%08lx value:0x%08lx\n----\n",
             static_cast<unsigned long>(regMap[PCM_CTRL].addr),
             static_cast<unsigned long>(kDefaultCtrl));
    EXPECT_NE(s.find(line), std::string::npos) << s;
    // This is the last table entry, so finding it shows that the dump was not cut short by the
    // buffer size.
    EXPECT_NE(s.find("name:txRxDMA Addr:"), std::string::npos);
    EXPECT_EQ(reg(PCM_ISR) & 2u, 2u);
    EXPECT_LT(s.size(), static_cast<size_t>(PCM_DBG_BUF_SIZE));
    /* the table keeps the controller's uncached addresses */
    for (int i = 0; i < PCM_REG_NUM; i++) {
        // Index and offset must stay in step, 4 bytes per entry: timeSlotCfgInit reaches the slot
        // registers by adding to the index of the first one.
        EXPECT_EQ(CPHYSADDR(regMap[i].addr), 0x1fbd0000u + 4u * static_cast<u32>(i));
        EXPECT_EQ(regMap[i].attr, 0x03000000u);
    }
}

TEST_F(Voxlane, ConfigDebugOutputFollowsTheGates)
{
    ConfigNode cfg = defaults();
    cfg.dbgLevel = 4; /* normalised to 0: silent */
    cfg.dbgCategory = 1;
    clearLog();
    apply(cfg);
    EXPECT_TRUE(logged("one bit \n"));
    EXPECT_FALSE(logged("==After Config=="));

    cfg.dbgLevel = 1;
    apply(cfg);
    EXPECT_TRUE(logged("==After Config==\n"));
    EXPECT_TRUE(logged("--Reg Map--\n"));

    clearLog();
    // The restart inside pcmConfig still runs under the previous record, whose gates are open, and
    // may print its own register dump. Only the After Config line, printed once the new record is
    // active, tells whether the new category closed the gate.
    cfg.dbgCategory = 2; /* level on, category off */
    apply(cfg);
    EXPECT_FALSE(logged("==After Config=="));

    /* one "one bit" line per setup, a failed one included */
    clearLog();
    ConfigNode bad = defaults();
    bad.ctrlBit0 = 9;
    int err = 0;
    // Setup prints the line before its first check. The restart inside pcmConfig is not a full
    // one, so it runs no second setup that would print it again.
    EXPECT_EQ(pcmConfig(&bad, &err), 0);
    int ones = 0;
    for (auto &l : logLines())
        ones += l == "one bit \n";
    EXPECT_EQ(ones, 1);
}

TEST_F(Voxlane, ConfigurationBusyWaitsAroundTheValidLatch)
{
    ConfigNode cfg = defaults();
    unsigned long long before = kplat_delay_total_us();
    apply(cfg);
    /* 5 ms latch low, 10 ms restart, 5 ms soft reset, 5 ms latch low again */
    EXPECT_EQ(kplat_delay_total_us() - before, 25000u);
    EXPECT_EQ(pcmsim_get_stats().early_latch, 0u);
}

// Direction 0 is transmit (bit 0) and any other value is receive (bit 1); any on value except 1
// switches off. The steps build on each other from transmit on after load: {0, 2} clears bit 0 and
// leaves 2, and {7, 0} clears bit 1 and leaves 1.
TEST_F(Voxlane, DmaEnableSelectsDirectionAndOnlyOneMeansOn)
{
    const struct {
        int dir, on;
        u32 want;
    } steps[] = {{1, 1, 3}, {0, 2, 2}, {0, 1, 3}, {7, 0, 1}, {-1, 1, 3}, {1, 5, 1}, {0, 0, 0}};
    for (const auto &s : steps) {
        dmaEnable(s.dir, s.on);
        EXPECT_EQ(reg(TXRX_DMA) & 3u, s.want) << s.dir << "," << s.on;
    }
    // dmaEnable shares this register with the channel mask, so it must change its one bit and
    // write the rest back as read.
    EXPECT_EQ(reg(TXRX_DMA) >> 24, 0x03u);
}

} // namespace
