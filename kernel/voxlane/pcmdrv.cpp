/*
 * voxlane: sending, receiving, the receive queue, the interrupt handler,
 * restart, and module load and unload.
 *
 * Contexts: pcmSend, pcmRecv, pcmConfig and pcmRestart run in the voice
 * driver's process context, never beside each other; pcmIntHandler runs in
 * interrupt context and calls the voice driver's callback from there. The
 * receive queue is the only structure both touch under a lock
 * (PCM_RX_QUEUE_LOCK, interrupts masked). While pcmRecv or a restart
 * rebuilds the receive ring the handler is kept out with disable_irq.
 * Allocations in the handler and in pcmSend are atomic.
 */
#include "pcm_priv.h"

#include "kdelay.h"
#include "kirq.h"

#include <cerrno>
#include <cstring>

static u32 rxQueueHead, rxQueueTail;
static int queueSize;
static DEFINE_SPINLOCK(PCM_RX_QUEUE_LOCK);
static void (*recvFunc)(unsigned long);
static tasklet_struct tasklet;
int pcmIntStart;

static bool rxMagicAt(u32 addr)
{
    return readl(kseg_ptr(KSEG1ADDR(addr) - RX_HDR_MAGIC)) == RX_BUF_MAGIC;
}

/* ---- receive queue ---- */

int enqueue(u32 p)
{
    unsigned long flags;
    if (!p)
        return 0;
    spin_lock_irqsave(&PCM_RX_QUEUE_LOCK, flags);
    rxBufNextSet(p, 0);
    if (!rxQueueHead) {
        rxQueueHead = p;
    } else {
        rxBufNextSet(rxQueueTail, p);
    }
    rxQueueTail = p;
    int n = ++queueSize;
    spin_unlock_irqrestore(&PCM_RX_QUEUE_LOCK, flags);
    return n;
}

u32 dequeue(void)
{
    unsigned long flags;
    spin_lock_irqsave(&PCM_RX_QUEUE_LOCK, flags);
    u32 p = rxQueueHead;
    if (p) {
        rxQueueHead = rxBufNextGet(p);
        if (!rxQueueHead)
            rxQueueTail = 0;
        rxBufNextSet(p, 0);
        queueSize--;
    }
    spin_unlock_irqrestore(&PCM_RX_QUEUE_LOCK, flags);
    return p;
}

void queueClean(void)
{
    u32 p;
    while ((p = dequeue()) != 0)
        pcmRecvChBufFree(kseg_ptr(p));
}

int queueSizeGet(void)
{
    unsigned long flags;
    spin_lock_irqsave(&PCM_RX_QUEUE_LOCK, flags);
    int n = queueSize;
    spin_unlock_irqrestore(&PCM_RX_QUEUE_LOCK, flags);
    return n;
}

/* ---- buffers handed to the voice driver ---- */

void *pcmSendBufAlloc(u32 size)
{
    return pcmKmalloc(size, GFP_ATOMIC, MEM_TXBUF);
}

void pcmTxBufKfree(void *p)
{
    if (!p)
        return;
    if (rxMagicAt(kseg_addr(p)))
        pcmKfree(static_cast<u8 *>(p) - RX_HDR_SIZE, MEM_RXBUF);
    else
        pcmKfree(p, MEM_TXBUF);
}

void pcmRecvChBufFree(void *p)
{
    if (p)
        pcmKfree(static_cast<u8 *>(p) - RX_HDR_SIZE, MEM_RXBUF);
}

u32 pcmRecvSampleSizeGet(void *p)
{
    return p ? readl(kseg_ptr(kseg_addr(p) - RX_HDR_SAMPLES)) : 0;
}

void *pcmRecvChBufDequeue(void)
{
    u32 p = dequeue();
    if (!p)
        return nullptr;
    if (readl(kseg_ptr(p - RX_HDR_MAGIC)) != RX_BUF_MAGIC) {
        printk("Buf was crumbled \n");
        return nullptr;
    }
    return kseg_ptr(p);
}

