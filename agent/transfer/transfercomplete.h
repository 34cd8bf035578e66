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

#include "session/event.h"
#include "transfer/trf_records.h"

#include <mxml.h>

#include <cstddef>
#include <cstdint>
#include <vector>

struct cpe_task_node;

/* Puts the TransferComplete request into the outgoing envelope (xmlroot
 * must hold a declaration). 0 / -1. */
int gen_tran_comp_method(const TR_tran_comp *rec);
int process_tran_comp_resp(mxml_node_t *method);

struct TR_download;

/* Stores the outcome of a transfer at the end of the outcome queue (for a
 * download, in the same write that removes its pending arguments args),
 * and offers the oldest unacknowledged outcome as the held request
 * "TransferComplete" with the event "7 TRANSFER COMPLETE" when none is in
 * flight (the Inform names "M Download" or "M Upload" for every outcome
 * still unacknowledged). An outcome the store cannot take is still sent,
 * from memory. 0, or -1 (logged). */
int report_transfer_outcome(const TR_download *args, uint32_t kind, const TR_tran_comp *tc);
/* The Inform's events for the outcomes not yet acknowledged, appended to
 * events (at most max in all): one "M Download" or "M Upload" per outcome
 * with its CommandKey, oldest first, and "7 TRANSFER COMPLETE" when events
 * lacks it. Wired as the Inform's event source. */
void transfer_inform_events(std::vector<event_record> &events, size_t max);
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
