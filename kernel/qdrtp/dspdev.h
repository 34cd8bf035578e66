/*
 * qdrtp: what the relay exchanges with the voice DSP driver, which exports
 * dspDev_read and dspDev_write. Requests are built by the relay on its own
 * stack; a read response points into the DSP driver's memory, valid until
 * the next read; a write request points into the relay's receive buffer,
 * valid for the duration of the call. All words are 32-bit on the target.
 */
#ifndef QDRTP_DSPDEV_H
#define QDRTP_DSPDEV_H

#include "knet.h"

#define DSP_CMD_WRITE 3
#define DSP_CMD_READ 4

/* Packet types the DSP hands out that the relay sends. */
#define DSP_PKT_VOICE 1
#define DSP_PKT_VOICE_ALT 3

struct DspReadResp {
    s32 ch;   /* channel the packet belongs to */
    u8 *data; /* packet bytes, owned by the DSP driver */
    s32 len;
    s32 type;
    s32 wait; /* 1: nothing more for now, wait a packet period */
};

struct DspReadReq {
    u32 cmd; /* DSP_CMD_READ */
    u32 reserved;
    struct DspReadResp *resp;
};

struct DspWriteData {
    u8 *data; /* four bytes for the DSP driver, then the datagram */
    u32 len;  /* length of the datagram */
    u32 count;
};

struct DspWriteReq {
    u32 cmd; /* DSP_CMD_WRITE */
    s32 ch;
    struct DspWriteData *data;
};

/* The DSP driver's exports; the request record travels in buf, count 0. */
ssize_t dspDev_read(struct file *filp, char __user *buf, size_t count, loff_t *ppos);
ssize_t dspDev_write(struct file *filp, const char __user *buf, size_t count, loff_t *ppos);

#endif
