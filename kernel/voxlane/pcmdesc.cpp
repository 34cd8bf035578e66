/*
 * voxlane: DMA descriptor rings and sample buffers.
 *
 * Every block shared with the controller comes from pcmKmalloc: coherent
 * memory behind a 32-byte allocation header, counted by kind in
 * memoryMonitor. A receive buffer adds a 32-byte receive header (sample
 * count, magic, queue link) in front of its payload, which is how a buffer
 * handed back for transmission is recognised. The CPU writes a descriptor's
 * buffer slots and sizes first and its ownership bit last; the engine gives
 * it back by clearing that bit. Word 1 of a descriptor always identifies the
 * one allocation behind all its slots.
 */
#include "pcm_priv.h"

#include <cerrno>
#include <cstring>

atomic_t memoryMonitor[4];
u32 txRing, rxRing;
int txIdx, rxIdx, rxProcIdx;

PcmDescriptor *txDesc(int i)
{
    return static_cast<PcmDescriptor *>(kseg_ptr(txRing)) + i;
}

PcmDescriptor *rxDesc(int i)
{
    return static_cast<PcmDescriptor *>(kseg_ptr(rxRing)) + i;
}

u32 descGet(const PcmDescriptor *d, int w)
{
    return readl(&d->word[w]);
}

void descPut(PcmDescriptor *d, int w, u32 v)
{
    writel(v, &d->word[w]);
}

u32 chAreaOffset(int ch)
{
    u32 off = 0;
    for (int j = 0; j < ch && j < static_cast<int>(PCM_MAX_CH); j++)
        off += (curConfigNode.chWide[j] ? 2u : 1u) * curConfigNode.sampleNum;
    return off;
}

/* With no channel active a buffer is still attached through word 1, so that
 * every allocation stays reachable from its descriptor and is freed once. */
int descSlots(void)
{
    return curConfigNode.chNum ? curConfigNode.chNum : 1;
}

void descAttach(PcmDescriptor *d, u32 payload)
{
    u32 phys = CPHYSADDR(payload);
    for (int k = 0; k < descSlots(); k++)
        descPut(d, 1 + k, phys + chAreaOffset(k));
}

void descClearSlots(PcmDescriptor *d)
{
    for (int k = 0; k < descSlots(); k++)
        descPut(d, 1 + k, 0);
}

void *pcmKmalloc(u32 size, gfp_t flags, int kind)
{
    dma_addr_t handle;
    if (kind < MEM_TXBUF || kind > MEM_RXDESC)
        return nullptr;
    u8 *blk = static_cast<u8 *>(dma_alloc_coherent(nullptr, size + DMA_HDR_SIZE, &handle, flags));
    if (!blk)
        return nullptr;
    memset(blk, 0, size + DMA_HDR_SIZE);
    u32 hdr = kseg_addr(blk);
    writel(handle, kseg_ptr(hdr));
    writel(size + DMA_HDR_SIZE, kseg_ptr(hdr + 4));
    atomic_inc(&memoryMonitor[kind]);
    return blk + DMA_HDR_SIZE;
}

void pcmKfree(void *p, int kind)
{
    if (!p)
        return;
    u32 hdr = kseg_addr(p) - DMA_HDR_SIZE;
    dma_addr_t handle = readl(kseg_ptr(hdr));
    u32 size = readl(kseg_ptr(hdr + 4));
    dma_free_coherent(nullptr, size, kseg_ptr(hdr), handle);
    atomic_dec(&memoryMonitor[kind]);
}

void *pcmRecvBufAlloc(gfp_t flags)
{
    u32 total = curConfigNode.chNum ? chAreaOffset(curConfigNode.chNum) : 0;
    u8 *blk = static_cast<u8 *>(pcmKmalloc(total + RX_HDR_SIZE, flags, MEM_RXBUF));
    if (!blk)
        return nullptr;
    memset(blk, 0x11, total);
    return blk + RX_HDR_SIZE;
}

void rxBufEnq(u32 p, u32 samples)
{
    if (!p)
        return;
    u32 a = KSEG1ADDR(p);
    writel(samples, kseg_ptr(a - RX_HDR_SAMPLES));
    writel(RX_BUF_MAGIC, kseg_ptr(a - RX_HDR_MAGIC));
    enqueue(a);
}

