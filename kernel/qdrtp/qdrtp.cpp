/*
 * qdrtp: the in-kernel RTP relay. User space starts, stops and switches each
 * of four voice channels through /proc/qd4410/rtp_start, rtp_stop and
 * rtp_mode. A started channel has a receive thread (UDP -> DSP) of its own;
 * one send thread shared by all channels takes packets from the DSP and
 * sends them to each channel's remote address. Packets are opaque bytes.
 *
 * Ownership and locking:
 *  - ctl_sem serialises the /proc handlers and the unload; it guards the
 *    thread pointers (send_task, rxTask), callCount and the fields a start
 *    fills in. A channel's receive thread only reads its entry, which the
 *    handlers do not change while the thread runs (a start on a running
 *    channel is refused).
 *  - tx_sem guards what the send thread shares with the handlers: every
 *    entry's sendSock, remoteAddr and mode. The send thread holds it for
 *    each send and while it closes the send sockets on its way out; handlers
 *    hold it to install or retire sockets and to change a mode. Order:
 *    ctl_sem, then tx_sem; kthread_stop is never called under tx_sem.
 *  - rxRunning is written by the receive thread and read by the handlers,
 *    mode is read by the receive threads, each as one word (READ_ONCE).
 *  - unloading is set before the unload takes ctl_sem: a handler that was
 *    waiting for ctl_sem meanwhile must not start what the unload has
 *    already stopped, so the handlers check it under ctl_sem (tx_sem for
 *    the mode handler) and refuse.
 *  - Each receive thread closes its own receive socket on the way out; the
 *    send thread closes the send sockets on its way out; the unload closes
 *    whatever is left.
 */
#include "dspdev.h"
#include "kcore.h"
#include "knet.h"
#include "kproc.h"
#include "ksocket.h"
#include "kthread.h"
#include "uaccess.h"

#include <cstdio>
#include <cstring>

#define QD_CHANNELS 4
#define QD_CMD_MAX 128
#define QD_RECV_BUF 1500
#define QD_DSP_HDR 4     /* bytes ahead of the datagram in what the DSP gets */
#define QD_MIN_PACKET 13 /* shorter datagrams are not RTP: dropped */
#define QD_TOS 0xb8      /* EF: voice */
#define QD_RECV_TIMEOUT_US 10000
#define QD_MODE_NET_TO_DSP 2 /* network to DSP only */
#define QD_MODE_BOTH 3       /* both directions */
#define QD_RX_NICE (-17)
#define QD_TX_NICE (-20)

struct QdChannel {
    s32 ch;
    s32 ptime;
    char localIp[16];
    char remoteIp[16];
    s32 localPort;
    s32 remotePort;
    struct socket *sendSock;
    struct sockaddr_in remoteAddr;
    struct socket *recvSock;
    struct task_struct *rxTask;
    s32 rxRunning;
    s32 mode;
};

static struct QdChannel qdChannelSetting[QD_CHANNELS];
static struct task_struct *send_task;
static int callCount;
static int unloading;
static u8 recvBuf[QD_CHANNELS][QD_RECV_BUF];
static DECLARE_MUTEX(ctl_sem);
static DECLARE_MUTEX(tx_sem);

static const char *const entry_start = "qd4410/rtp_start";
static const char *const entry_stop = "qd4410/rtp_stop";
static const char *const entry_mode = "qd4410/rtp_mode";

static int rtpRecvThread(void *arg)
{
    struct QdChannel *e = static_cast<struct QdChannel *>(arg);
    u8 *buf = recvBuf[e->ch];

    /* normal policy, high nice: a real-time receive thread would gain
     * nothing at a 10 ms tick pace, and a real-time send thread spinning
     * on the DSP (ptime below 10) would lock every other task out */
    set_user_nice(current, QD_RX_NICE);

    struct sockaddr_in local;
    memset(&local, 0, sizeof(local));
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = inet_addr("0.0.0.0");
    local.sin_port = htons(static_cast<u16>(e->localPort & 0xffff));
    kbind(e->recvSock, reinterpret_cast<struct sockaddr *>(&local), sizeof(local));
    WRITE_ONCE(e->rxRunning, 1);

    while (!kthread_should_stop()) {
        s32 mode = READ_ONCE(e->mode);
        if (mode == QD_MODE_NET_TO_DSP || mode == QD_MODE_BOTH) {
            memset(buf, 0, QD_RECV_BUF);
            /* the receive timeout bounds this wait to 10 ms */
            int len = krecv(e->recvSock, buf + QD_DSP_HDR, QD_RECV_BUF - QD_DSP_HDR, 0);
            if (len >= QD_MIN_PACKET) {
                struct DspWriteData data = {buf, static_cast<u32>(len), 1};
                struct DspWriteReq req = {DSP_CMD_WRITE, e->ch, &data};
                dspDev_write(nullptr, reinterpret_cast<const char *>(&req), 0, nullptr);
            }
        }
        if (kthread_should_stop())
            break;
        set_current_state(TASK_INTERRUPTIBLE);
        schedule_timeout(1);
    }

    kclose(e->recvSock);
    e->recvSock = nullptr;
    printk("rxs\n");
    return 0;
}

