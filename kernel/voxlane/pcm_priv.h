/*
 * voxlane internals shared by its three units: the register map and bit
 * names (pcmcfg), the rings, buffers and headers (pcmdesc), and the send,
 * receive, interrupt and restart paths (pcmdrv).
 *
 * Ownership and locking: every address kept here is a 32-bit segment
 * address (uncached for CPU use, & 0x1fffffff for the controller). The
 * receive queue (rxQueueHead, rxQueueTail, queueSize) is guarded by
 * PCM_RX_QUEUE_LOCK taken with interrupts masked. Ring indices and ring
 * contents have no lock: the transmit side belongs to pcmSend (the caller
 * never runs it beside a restart or a configuration), the receive side to
 * the interrupt handler, which is kept out (disable_irq) while pcmRecv or a
 * restart rebuilds it. Descriptor word 0's ownership bit hands a descriptor
 * to and from the DMA engine and is always written last.
 */
#ifndef VOXLANE_PCM_PRIV_H
#define VOXLANE_PCM_PRIV_H

#include "voxlane.h"

#include "katomic.h"
#include "kcore.h"
#include "kdma.h"
#include "kio.h"
#include "kirq.h"

/* ---- register map ---- */
#define PCM_REG_PHYS 0x1fbd0000u
#define PCM_REG_ADDR(off) KSEG1ADDR(PCM_REG_PHYS + (off))
#define PCM_TXPOLLING_ADDR PCM_REG_ADDR(0x2c)
#define PCM_RXPOLLING_ADDR PCM_REG_ADDR(0x30)
#define PCM_TXRXDMA_ADDR PCM_REG_ADDR(0x40)
#define SOC_PCM_CTRL_ADDR KSEG1ADDR(0x1fb00860u)
#define PCM_IRQ 12

enum pcmRegIdx {
    PCM_CTRL = 0,
    TX_TIMESLOT_CFG0 = 1,
    RX_TIMESLOT_CFG0 = 5,
    PCM_ISR = 9,
    PCM_INTMASK = 10,
    TX_POLLING = 11,
    RX_POLLING = 12,
    TX_RING_BASE = 13,
    RX_RING_BASE = 14,
    TXRX_RING_SIZE_OFF = 15,
    TXRX_DMA = 16,
    PCM_REG_NUM = 17,
};

struct RegMapEntry {
    const char *name;
    u32 attr;
    u32 mask;
    u32 addr;
    u32 def;
};
extern const RegMapEntry regMap[PCM_REG_NUM];

#define CTRL_ALWAYS_ON (1u << 31)
#define CTRL_CFG_VALID (1u << 26)
#define CTRL_MODE_SHIFT 25
#define CTRL_SOFT_RESET (1u << 24)
#define CTRL_BIT12 (1u << 12)
#define CTRL_BIT11 (1u << 11)

#define DMA_TX_EN (1u << 0)
#define DMA_RX_EN (1u << 1)
#define DMA_CH_MASK_SHIFT 24

#define ISR_RX_DONE (1u << 3)
#define ISR_RX_SWEEP (1u << 5)
#define ISR_ERRORS 0x7c0u
#define PCM_INT_MASK (ISR_RX_DONE | ISR_RX_SWEEP) /* 0x28 */

#define PCM_MAX_SAMPLES 1021u /* sample counts must stay below */
#define PCM_MAX_CH 8u
#define PCM_DBG_BUF_SIZE 2000

/* ---- descriptors and buffers ---- */
#define RING_SIZE 15
#define DESC_WORDS 9
#define RING_BYTES (RING_SIZE * DESC_WORDS * 4) /* 540 */
#define RING_GEOMETRY 0x9f                      /* 9 words, 15 descriptors */
#define DESC_OWN (1u << 31)
#define DESC_CH_SHIFT 16
#define DESC_CH_MASK (0xffu << DESC_CH_SHIFT)
#define DESC_SIZE_MASK 0x3ffu

struct PcmDescriptor {
    u32 word[DESC_WORDS];
};
static_assert(sizeof(PcmDescriptor) == 36, "descriptor is a 36-byte hardware format");

#define DMA_HDR_SIZE 32 /* DmaBufHeader: handle at 0, total size at 4 */
#define RX_HDR_SIZE 32  /* RxBufHeader: samples at -32, magic at -28, link at -24 */
#define RX_HDR_SAMPLES 32
#define RX_HDR_MAGIC 28
#define RX_HDR_LINK 24
#define RX_BUF_MAGIC 0x87564312u

enum { MEM_TXBUF = 0, MEM_RXBUF = 1, MEM_TXDESC = 2, MEM_RXDESC = 3 };

/* ---- state ---- */
extern ConfigNode curConfigNode;
extern ConfigNode *configNode;
extern atomic_t memoryMonitor[4];
extern u32 txRing, rxRing; /* uncached ring addresses, 0 when absent */
extern int txIdx, rxIdx, rxProcIdx;
extern char dbg[PCM_DBG_BUF_SIZE];

#define PCM_DBG(cat, lvl) ((curConfigNode.dbgCategory & (cat)) && (curConfigNode.dbgLevel & (lvl)))

/* ---- pcmcfg ---- */
u32 regRead(int idx);
void regWrite(int idx, u32 value);
void dmaEnable(int dir, int on);
void intMaskSet(u32 mask);
void prepcmCfgVaild(void);
void postpcmCfgVaild(void);
void timeSlotCfgInit(const u8 chWide[8]);
void defaultConfigNodeSet(ConfigNode *node);
int pcmConfigSetup(ConfigNode *node, int *err);
char *regGetAll(char *buf);

/* ---- pcmdesc ---- */
void *pcmKmalloc(u32 size, gfp_t flags, int kind);
void pcmKfree(void *p, int kind);
void *pcmRecvBufAlloc(gfp_t flags);
void rxBufEnq(u32 p, u32 samples);
void rxBufNextSet(u32 p, u32 next);
u32 rxBufNextGet(u32 p);
int descInit(void);
void descFree(void);
int rxDescSet(u32 size, int i);
int rxDescSetVaild(u32 size, u32 p);
void pcmDescRecvBufFree(u32 phys);
u32 chAreaOffset(int ch); /* byte offset of channel ch's area in a sample buffer */
int descSlots(void);      /* buffer slots a descriptor carries: chNum, at least 1 */
PcmDescriptor *txDesc(int i);
PcmDescriptor *rxDesc(int i);
u32 descGet(const PcmDescriptor *d, int w);
void descPut(PcmDescriptor *d, int w, u32 v);
void descAttach(PcmDescriptor *d, u32 payload);
void descClearSlots(PcmDescriptor *d);

/* ---- pcmdrv ---- */
int enqueue(u32 p);
u32 dequeue(void);
void queueClean(void);
irqreturn_t pcmIntHandler(int irq, void *dev);
void pcmtmpRestart(int full);
int init_module(void);
void cleanup_module(void);

#endif