int pcmRecvFuncRegister(void (*func)(unsigned long))
{
    if (!func || recvFunc)
        return 0;
    recvFunc = func;
    tasklet_init(&tasklet, func, 0);
    return 1;
}

/* ---- transmit ---- */

int pcmSend(u8 *bufs[8], u32 size, int *status)
{
    if (PCM_DBG(2, 2))
        printk("pcmSend mask:0x%08lx\n", static_cast<unsigned long>(regRead(PCM_ISR)));
    if (size >= PCM_MAX_SAMPLES) {
        *status = PCM_SEND_SIZE_TOO_LARGE;
        return 0;
    }
    if (!txRing) {
        *status = PCM_SEND_RING_FULL;
        return 0;
    }
    PcmDescriptor *d = txDesc(txIdx);
    u32 w0 = descGet(d, 0);
    if (w0 & DESC_OWN) {
        *status = PCM_SEND_RING_FULL;
        return 0;
    }
    int chNum = curConfigNode.chNum;
    w0 = (w0 & ~(DESC_CH_MASK | DESC_SIZE_MASK)) | (((1u << chNum) - 1) << DESC_CH_SHIFT) | size;
    descPut(d, 0, w0);

    /*
     * The buffer of this descriptor's previous period goes back now. Slot 1
     * is the start of that buffer, so only its header tells the kind: the
     * bytes in front of slots 2.. are the previous channel's samples, which
     * the far end controls and which may well read as the receive magic.
     */
    u32 w1 = descGet(d, 1);
    if (w1)
        pcmTxBufKfree(kseg_ptr(KSEG1ADDR(w1)));
    /* stale slots of the previous use would point at freed memory */
    for (int k = 1; k < DESC_WORDS; k++)
        descPut(d, k, 0);

    int copied = 0;
    for (int i = 0; i < 8; i++) {
        if (!bufs[i])
            continue;
        descPut(d, 1 + copied, CPHYSADDR(bufs[i]));
        copied++;
    }
    descPut(d, 0, w0 | DESC_OWN);
    wmb();
    if (PCM_DBG(2, 2))
        printk("==pcmSend==\n");
    txIdx = (txIdx + 1) % RING_SIZE;
    writel(1, kseg_ptr(PCM_TXPOLLING_ADDR));

    if (copied > chNum) {
        *status = PCM_SEND_TOO_MANY_BUFS;
        return 0;
    }
    return 1;
}

void pcmDMAStop(int dir)
{
    dmaEnable(dir ? 1 : 0, 0);
    if (PCM_DBG(1, 4))
        printk(" stop:%08lx\n", static_cast<unsigned long>(readl(kseg_ptr(PCM_TXRXDMA_ADDR))));
}

/* ---- receive ---- */

/*
 * (Re)starts reception on a ring taken back whole: with the receive DMA off
 * every descriptor is the CPU's, so each one is emptied and its ownership
 * cleared, and arming starts again from descriptor 0, where the engine
 * resumes when its receive DMA is enabled. A descriptor for which no buffer
 * can be had stays unarmed; the sweep on "ring exhausted" fills it later.
 */
void pcmRecv(void)
{
    disable_irq(PCM_IRQ);
    pcmDMAStop(1);
    mdelay(10);
    if (rxRing) {
        for (int i = 0; i < RING_SIZE; i++) {
            PcmDescriptor *d = rxDesc(i);
            u32 w1 = descGet(d, 1);
            if (w1)
                pcmRecvChBufFree(kseg_ptr(KSEG1ADDR(w1)));
            for (int w = 0; w < DESC_WORDS; w++)
                descPut(d, w, 0);
        }
        rxIdx = rxProcIdx = 0;
        for (int i = 0; i < RING_SIZE; i++) {
            void *p = pcmRecvBufAlloc(GFP_KERNEL);
            if (!p) {
                printk(KERN_WARNING "buf alloc failed \n");
                break;
            }
            if (!rxDescSetVaild(curConfigNode.sampleNum, kseg_addr(p)))
                pcmRecvChBufFree(p);
        }
    }
    if (PCM_DBG(4, 1))
        printk("==pcmRecv==\n");
    if (rxRing)
        dmaEnable(1, 1);
    pcmIntStart = 1;
    writel(1, kseg_ptr(PCM_RXPOLLING_ADDR));
    enable_irq(PCM_IRQ);
}

