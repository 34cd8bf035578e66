/*
 * voxlane: PCM controller configuration. The register map, the checks that
 * turn a ConfigNode into register values, the time-slot layout, the small
 * register helpers the other units use and the debug register dump.
 *
 * Runs in the voice driver's process context with no lock (the caller never
 * configures beside a send or a restart); controller interrupts stay masked
 * (INTMask 0) from the start of pcmConfig until a record has been applied.
 */
#include "pcm_priv.h"

#include "kdelay.h"

#include <cstdio>
#include <cstring>

#define REG(name, off, mask, def)                                                                  \
    {                                                                                              \
        name, 0x03000000u, mask, PCM_REG_ADDR(off), def                                            \
    }

const RegMapEntry regMap[PCM_REG_NUM] = {
    REG("pcmCtrl", 0x00, 0x1f7f1f1fu, 0x0500040au),
    REG("txTimeSlotCfg0", 0x04, 0x13ff13ffu, 0x00080000u),
    REG("txTimeSlotCfg1", 0x08, 0x13ff13ffu, 0x00180010u),
    REG("txTimeSlotCfg2", 0x0c, 0x13ff13ffu, 0x00280020u),
    REG("txTimeSlotCfg3", 0x10, 0x13ff13ffu, 0x00380030u),
    REG("rxTimeSlotCfg0", 0x14, 0x13ff13ffu, 0x00080000u),
    REG("rxTimeSlotCfg1", 0x18, 0x13ff13ffu, 0x00180010u),
    REG("rxTimeSlotCfg2", 0x1c, 0x13ff13ffu, 0x00280020u),
    REG("rxTimeSlotCfg3", 0x20, 0x13ff13ffu, 0x00380030u),
    REG("ISR", 0x24, 0x000007ffu, 0u),
    REG("INTMask", 0x28, 0x000007ffu, 0u),
    REG("txPolling", 0x2c, 0xffffffffu, 0u),
    REG("rxPolling", 0x30, 0xffffffffu, 0u),
    REG("txRingBaseAddr", 0x34, 0xffffffffu, 0u),
    REG("rxRingBaseAddr", 0x38, 0xffffffffu, 0u),
    REG("txrxRingSizeAndOff", 0x3c, 0x000000ffu, 0x000000c0u),
    REG("txRxDMA", 0x40, 0x0000000fu, 0x0f000000u),
};

ConfigNode curConfigNode;
ConfigNode *configNode;
char dbg[PCM_DBG_BUF_SIZE];

u32 regRead(int idx)
{
    return readl(kseg_ptr(regMap[idx].addr));
}

void regWrite(int idx, u32 value)
{
    writel(value, kseg_ptr(regMap[idx].addr));
}

void dmaEnable(int dir, int on)
{
    u32 bit = dir == 0 ? DMA_TX_EN : DMA_RX_EN;
    u32 v = readl(kseg_ptr(PCM_TXRXDMA_ADDR));
    v = on == 1 ? (v | bit) : (v & ~bit);
    writel(v, kseg_ptr(PCM_TXRXDMA_ADDR));
}

void intMaskSet(u32 mask)
{
    regWrite(PCM_INTMASK, mask);
}

/* The controller takes a new setting when the valid latch rises again; it
 * needs the latch low for 5 ms first. */
void prepcmCfgVaild(void)
{
    regWrite(PCM_CTRL, regRead(PCM_CTRL) & ~CTRL_CFG_VALID);
    udelay(5000);
}

void postpcmCfgVaild(void)
{
    regWrite(PCM_CTRL, regRead(PCM_CTRL) | CTRL_CFG_VALID);
}

/* All eight channels are laid out back to back from bit 0 of the frame,
 * whatever the channel count, so every slot register is always written. */
void timeSlotCfgInit(const u8 chWide[8])
{
    u32 pos = 0, pair = 0;
    for (int k = 0; k < 8; k++) {
        u32 wide = chWide[k] ? 1 : 0;
        u32 half = (pos & 0x3ff) | (wide << 12);
        pos += wide ? 16 : 8;
        if (k % 2 == 0) {
            pair = half;
            continue;
        }
        pair |= half << 16;
        regWrite(TX_TIMESLOT_CFG0 + k / 2, pair);
        regWrite(RX_TIMESLOT_CFG0 + k / 2, pair);
    }
}

void defaultConfigNodeSet(ConfigNode *node)
{
    memset(node, 0, sizeof(*node));
    node->ctrlMode = 0;
    node->ctrlBits18to22 = 1;
    node->ctrlBit17 = 1;
    node->ctrlBit16 = 1;
    node->ctrlBit10 = 0;
    node->ctrlBits8to9 = 0;
    node->ctrlBit4 = 0;
    node->ctrlBits1to3 = 3;
    node->ctrlBit0 = 0;
    node->chNum = 2;
    node->rxQueueLimit = 300;
    node->sampleNum = 160;
    node->dbgLevel = 0;
    node->dbgCategory = 0;
}