/* Sends one packet read from the DSP, if its channel sends at all. */
static void send_packet(const struct DspReadResp *resp)
{
    if (resp->type != DSP_PKT_VOICE && resp->type != DSP_PKT_VOICE_ALT)
        return;
    if (resp->ch < 0 || resp->ch >= QD_CHANNELS)
        return;
    struct QdChannel *c = &qdChannelSetting[resp->ch];
    down(&tx_sem);
    /* a channel whose sockets could not be made has a mode but no socket */
    if (c->mode == QD_MODE_BOTH && c->sendSock)
        ksendto(c->sendSock, resp->data, static_cast<size_t>(resp->len), 0,
                reinterpret_cast<const struct sockaddr *>(&c->remoteAddr), sizeof(c->remoteAddr));
    up(&tx_sem);
}

static int rtpSendThread(void *arg)
{
    struct QdChannel *e = static_cast<struct QdChannel *>(arg);
    struct DspReadResp resp;
    struct DspReadReq req = {DSP_CMD_READ, 0, &resp};

    set_user_nice(current, QD_TX_NICE);
    /* a negative ptime from user space must not reach schedule_timeout */
    long schedTime = e->ptime > 0 ? e->ptime / 10 : 0;
    printk("###schedTime=%d\n", static_cast<int>(schedTime));

    while (!kthread_should_stop()) {
        memset(&resp, 0, sizeof(resp));
        resp.wait = 0;
        int ret =
            static_cast<int>(dspDev_read(nullptr, reinterpret_cast<char *>(&req), 0, nullptr));
        if (kthread_should_stop())
            break;
        if (ret == 0)
            send_packet(&resp);
        if (ret != 0) {
            /* a DSP that keeps failing without asking to wait would have this
             * thread spin at nice -20 and lock the CPU up: wait a tick at least */
            set_current_state(TASK_INTERRUPTIBLE);
            schedule_timeout(resp.wait == 1 && schedTime > 1 ? schedTime : 1);
        } else if (resp.wait == 1) {
            set_current_state(TASK_INTERRUPTIBLE);
            schedule_timeout(schedTime);
        }
    }

    down(&tx_sem);
    for (int i = 0; i < QD_CHANNELS; i++) {
        if (qdChannelSetting[i].sendSock) {
            kclose(qdChannelSetting[i].sendSock);
            qdChannelSetting[i].sendSock = nullptr;
        }
    }
    up(&tx_sem);
    printk("txs\n");
    return 0;
}

/* Copies the written text (at most QD_CMD_MAX bytes) and terminates it:
 * the number of bytes copied, or -EFAULT. */
static int read_command(char *text, const char __user *buffer, unsigned long count)
{
    unsigned long len = count > QD_CMD_MAX ? QD_CMD_MAX : count;
    if (copy_from_user(text, buffer, len))
        return -EFAULT;
    text[len] = '\0';
    return static_cast<int>(len);
}

/* A channel counts as running from the start that made its receive thread
 * until the stop that ends it, including before the thread has bound. */
static bool channel_running(const struct QdChannel *e)
{
    return e->rxTask || READ_ONCE(e->rxRunning) == 1;
}

/* Sockets a stopped channel still holds: the send socket outlives the stop
 * while the send thread runs for other channels. */
static void retire_sockets(struct QdChannel *e)
{
    down(&tx_sem);
    struct socket *send = e->sendSock;
    struct socket *recv = e->recvSock;
    e->sendSock = nullptr;
    e->recvSock = nullptr;
    up(&tx_sem);
    if (send)
        kclose(send);
    if (recv)
        kclose(recv);
}