/* Interrupt line 12. Bit 5 (ring exhausted) sweeps the whole ring; bit 3
 * harvests up to 7 completed descriptors in order and calls the voice driver
 * back; error bits stop both directions until a restart. */
irqreturn_t pcmIntHandler(int, void *)
{
    u32 isr = regRead(PCM_ISR);
    u32 samples = curConfigNode.sampleNum;
    u32 limit = curConfigNode.rxQueueLimit;

    if (rxRing && (isr & ISR_RX_SWEEP)) {
        if (PCM_DBG(4, 1))
            printk("==End of Rx==%s%02x%s%02x\n", " rxProcIdx:", rxProcIdx, "rxIdx:", rxIdx);
        for (int i = 0; i < RING_SIZE; i++) {
            PcmDescriptor *d = rxDesc(i);
            if (descGet(d, 0) & DESC_OWN)
                continue;
            u32 w1 = descGet(d, 1);
            if (!w1) {
                /* refill the empty descriptor found here, not whichever
                 * one rxIdx happens to point at */
                void *p = pcmRecvBufAlloc(GFP_ATOMIC);
                if (!p)
                    continue;
                rxIdx = i;
                if (!rxDescSetVaild(samples, kseg_addr(p)))
                    pcmRecvChBufFree(p);
            } else if (static_cast<u32>(queueSize) > limit) {
                continue;
            } else if (!recvFunc) {
                pcmRecvChBufFree(kseg_ptr(KSEG1ADDR(w1)));
                descClearSlots(d);
            } else {
                rxBufEnq(w1, samples);
                descClearSlots(d);
            }
        }
        writel(1, kseg_ptr(PCM_RXPOLLING_ADDR));
    } else if (rxRing && (isr & ISR_RX_DONE)) {
        for (int n = 0; n < 7; n++) {
            PcmDescriptor *d = rxDesc(rxProcIdx);
            if (descGet(d, 0) & DESC_OWN)
                break;
            u32 w1 = descGet(d, 1);
            if (static_cast<u32>(queueSize) > limit || !recvFunc) {
                pcmDescRecvBufFree(w1);
            } else {
                rxBufEnq(w1, samples);
                descClearSlots(d);
            }
            void *p = pcmRecvBufAlloc(GFP_ATOMIC);
            if (!p) {
                printk("buf alloc failed \n");
            } else {
                descAttach(d, kseg_addr(p));
                rxDescSet(samples, rxProcIdx);
            }
            /* rxIdx moves with rxProcIdx even when no buffer could be had */
            rxIdx = (rxIdx + 1) % RING_SIZE;
            rxProcIdx = (rxProcIdx + 1) % RING_SIZE;
        }
        if (recvFunc)
            recvFunc(0);
    }
    if (isr & ISR_ERRORS) {
        printk("ISR value: 0x%08lx \n", static_cast<unsigned long>(isr));
        pcmDMAStop(0);
        pcmDMAStop(1);
    }
    return IRQ_HANDLED;
}

/* ---- restart ---- */

static void restart(int full, bool setIntMask)
{
    pcmDMAStop(1);
    pcmDMAStop(0);
    tasklet_disable(&tasklet);
    disable_irq(PCM_IRQ);
    mdelay(10);
    queueClean();

    regWrite(PCM_CTRL, regRead(PCM_CTRL) & ~CTRL_SOFT_RESET);
    udelay(5000);
    regWrite(PCM_CTRL, regRead(PCM_CTRL) | CTRL_SOFT_RESET);

    if (full == 1 && configNode) {
        int err;
        pcmConfigSetup(configNode, &err);
    }
    descFree();
    if (PCM_DBG(1, 1))
        printk("==Memory monitor== txbuf:%d rxbuf:%d txdesc:%d rxdesc:%d\n",
               atomic_read(&memoryMonitor[MEM_TXBUF]), atomic_read(&memoryMonitor[MEM_RXBUF]),
               atomic_read(&memoryMonitor[MEM_TXDESC]), atomic_read(&memoryMonitor[MEM_RXDESC]));
    descInit();
    if (setIntMask)
        intMaskSet(PCM_INT_MASK);
    tasklet_enable(&tasklet);
    if (txRing)
        dmaEnable(0, 1);
    txIdx = rxProcIdx = rxIdx = 0;
    enable_irq(PCM_IRQ);
    if (PCM_DBG(1, 1)) {
        printk("==After Restart==\n");
        printk("%s", regGetAll(dbg));
    }
}

