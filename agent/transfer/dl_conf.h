/*
 * dl_conf: the transfer-state store of the agent's earlier layout, read
 * by trf_state while its own record is absent. A deferred download's arguments
 * (flag 0) or the outcome of a transfer waiting to be reported (flag 1)
 * kept in the configuration store under fixed items, so they survive a
 * restart. The path argument names the state but no file is opened; every
 * access opens and closes the store. Integers are stored big-endian.
 */
#ifndef ORVANE_DL_CONF_H
#define ORVANE_DL_CONF_H

#define DL_CONF_FLAG_ITEM 0x300100u
#define DL_CONF_RECORD_ITEM 0x300101u
#define DL_CONF_START_ITEM 0x300102u
#define DL_CONF_COMPLETE_ITEM 0x300103u
#define DL_CONF_FAULT_CODE_ITEM 0x300104u
#define DL_CONF_FAULT_STRING_ITEM 0x300105u

#define DL_FLAG_DOWNLOAD 0 /* TR_download pending */
#define DL_FLAG_TRANSFER 1 /* TR_tran_comp pending */
#define DL_FLAG_NONE -1

/* Flag 0: record is a TR_download; flag 1: a TR_tran_comp. 0 / -1. */
int write_dl_conf(const char *path, int flag, const void *record);
/* Reads the record the flag says into record (a TR_download or a
 * TR_tran_comp) and marks the store empty. 0 / -1. */
int read_dl_conf(const char *path, void *record);
/* The same without marking the store empty. */
int peek_dl_conf(const char *path, void *record);
/* The stored flag; -2 when nothing was ever stored, -1 when the store
 * cannot be read (also the value of an emptied store). */
int flag_dl_conf(const char *path);
/* The flag item as raw text ("" when absent) into text (size bytes). */
int flag_text_dl_conf(char *text, int size);
/* Marks the store empty ("-1"). */
int clear_dl_conf(const char *path);

#endif
