/*
 * transfercomplete: the TransferComplete request and its response, and the start-up steps that take
 * unfinished transfers up again (the replayed "trf_download" task and the transfer record kept in
 * the store across a restart).
 *
 * A record queued as the held request "TransferComplete" belongs to the
 * request list. Every outcome is also kept in the transfer state
 * (trf_state) until the ACS has acknowledged it, so a restart before the
 * acknowledgement sends it again; outcomes are sent in the order the
 * transfers ended.
 * Runs on the session handler thread, and on the main thread at start-up.
 */
#ifndef ORVANE_TRANSFERCOMPLETE_H
#define ORVANE_TRANSFERCOMPLETE_H

#include "transfer/trf_records.h"

#include <mxml.h>

#include <cstdint>

struct cpe_task_node;

/* Puts the TransferComplete request into the outgoing envelope (xmlroot
 * must hold a declaration). 0 / -1. */
int gen_tran_comp_method(const TR_tran_comp *rec);
int process_tran_comp_resp(mxml_node_t *method);

struct TR_download;

/* Stores the outcome of a transfer at the end of the outcome queue (for a
 * download, in the same write that removes its pending arguments args),
 * and offers the oldest unacknowledged outcome as the held request
 * "TransferComplete" with the events "7 TRANSFER COMPLETE" and
 * "M Download" or "M Upload" when none is in flight. An outcome the store
 * cannot take is still sent, from memory. 0, or -1 (logged). */
int report_transfer_outcome(const TR_download *args, uint32_t kind, const TR_tran_comp *tc);
/* Start-up: a damaged transfer state turned into failed outcomes, every
 * pending transfer cut while installed or out of attempts reported failed
 * (the others are left to the scheduler, trf_scheduler_start), and the
 * oldest outcome offered. */
int init_download_phase2();

/* Wires the request builder, the response handler and the start-up phase
 * into the session and task modules. */
void register_transfer_complete();
/* Wires Download, Upload and TransferComplete in; once, at start-up. */
void register_transfer_handlers();

#endif