void pcmRestart(int full)
{
    restart(full, true);
}

void pcmtmpRestart(int full)
{
    restart(full, false);
}

/* ---- load and unload ---- */

static void pcmVectorDispatch(void)
{
    do_IRQ(PCM_IRQ);
}

/* Module data starts zeroed in a freshly loaded image; the host links the
 * module into the test program once and loads it many times, so the load
 * puts it back to that state itself. */
static void pcmStateReset(void)
{
    rxQueueHead = rxQueueTail = 0;
    queueSize = 0;
    spin_lock_init(&PCM_RX_QUEUE_LOCK);
    recvFunc = nullptr;
    tasklet_init(&tasklet, nullptr, 0);
    pcmIntStart = 0;
    txRing = rxRing = 0;
    txIdx = rxIdx = rxProcIdx = 0;
    for (auto &m : memoryMonitor)
        atomic_set(&m, 0);
    memset(&curConfigNode, 0, sizeof(curConfigNode));
    configNode = nullptr;
}

/* A failed load releases what it took: the kernel never calls
 * cleanup_module for a module whose init failed. */
int init_module(void)
{
    int err;
    pcmStateReset();
    configNode = static_cast<ConfigNode *>(kmalloc(sizeof(ConfigNode), GFP_KERNEL));
    if (!configNode)
        return -ENOMEM;
    defaultConfigNodeSet(configNode);
    pcmConfig(configNode, &err);

    if (cpu_has_vint)
        set_vi_handler(PCM_IRQ, pcmVectorDispatch);
    writel(readl(kseg_ptr(SOC_PCM_CTRL_ADDR)) | 0x3u, kseg_ptr(SOC_PCM_CTRL_ADDR));

    int ret = request_irq(PCM_IRQ, pcmIntHandler, 0, "PCM", nullptr);
    if (ret) {
        printk(KERN_INFO "request irq fail \n");
        pcmDMAStop(1);
        pcmDMAStop(0);
        queueClean();
        descFree();
        kfree(configNode);
        configNode = nullptr;
    }
    return ret;
}

void cleanup_module(void)
{
    pcmDMAStop(1);
    pcmDMAStop(0);
    free_irq(PCM_IRQ, nullptr);
    tasklet_disable(&tasklet);
    tasklet_kill(&tasklet);
    queueClean();
    descFree();
    kfree(configNode);
    configNode = nullptr;
    printk(KERN_ALERT "PCM and SLIC Controller Module has been unloaded\n");
}

module_init(init_module);
module_exit(cleanup_module);

EXPORT_SYMBOL(pcmConfig);
EXPORT_SYMBOL(pcmIdentifier);
EXPORT_SYMBOL(pcmSendBufAlloc);
EXPORT_SYMBOL(pcmSend);
EXPORT_SYMBOL(pcmTxBufKfree);
EXPORT_SYMBOL(pcmRecvFuncRegister);
EXPORT_SYMBOL(pcmRecv);
EXPORT_SYMBOL(pcmRecvChBufDequeue);
EXPORT_SYMBOL(pcmRecvSampleSizeGet);
EXPORT_SYMBOL(pcmRecvChBufFree);
EXPORT_SYMBOL(queueSizeGet);
EXPORT_SYMBOL(pcmDMAStop);
EXPORT_SYMBOL(pcmRestart);
EXPORT_SYMBOL(pcmIntStart);

MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("PCM and SLIC controller DMA driver");