static int reject(int *err, int code)
{
    if (err)
        *err = code;
    return 0;
}

/* Validates and applies a record in place; writes no register when it fails. */
int pcmConfigSetup(ConfigNode *node, int *err)
{
    u32 v = regRead(PCM_CTRL);
    printk("one bit \n");

    v |= CTRL_ALWAYS_ON | CTRL_BIT12;
    v &= ~CTRL_BIT11;
    if (node->ctrlMode == 0 || node->ctrlMode == 1)
        v = (v & ~(1u << CTRL_MODE_SHIFT)) | (node->ctrlMode << CTRL_MODE_SHIFT);

    if (node->ctrlBits18to22 >= 32)
        return reject(err, 1);
    if (node->ctrlBit17 >= 2)
        return reject(err, 2);
    if (node->ctrlBit16 >= 2)
        return reject(err, 3);
    if (node->ctrlBit10 >= 2)
        return reject(err, 4);
    if (node->ctrlBit4 >= 2)
        return reject(err, 6);
    if (node->ctrlBits1to3 >= 6)
        return reject(err, 7);
    if (node->ctrlBit0 >= 2)
        return reject(err, 8);

    v &= ~((0x1fu << 18) | (1u << 17) | (1u << 16) | (1u << 10) | (1u << 4) | (7u << 1) | 1u);
    v |= (u32(node->ctrlBits18to22) << 18) | (u32(node->ctrlBit17) << 17) |
         (u32(node->ctrlBit16) << 16) | (u32(node->ctrlBit10) << 10) | (u32(node->ctrlBit4) << 4) |
         (u32(node->ctrlBits1to3) << 1) | u32(node->ctrlBit0);

    if (node->ctrlBits8to9 == 2 || node->ctrlBits8to9 == 3)
        v = (v & ~(3u << 8)) | (u32(node->ctrlBits8to9) << 8);
    else if (node->ctrlBits8to9 == 0)
        v &= ~(3u << 8);
    else
        return reject(err, 5);

    if (node->sampleNum >= PCM_MAX_SAMPLES)
        return reject(err, 10);
    if (node->chNum > PCM_MAX_CH)
        return reject(err, 11);

    u32 dma = regRead(TXRX_DMA) & 0x00ffffffu;
    dma |= ((1u << node->chNum) - 1) << DMA_CH_MASK_SHIFT;
    regWrite(TXRX_DMA, dma);

    switch (node->dbgLevel) {
    case 1:
        node->dbgLevel = 1;
        break;
    case 2:
        node->dbgLevel = 3;
        break;
    case 3:
        node->dbgLevel = 7;
        break;
    default:
        node->dbgLevel = 0;
        break;
    }
    if (node->dbgCategory >= 8)
        node->dbgCategory = 0;

    timeSlotCfgInit(node->chWide);
    regWrite(PCM_CTRL, v);
    prepcmCfgVaild();
    postpcmCfgVaild();
    intMaskSet(PCM_INT_MASK);
    return 1;
}

/*
 * A rejected record never becomes the active configuration: the rings and
 * the transfer paths read curConfigNode, and a channel count above 8 or a
 * sample count past the descriptor's 10-bit field must never reach them. The
 * previous, valid record stays active.
 */
int pcmConfig(ConfigNode *node, int *err)
{
    ConfigNode rec;

    intMaskSet(0);
    prepcmCfgVaild();
    pcmtmpRestart(0);
    memcpy(&rec, node, sizeof(rec));
    int ok = pcmConfigSetup(&rec, err);
    if (ok)
        memcpy(&curConfigNode, &rec, sizeof(rec));
    if (PCM_DBG(1, 1)) {
        printk("==After Config==\n");
        printk("%s", regGetAll(dbg));
    }
    return ok == 1 ? 1 : 0;
}

const char *pcmIdentifier(void)
{
    return "QD4420";
}

/* ISR is left out: reading it acknowledges the pending interrupts. */
char *regGetAll(char *buf)
{
    size_t n = 0, cap = PCM_DBG_BUF_SIZE;
    auto put = [&](int w) {
        if (w > 0)
            n = n + static_cast<size_t>(w) < cap ? n + static_cast<size_t>(w) : cap - 1;
    };
    put(snprintf(buf, cap, "--Reg Map--\n"));
    for (int i = 0; i < PCM_REG_NUM; i++) {
        if (i == PCM_ISR)
            continue;
        put(snprintf(buf + n, cap - n, "name:%s", regMap[i].name));
        put(snprintf(buf + n, cap - n, " Addr:0x%08lx",
                     static_cast<unsigned long>(regMap[i].addr)));
        put(snprintf(buf + n, cap - n, " value:0x%08lx", static_cast<unsigned long>(regRead(i))));
        put(snprintf(buf + n, cap - n, "\n----\n"));
    }
    return buf;
}