static int start_channel(int ch, int ptime, const char *localIp, int localPort,
                         const char *remoteIp, int remotePort, int mode)
{
    struct QdChannel *e = &qdChannelSetting[ch];
    if (channel_running(e)) {
        printk("rtp_start: ch %d busy\n", ch);
        return -EBUSY;
    }
    retire_sockets(e);

    struct socket *sendSock = ksocket(AF_INET, SOCK_DGRAM, 0);
    struct socket *recvSock = ksocket(AF_INET, SOCK_DGRAM, 0);
    bool opened = sendSock && recvSock;
    if (!opened) {
        printk("socket open fail\n");
        if (sendSock)
            kclose(sendSock);
        if (recvSock)
            kclose(recvSock);
        sendSock = recvSock = nullptr;
    } else {
        int tos = QD_TOS;
        ksetsockopt(sendSock, IPPROTO_IP, IP_TOS, &tos, sizeof(tos));
        struct timeval tv = {0, QD_RECV_TIMEOUT_US};
        ksetsockopt(recvSock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    }

    down(&tx_sem);
    e->ch = ch;
    e->ptime = ptime;
    snprintf(e->localIp, sizeof(e->localIp), "%s", localIp);
    snprintf(e->remoteIp, sizeof(e->remoteIp), "%s", remoteIp);
    e->localPort = localPort;
    e->remotePort = remotePort;
    memset(&e->remoteAddr, 0, sizeof(e->remoteAddr));
    e->remoteAddr.sin_family = AF_INET;
    e->remoteAddr.sin_port = htons(static_cast<u16>(remotePort & 0xffff));
    e->remoteAddr.sin_addr.s_addr = inet_addr(e->remoteIp);
    e->sendSock = sendSock;
    e->recvSock = recvSock;
    WRITE_ONCE(e->mode, mode);
    up(&tx_sem);

    if (opened) {
        if (!send_task) {
            printk("create Tx thread\n");
            struct task_struct *t = kthread_create(rtpSendThread, e, "ksendRtp");
            if (!IS_ERR(t)) {
                wake_up_process(t);
                send_task = t;
            }
        }
        printk("create Rx thread\n");
        struct task_struct *t = kthread_create(rtpRecvThread, e, "kreceiveRtp%d", ch);
        if (!IS_ERR(t)) {
            wake_up_process(t);
            e->rxTask = t;
        }
    }

    callCount++;
    printk("call:%d \n", callCount);
    return 0;
}

static int rtp_start_write_proc(struct file *, const char __user *buffer, unsigned long count,
                                void *)
{
    printk("<--%s\n", __func__);
    char text[QD_CMD_MAX + 1];
    int len = read_command(text, buffer, count);
    if (len < 0)
        return len;

    /* the addresses are read whole and must fit their 16-byte fields; a
     * longer one is a malformed command, not a truncated address */
    int ch, ptime, localPort, remotePort, mode;
    char localIp[QD_CMD_MAX + 1], remoteIp[QD_CMD_MAX + 1];
    if (sscanf(text, "%d %d %128s %d %128s %d %d", &ch, &ptime, localIp, &localPort, remoteIp,
               &remotePort, &mode) != 7 ||
        strlen(localIp) >= sizeof(qdChannelSetting[0].localIp) ||
        strlen(remoteIp) >= sizeof(qdChannelSetting[0].remoteIp))
        return static_cast<int>(count);
    printk("%d %d %s %d %s %d %d\n", ch, ptime, localIp, localPort, remoteIp, remotePort, mode);
    if (ch < 0 || ch >= QD_CHANNELS)
        return len;

    down(&ctl_sem);
    int ret = READ_ONCE(unloading)
                  ? -ENODEV
                  : start_channel(ch, ptime, localIp, localPort, remoteIp, remotePort, mode);
    up(&ctl_sem);
    return ret < 0 ? ret : len;
}

static int rtp_stop_write_proc(struct file *, const char __user *buffer, unsigned long count,
                               void *)
{
    printk("-->%s\n", __func__);
    char text[QD_CMD_MAX + 1];
    int len = read_command(text, buffer, count);
    if (len < 0)
        return len;

    int ch;
    if (sscanf(text, "%d", &ch) != 1)
        return static_cast<int>(count);
    if (ch < 0 || ch >= QD_CHANNELS)
        return len;

    down(&ctl_sem);
    if (READ_ONCE(unloading)) {
        up(&ctl_sem);
        return -ENODEV;
    }
    struct QdChannel *e = &qdChannelSetting[ch];
    if (e->rxTask) {
        kthread_stop(e->rxTask);
        e->rxTask = nullptr;
        WRITE_ONCE(e->rxRunning, 0);
    }
    int chIdx = 0;
    while (chIdx < QD_CHANNELS && !channel_running(&qdChannelSetting[chIdx]))
        chIdx++;
    printk("chIdx = %d\n", chIdx);
    if (chIdx == QD_CHANNELS && send_task) {
        kthread_stop(send_task);
        printk("stop Tx thread\n");
        send_task = nullptr;
    }
    down(&tx_sem);
    WRITE_ONCE(e->mode, 0);
    up(&tx_sem);
    up(&ctl_sem);
    return len;
}

static int rtp_mode_write_proc(struct file *, const char __user *buffer, unsigned long count,
                               void *)
{
    printk("-->%s\n", __func__);
    char text[QD_CMD_MAX + 1];
    int len = read_command(text, buffer, count);
    if (len < 0)
        return len;

    int ch, mode;
    if (sscanf(text, "%d %d", &ch, &mode) != 2)
        return static_cast<int>(count);
    printk("rtp_mode_write_proc ch = %d, mode = %d\n", ch, mode);
    if (ch < 0 || ch >= QD_CHANNELS)
        return len;

    down(&tx_sem);
    bool refused = READ_ONCE(unloading);
    if (!refused)
        WRITE_ONCE(qdChannelSetting[ch].mode, mode);
    up(&tx_sem);
    return refused ? -ENODEV : len;
}

static int rtp_read_proc(char *, char **, off_t, int, int *eof, void *)
{
    *eof = 1;
    return 0;
}

static int create_entry(const char *name, write_proc_t *handler)
{
    struct proc_dir_entry *p = create_proc_entry(name, 0, nullptr);
    if (!p)
        return -ENOMEM;
    /* an open entry keeps the module in memory until it is closed */
    p->owner = THIS_MODULE;
    p->read_proc = rtp_read_proc;
    p->write_proc = handler;
    return 0;
}

static int qd4410_rtp_init(void)
{
    printk("QdRtp 1.13-1\n");
    memset(qdChannelSetting, 0, sizeof(qdChannelSetting));
    send_task = nullptr;
    callCount = 0;
    WRITE_ONCE(unloading, 0);

    /* without the SoC's directory there is no way to control the relay:
     * refuse the load rather than run without entries */
    if (create_entry(entry_start, rtp_start_write_proc) < 0 ||
        create_entry(entry_stop, rtp_stop_write_proc) < 0 ||
        create_entry(entry_mode, rtp_mode_write_proc) < 0) {
        remove_proc_entry(entry_start, nullptr);
        remove_proc_entry(entry_stop, nullptr);
        remove_proc_entry(entry_mode, nullptr);
        printk(KERN_ERR "qdrtp: cannot create /proc/qd4410 entries\n");
        return -ENOMEM;
    }
    return 0;
}

static void cleanup_module(void)
{
    /* no command may start a thread once the threads are being stopped:
     * handlers still running or waiting for ctl_sem refuse from here on,
     * and the entries go before anything is stopped */
    WRITE_ONCE(unloading, 1);
    remove_proc_entry(entry_stop, nullptr);
    remove_proc_entry(entry_start, nullptr);
    remove_proc_entry(entry_mode, nullptr);

    down(&ctl_sem);
    for (int i = 0; i < QD_CHANNELS; i++) {
        struct QdChannel *e = &qdChannelSetting[i];
        if (e->rxTask) {
            kthread_stop(e->rxTask);
            e->rxTask = nullptr;
        }
        WRITE_ONCE(e->rxRunning, 0);
    }
    if (send_task) {
        kthread_stop(send_task);
        send_task = nullptr;
    }
    for (int i = 0; i < QD_CHANNELS; i++) {
        retire_sockets(&qdChannelSetting[i]);
        WRITE_ONCE(qdChannelSetting[i].mode, 0);
    }
    up(&ctl_sem);
    printk("-->qd4410_rtp_exit\n");
}

module_init(qd4410_rtp_init);
module_exit(cleanup_module);
MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("in-kernel RTP relay between the voice DSP and UDP");
