/*
 * trf_state: the transfer state as one record of the configuration store.
 *
 * Transfers the ACS was told about (Status 1) and not yet finished, each
 * with the time it is due, and the outcomes of transfers not yet
 * acknowledged by the ACS, in the order they ended. Every change rewrites the whole record, and the
 * store replaces a record atomically, so a power cut at any moment leaves the state before or after
 * the change: a download turns into its outcome in one write.
 *
 * Stored form (item TRF_STATE_ITEM, integers big-endian):
 *   "TRST", version (2), length of the whole record, CRC-32 of the bytes
 *   after the header (16 bytes in all); then the number of pending
 *   transfers, each as phase, attempts, kind, the time it is due (two
 *   words: milliseconds since the epoch; 0 at once) and the 1656-byte
 *   download record (dl_record_pack; an upload's arguments in the same
 *   record); then the number of outcomes, each as its kind and the 308-byte
 *   TransferComplete record.
 *
 * Version 1 (written by earlier agents) has no kind and no due time in a
 * pending entry (phase and attempts only): each is a download due at once.
 *
 * While the record is absent, the items of the agent's earlier layout
 * (dl_conf: a flag and one record) are read in its place; the first change
 * writes the record and retires them. A record or an earlier state that
 * cannot be read whole is turned into failed outcomes (9002) for every
 * CommandKey that can still be read, so no transfer the ACS was told about
 * goes unreported.
 */
#ifndef ORVANE_TRF_STATE_H
#define ORVANE_TRF_STATE_H

#include "transfer/trf_records.h"

#include <cstddef>
#include <cstdint>
#include <string.h>
#include <vector>

#define TRF_STATE_ITEM 0x300110u
#define TRF_STATE_VERSION 2u
/* Room in the record: more than the queue takes, so a record written by a
 * device with a longer queue is still read whole. */
#define TRF_MAX_PENDING 16
/* Transfers (Download and Upload together) accepted and not yet finished:
 * the eight TR-069 asks a CPE to queue; one more is refused with 9004. */
#define TRF_MAX_QUEUED 8
/* Outcomes kept beyond this are dropped oldest first: an ACS that never
 * acknowledges cannot fill the store. */
#define TRF_MAX_OUTCOMES 32
/* Start-ups a download is taken up again before it is reported failed. */
#define TRF_MAX_ATTEMPTS 3

enum trf_phase : uint32_t {
    TRF_WAITING = 1,    /* to be fetched and installed */
    TRF_INSTALLING = 2, /* the device is writing it; a restart here failed it */
};

enum trf_kind : uint32_t {
    TRF_KIND_DOWNLOAD = 0,
    TRF_KIND_UPLOAD = 1,
    /* The outcome of a firmware written to the other slot and started on
     * trial: held back until the device has committed the new image (its
     * first session succeeded) or fallen back to the previous one. */
    TRF_KIND_TRIAL = 2,
};

struct trf_pending {
    uint32_t phase;
    uint32_t attempts;
    uint32_t kind;   /* trf_kind */
    uint64_t due_ms; /* milliseconds since the epoch; 0 at once */
    TR_download args;
};

struct trf_outcome {
    uint32_t kind;
    TR_tran_comp tc;
};

/* The pending transfers hold the file servers' passwords: a state is
 * wiped when it goes, so no freed block keeps them. */
struct trf_state {
    std::vector<trf_pending> pending;
    std::vector<trf_outcome> outcomes;
    trf_state() = default;
    trf_state(const trf_state &) = default;
    trf_state &operator=(const trf_state &) = default;
    ~trf_state()
    {
        for (auto &p : pending)
            explicit_bzero(&p.args, sizeof(p.args));
    }
};

enum trf_load_result {
    TRF_LOAD_OK = 0,
    TRF_LOAD_RECOVERED = 1, /* damaged: st holds the failed outcomes recovered */
    TRF_LOAD_FAILED = -1,   /* the store cannot be opened */
};

/* The current state (empty when nothing is stored). */
trf_load_result trf_state_load(trf_state *st);
/* Replaces the stored state with st in one write; 0, or -1 with the store
 * unchanged. */
int trf_state_save(const trf_state *st);

/* The record's bytes and back (exposed for the tests of the layout).
 * Decoding: 0 whole, 1 damaged (st holds what could be recovered). */
std::vector<unsigned char> trf_state_encode(const trf_state *st);
int trf_state_decode(const unsigned char *p, size_t n, trf_state *st);

/* Load-change-save steps; each is one write and returns 0, or -1 with the
 * stored state unchanged. A failed load counts as a failure. */
int trf_add_pending(const TR_download *args, uint32_t attempts);
/* Queues a transfer of either kind due at p->due_ms, unless others (the
 * transfers waiting elsewhere, e.g. in the task list) and the pending ones
 * reach TRF_MAX_QUEUED: then TRF_QUEUE_FULL, the store unchanged. */
#define TRF_QUEUE_FULL (-2)
int trf_queue(const trf_pending *p, size_t others);
/* The number of pending transfers; -1 when the state cannot be read. */
int trf_pending_count();
/* The first pending transfer with these arguments: its phase set, or its
 * attempts counted up by one. */
int trf_set_phase(const TR_download *args, trf_phase phase);
int trf_count_attempt(const TR_download *args, uint32_t *attempts);
/* The pending download with these arguments (when still there) replaced by
 * its outcome at the end of the queue; with args null the outcome is only
 * appended (an upload). */
int trf_finish(const TR_download *args, trf_kind kind, const TR_tran_comp *tc);
/* Settles the firmware trial as the boot loader reports it (trial_state: 0
 * none running, 1 the new image runs on trial, 2 the device fell back):
 * held outcomes become 0 (none running: committed) or 9010 with a fault
 * string that says so (fell back), and a firmware download cut after its
 * slot was switched joins them. 1 while an outcome is still held, 0 when
 * none is, -1 when the state cannot be read or stored. */
int trf_settle_trials(int trial_state);
/* Removes the first outcome equal to this one (the acknowledged one). */
int trf_pop_outcome(const trf_outcome *done);

/* What the server said about the failure of this thread's transfer (an
 * FTP reply), for the FaultString; "" forgets it. */
void trf_note_fault_detail(const char *text);
/* Appends the noted detail to a fault string (": " and the text, cut to
 * size) and forgets it. */
void trf_add_fault_detail(char *fault_string, size_t size);

/* The failed outcome of a download: its key, the fault code and its
 * string (with the noted detail), start and end at the given times. */
void trf_failed_outcome(const char *command_key, int code, uint32_t start, uint32_t complete,
                        TR_tran_comp *tc);

#endif
