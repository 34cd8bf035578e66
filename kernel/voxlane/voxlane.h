/*
 * voxlane: the PCM/SLIC controller driver's exports to the voice DSP driver.
 *
 * ConfigNode is a binary contract with that driver (40 bytes, fields in this
 * order, natural alignment of the 32-bit ABI). Buffers handed out by
 * pcmSendBufAlloc and pcmRecvChBufDequeue belong to the caller until they are
 * given back with pcmSend, pcmTxBufKfree or pcmRecvChBufFree.
 */
#ifndef VOXLANE_H
#define VOXLANE_H

#include "ktypes.h"

#include <cstddef>

struct ConfigNode {
    u32 ctrlMode;      /* 0 or 1 -> pcmCtrl bit 25; other values leave it alone */
    u8 ctrlBits18to22; /* < 32 */
    u8 ctrlBit17;      /* < 2 */
    u8 ctrlBit16;      /* < 2 */
    u8 ctrlBit10;      /* < 2 */
    u8 ctrlBits8to9;   /* 0, 2 or 3 */
    u8 ctrlBit4;       /* < 2 */
    u8 ctrlBits1to3;   /* < 6 */
    u8 ctrlBit0;       /* < 2 */
    u8 chNum;          /* active channels, <= 8 */
    u32 rxQueueLimit;  /* receive queue high-water mark */
    u8 chWide[8];      /* non-zero: 16-bit samples */
    u32 sampleNum;     /* samples per channel per DMA buffer, < 1021 */
    u32 dbgLevel;
    u32 dbgCategory;
};
static_assert(sizeof(ConfigNode) == 40, "ConfigNode is a 40-byte contract");
static_assert(offsetof(ConfigNode, chNum) == 12 && offsetof(ConfigNode, rxQueueLimit) == 16 &&
                  offsetof(ConfigNode, chWide) == 20 && offsetof(ConfigNode, sampleNum) == 28 &&
                  offsetof(ConfigNode, dbgCategory) == 36,
              "ConfigNode layout");

/* pcmSend status codes */
#define PCM_SEND_RING_FULL 1
#define PCM_SEND_TOO_MANY_BUFS 2
#define PCM_SEND_SIZE_TOO_LARGE 3

int pcmConfig(ConfigNode *node, int *err);
const char *pcmIdentifier(void);
void *pcmSendBufAlloc(u32 size);
int pcmSend(u8 *bufs[8], u32 size, int *status);
void pcmTxBufKfree(void *p);
int pcmRecvFuncRegister(void (*func)(unsigned long));
void pcmRecv(void);
void *pcmRecvChBufDequeue(void);
u32 pcmRecvSampleSizeGet(void *p);
void pcmRecvChBufFree(void *p);
int queueSizeGet(void);
void pcmDMAStop(int dir);
void pcmRestart(int full);
extern int pcmIntStart;

#endif