void rxBufNextSet(u32 p, u32 next)
{
    if (p)
        writel(next, kseg_ptr(p - RX_HDR_LINK));
}

u32 rxBufNextGet(u32 p)
{
    return p ? readl(kseg_ptr(p - RX_HDR_LINK)) : 0;
}

/* A ring that could not be allocated is neither programmed nor used: both
 * base registers are cleared so the engine has nothing to walk. */
int descInit(void)
{
    void *tx = pcmKmalloc(RING_BYTES, GFP_KERNEL, MEM_TXDESC);
    void *rx = pcmKmalloc(RING_BYTES, GFP_KERNEL, MEM_RXDESC);
    if (!tx || !rx) {
        pcmKfree(tx, MEM_TXDESC);
        pcmKfree(rx, MEM_RXDESC);
        txRing = rxRing = 0;
        regWrite(TX_RING_BASE, 0);
        regWrite(RX_RING_BASE, 0);
        regWrite(TXRX_RING_SIZE_OFF, 0);
        printk(KERN_ERR "pcm ring alloc failed \n");
        return -ENOMEM;
    }
    txRing = kseg_addr(tx);
    rxRing = kseg_addr(rx);
    for (int i = 0; i < RING_SIZE; i++)
        for (int w = 0; w < DESC_WORDS; w++) {
            descPut(txDesc(i), w, 0);
            descPut(rxDesc(i), w, 0);
        }
    regWrite(TX_RING_BASE, CPHYSADDR(txRing));
    regWrite(RX_RING_BASE, CPHYSADDR(rxRing));
    regWrite(TXRX_RING_SIZE_OFF, RING_GEOMETRY);
    return 0;
}

void descFree(void)
{
    if (txRing) {
        for (int i = 0; i < RING_SIZE; i++) {
            u32 w1 = descGet(txDesc(i), 1);
            if (!w1)
                continue;
            pcmTxBufKfree(kseg_ptr(KSEG1ADDR(w1)));
            descPut(txDesc(i), 1, 0);
        }
        pcmKfree(kseg_ptr(txRing), MEM_TXDESC);
        txRing = 0;
    }
    if (rxRing) {
        for (int i = 0; i < RING_SIZE; i++) {
            u32 w1 = descGet(rxDesc(i), 1);
            if (!w1)
                continue;
            pcmRecvChBufFree(kseg_ptr(KSEG1ADDR(w1)));
            descPut(rxDesc(i), 1, 0);
        }
        pcmKfree(kseg_ptr(rxRing), MEM_RXDESC);
        rxRing = 0;
    }
}

int rxDescSet(u32 size, int i)
{
    PcmDescriptor *d = rxDesc(i);
    u32 w0 = descGet(d, 0);
    if (w0 & DESC_OWN) {
        printk("full- 0x%08lx\n", static_cast<unsigned long>(readl(kseg_ptr(PCM_TXRXDMA_ADDR))));
        return 1;
    }
    u32 chmask = (1u << curConfigNode.chNum) - 1;
    w0 = (w0 & ~(DESC_CH_MASK | DESC_SIZE_MASK)) | (chmask << DESC_CH_SHIFT) |
         (size & DESC_SIZE_MASK);
    descPut(d, 0, w0);
    descPut(d, 0, w0 | DESC_OWN);
    wmb();
    return 1;
}

/*
 * Attaches buffer p to the descriptor at rxIdx, arms it and advances rxIdx.
 * A descriptor the engine still owns, or one still holding a received buffer,
 * is left alone ("full-") and 0 is returned: rewriting its slots would lose
 * that buffer and let the engine write into the new one unannounced. The
 * caller keeps p then.
 */
int rxDescSetVaild(u32 size, u32 p)
{
    PcmDescriptor *d = rxDesc(rxIdx);
    if ((descGet(d, 0) & DESC_OWN) || descGet(d, 1)) {
        printk("full- 0x%08lx\n", static_cast<unsigned long>(readl(kseg_ptr(PCM_TXRXDMA_ADDR))));
        return 0;
    }
    descAttach(d, p);
    rxDescSet(size, rxIdx);
    rxIdx = (rxIdx + 1) % RING_SIZE;
    return 1;
}

void pcmDescRecvBufFree(u32 phys)
{
    if (phys)
        pcmRecvChBufFree(kseg_ptr(KSEG1ADDR(phys)));
    descClearSlots(rxDesc(rxProcIdx));
}
